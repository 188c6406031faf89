#pragma once
// Host side of the forward photon program shared by the flux and forward
// radiation runs: the 192-byte parameter record, the fixed-point accumulator
// format, the energy closure of scenes the program does not account for
// itself, and the region layout of the forward run's single accumulator buffer.
#include <cstdint>
#include <vector>

#include "core/result_records.hpp"

namespace qaro::vulkan {

class VulkanSceneManager;

struct ForwardFluxParams {
    uint32_t photon_count = 0;
    uint32_t n_bands = 0;
    int32_t nx = 0;
    int32_t ny = 0;
    uint32_t photon_offset = 0;
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
    int32_t max_bounces = 0;
    float extent_x = 0.0f;
    float extent_y = 0.0f;
    float measurement_height = 0.0f;
    float area_per_photon = 0.0f;
    float sun_direction[3] = {};
    uint32_t pad0 = 0;
    float hw_sky_sun_direction[3] = {};
    uint32_t pad1 = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    float scene_top = 0.0f;
    float repetitions = 0.0f;
    int32_t sun_spectral_offset = 0;
    int32_t sky_spectral_offset = -1;
    int32_t hw_sky_spectral_offset = -1;
    uint32_t decompose = 0;
    float prob_sun = 1.0f;
    float accumulator_scale = 1.0f;  // tallies are scaled by it in the program; divided out on the host
    float transport_accounting = 0.0f;
    float surface_window = 0.0f;     // behind a ray's start, medium boundaries still count
    uint32_t mode = 0;
    uint32_t n_layers = 1;
    int32_t terrain_instance = 0;
    uint32_t per_leaf = 1;
    uint32_t n_primitives = 0;
    uint32_t directional_sky_slot = 0;
    uint32_t n_media = 0;
    uint32_t n_material_medium_ids = 0;
    float scene_min[3] = {};
    uint32_t pad4 = 0;
    float scene_max[3] = {};
    uint32_t pad5 = 0;
};
static_assert(sizeof(ForwardFluxParams) == 192, "forward photon parameter record is 192 bytes");

constexpr uint32_t kPhotonsPerBatch = 2097152;

// The program's tallies are scaled so that the run's incident power, estimated
// from the sun and sky of every band over the X x Y footprint, fills about 2^20
// accumulator units: the fixed-point resolution then follows the run's power,
// whatever the units of its spectra. A power of two (exact in both directions);
// 1 when there is no power to go by.
float photon_accumulator_scale(const VulkanSceneManager& scene, float X, float Y, int n_bands);

// Divides the scale back out of every tally of a run's result.
void unscale_photon_tallies(backend::FluxResult& r, float scale);
void unscale_photon_tallies(backend::ForwardRadiationResult& r, float scale);

// Unsigned 64-bit fixed point, 32 fractional bits, as (fraction, integer) word pairs.
std::vector<float> fixed_point_to_float(const uint32_t* words, uint64_t count);

// Incident energy of each band over the X x Y footprint from the sun and the
// uniform sky, and the escaped energy as what neither the grid nor the terrain
// absorbed. `terrain` may be empty (no terrain term).
void close_energy_balance(const std::vector<float>& spectral, int sun_offset, float sun_z, int sky_offset,
                          float extent_x, float extent_y, int n_bands, const std::vector<float>& grid,
                          const std::vector<float>& terrain, std::vector<float>& incident,
                          std::vector<float>& escaped);

// Regions of the forward run's accumulator buffer: grid, leaf, terrain,
// escaped, incident, grid direct, grid diffuse, each offset aligned to `align`.
struct ForwardAccumulatorLayout {
    uint64_t offsets[7] = {};
    uint64_t sizes[7] = {};
    uint64_t total = 0;
};
ForwardAccumulatorLayout forward_accumulator_layout(uint64_t grid_cells, uint64_t leaf_values, uint32_t n_bands,
                                                    uint64_t align);

// Refuses grids whose element count reaches beyond signed 32-bit device
// indices (std::overflow_error with the flux run's message).
void check_device_grid(std::initializer_list<uint64_t> dims);

}  // namespace qaro::vulkan
