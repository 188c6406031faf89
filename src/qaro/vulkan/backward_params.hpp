#pragma once
// Host side of the backward optical program: its 256-byte parameter block,
// the band-count variants and their workgroup shapes, the split of a pass into
// row batches and the standard error from the squared-deviation sums.
#include <cstdint>
#include <vector>

namespace qaro::vulkan {

struct BackwardOpticalParams {
    int32_t width = 0;
    int32_t height = 0;
    int32_t n_bands = 0;
    int32_t pass_samples = 0;
    float ortho_w = 0.0f;
    float ortho_h = 0.0f;
    float fov = 0.0f;
    float reserved_fov1 = 0.0f;
    uint32_t sensor_type = 0;
    int32_t projection_type = 0;
    uint32_t terrain_following = 0;
    int32_t directional_sky_offset = -1;
    float cam[16] = {};
    float sun[3] = {};
    uint32_t pad0 = 0;
    float hw_sun[3] = {};
    uint32_t pad1 = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    float scene_max_z = 0.0f;
    float repetitive_count = 0.0f;
    uint32_t emission_mode = 0;
    int32_t wavelength_index = -1;
    uint32_t has_primitive_temperatures = 0;
    uint32_t n_instances = 0;  // the shader indexes the band-major per-instance spectra with it
    uint32_t has_primitive_sif = 0;
    uint32_t n_primitives = 0;
    int32_t n_bands_again = 0;
    uint32_t state_flags = 0;
    int32_t sun_offset = 0;
    int32_t sky_offset = -1;
    int32_t max_depth = 0;
    int32_t hw_sky_offset = -1;
    uint32_t first_sample = 0;
    int32_t spp = 0;
    uint32_t row_start = 0;
    uint32_t row_count = 0;
    uint32_t rr_depth = 3;
    int32_t n_media = 0;
    int32_t n_material_media = 0;
    float surface_window = 0.0f;  // behind a ray's start, medium boundaries still count
    uint32_t output_flags = 0;
    int32_t max_output_order = 0;
    int32_t order_layers = 0;
    float terrain_backoff = 0.0f;  // how far a terrain-following ray starts before its ground point
};
static_assert(sizeof(BackwardOpticalParams) == 256, "backward parameter block is 256 bytes");

constexpr uint32_t kStandardErrorOutput = 1u;
constexpr uint32_t kEventOutput = 2u;
constexpr uint32_t kScatteringOrderOutput = 4u;
// Scene-state flag: a Turbid observation field is bound at bindings 24 to 29.
constexpr uint32_t kObservationFieldBound = 4u;
constexpr int kMaxPassSamples = 16;

// Program variant of a band count: the first capacity 4, 8, ..., 128 not below
// it, 128 for anything larger (the program then runs the bands in chunks).
uint64_t optical_variant_for_bands(int n_bands);
int optical_variant_band_capacity(uint64_t variant);
// Workgroup shape (X, Y) of a variant.
void optical_variant_local_size(uint64_t variant, uint32_t& x, uint32_t& y);

// Rows per dispatch: at most 4,194,304 units of pixels x groups of four bands x samples.
uint32_t backward_rows_per_dispatch(int width, int height, int n_bands, int pass_samples);

// Standard error of each mean from the sums of squared deviations of spp samples.
std::vector<float> standard_error_from_squares(const std::vector<float>& squares, int spp);

}  // namespace qaro::vulkan
