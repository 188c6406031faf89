/*
 * Carries finished arrays and their sizes from a run to its reader. The records own their memory
 * through vectors, so one returned by value borrows nothing from the run. Several hold a
 * NativeExecutionIdentity, which make_identity builds from the two enums, so that a reader can
 * tell which backend and workflow filled the arrays. The sizes stored beside the arrays are plain
 * numbers that nothing here checks against the vector lengths.
 */
#pragma once
// Plain result records every backend returns by value; the binding layer packs
// them into dictionaries. Empty arrays mean "not produced".
#include <cstdint>
#include <string>
#include <vector>

#include "core/vec.hpp"

namespace qaro::backend {

enum class NativeBackend : uint8_t { optix = 0, vulkan = 1, embree = 2 };

// Renumbering an entry changes the byte that make_identity stores. Because of the gap the values
// run to 14 with only 14 names, so a table indexed by workflow needs 15 entries.
enum class NativeWorkflow : uint8_t {
    optical_backward = 0,
    optical_forward = 1,
    optical_flux = 2,
    optical_brf = 3,
    radiation_field_process = 4,
    physiology_solver = 5,
    photosynthesis_process_static = 6,
    photosynthesis_process_dynamic = 7,
    photosynthesis_process = 8,
    energy_balance_process = 9,
    // 10 is unassigned.
    sif_process_finalization = 11,
    sif_source_assembly = 12,
    lidar_point_cloud = 13,
    lidar_waveform = 14,
};

// A default record has backend 0 and workflow 0, which also read as optix and optical_backward.
// The native flag tells such an unfilled identity from one built by make_identity, which sets it
// to true.
struct NativeExecutionIdentity {
    uint8_t backend = 0;
    uint8_t workflow = 0;
    std::string executor;
    bool native = false;
};

inline NativeExecutionIdentity make_identity(NativeBackend backend, NativeWorkflow workflow, std::string executor) {
    // Aggregate initialisation goes by position, so this list must follow the field order of the
    // struct. Swapping the two byte fields there would still compile and silently exchange backend
    // and workflow.
    return {static_cast<uint8_t>(backend), static_cast<uint8_t>(workflow), std::move(executor), true};
}

struct OpticalProductRequest {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    // Highest scattering order that gets a layer of its own in accumulate_tally; higher orders
    // share one further layer. With 3, orders 0 to 3 go to layers 0 to 3 and orders from 4 up go
    // to layer 4, five layers in all.
    int32_t max_output_order = 0;
};

struct OpticalProductResult {
    std::vector<float> radiance;
    std::vector<float> standard_error;
    std::vector<float> event_aov;
    std::vector<float> scattering_order;
    int32_t order_layers = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t n_bands = 0;
    NativeExecutionIdentity identity;
};

struct FluxResult {
    std::vector<float> downwelling;
    std::vector<float> upwelling;
    std::vector<float> downwelling_direct;
    std::vector<float> downwelling_diffuse;
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t n_bands = 0;
    NativeExecutionIdentity identity;
    std::vector<float> grid;
    std::vector<float> leaf;
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
};

struct ForwardRadiationResult {
    std::vector<float> grid;
    std::vector<float> leaf;
    std::vector<float> brf;
    std::vector<float> albedo;
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t n_layers = 0;
    int32_t n_bands = 0;
    NativeExecutionIdentity identity;
};

// Lidar run: waveforms (pulse x bin x wavelength, waveform mode only) and
// return points (8 floats each: x, y, z, intensity, return number, returns of
// the pulse, range, pulse index).
struct LidarResult {
    std::vector<float> waveform;
    // Return r starts at points[8 * r], so the intensity of return 3 is points[27].
    std::vector<float> points;
    int32_t num_bins = 0;
    int32_t num_returns = 0;
};

struct PhysiologyResult {
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<uint8_t> converged;
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    NativeExecutionIdentity identity;
};

struct SifProcessResult {
    std::vector<float> phi_f;
    std::vector<float> absorbed_top;
    std::vector<float> absorbed_bottom;
    NativeExecutionIdentity identity;
};

struct SifSourceAssemblyResult {
    std::vector<float> spatial_field;
    std::vector<float> orientation_field;
    std::vector<float> joint_field;
    std::vector<float> direct_joint_field;
    std::vector<uint32_t> spatial_counts;
    std::vector<uint32_t> orientation_counts;
    std::vector<uint32_t> joint_counts;
    NativeExecutionIdentity identity;
};

struct EnergyBalanceElementResult {
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> emitted_longwave;
    std::vector<uint8_t> converged;
};

struct MeshGeometry {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    // Each triangle holds three indices into vertices. Code such as placed_primitive_geometry uses
    // them without a range check, so they must lie in [0, vertices.size()).
    std::vector<int3> triangles;
    int32_t material_id = 0;
    int32_t winding = 0;  // mesh_winding of the triangles
};

}  // namespace qaro::backend

namespace qaro::embree {

struct EnergyBalanceRadiationResult {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> sunlit_fraction;
};

struct TurbidLeafRRTResult {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> sunlit_probability;
};

}  // namespace qaro::embree

namespace qaro::physiology {

// T is held by value, so the record can be default-constructed only if T can. Its iterations count
// is signed, while the process records use uint32_t, so copying it across converts the type.
template <typename T>
struct RadiativeTemperatureCouplingResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> max_temperature_change;
    std::vector<uint8_t> element_converged;
    T result;
    int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
};

}  // namespace qaro::physiology
