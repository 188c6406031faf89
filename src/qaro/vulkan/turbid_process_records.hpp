#pragma once
// The little-endian records and push blocks the Vulkan Turbid process kernels
// exchange with the host, and the dispatch geometry and seed of the resident
// leaf RRT. Every layout is fixed: the kernels read the same offsets.
#include <cstdint>

#include "core/physiology/joint_thermo_physiology.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "vulkan/dispatch.hpp"

namespace qaro::vulkan {

// Push block of the leaf-RRT pass (both the host-array and the resident run).
struct TurbidLeafRRTPush {
    uint32_t n_samples;
    uint32_t n_bands;
    int32_t rays_per_sample;
    int32_t max_depth;
    uint32_t n_media;
    uint32_t n_materials;
    uint32_t sky_table_values;
    uint32_t has_sky_table;
    float sun[3];
    uint32_t groups_x;  // row length of the 2-D dispatch in workgroups
    uint32_t thermal_mode;
    uint32_t seed;
    float surface_window;  // behind a ray's start, medium boundaries still count
    uint32_t first_item;   // items of earlier submissions of the run
    uint32_t item_count;   // items of this submission
    float tile_x = 0.0f;   // the scene's periodic tile (none when tile_repetitions is 0)
    float tile_y = 0.0f;
    int32_t tile_repetitions = 0;
    float scene_top = 0.0f;  // the scene's highest point: a rising ray past it meets nothing more
};
static_assert(sizeof(TurbidLeafRRTPush) == 84);

// turbid_radiation_assemble: pass 0 unpacks the samples (also the leaf RRT's
// unpack), 1 assembles the per-sample state, 2 the per-owner, per-band groups.
struct TurbidRadiationAssemblePush {
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t band_count;
    uint32_t pass;
};
static_assert(sizeof(TurbidRadiationAssemblePush) == 16);

// One owner and band of a radiation assembly, at owner x bands + band.
struct TurbidRadiationGroupRecord {
    float leaf_area;
    float p_sun;
    float absorbed_sw_direct;
    float absorbed_sw_diffuse;
    uint32_t support;
    uint32_t unused;
};
static_assert(sizeof(TurbidRadiationGroupRecord) == 24);

struct TurbidPhysiologyOwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint32_t active;
    uint32_t fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};
static_assert(sizeof(TurbidPhysiologyOwnerRecord) == 40);

// One pass of the static physiology: `iterations` of the budget, from the start
// (resume 0) or from the state the passes before left (resume 1).
struct TurbidPhysiologyPush {
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t iterations;
    float tolerance;
    uint32_t resume;
};
static_assert(sizeof(TurbidPhysiologyPush) == 20);

struct TurbidEnergyBalanceOwnerRecord {
    int32_t transport_medium_id;
    int32_t transport_instance_id;
    uint32_t active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};
static_assert(sizeof(TurbidEnergyBalanceOwnerRecord) == 40);

// Modes of turbid_energy_balance_assemble: 0 the state record, 1 the owners'
// longwave sources, 2 the damped leaf temperature update, 3 the status.
struct TurbidEnergyBalancePush {
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t mode;
    float air_temperature;
    float vapor_pressure;
    uint32_t newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
};
static_assert(sizeof(TurbidEnergyBalancePush) == 36);

struct JointElementDeviceRecord {
    uint32_t representation;
    uint32_t mode;
    uint32_t local_index;
    uint32_t dynamic;
};
static_assert(sizeof(JointElementDeviceRecord) == 16);

// Modes of joint_thermo_physiology: 0 publish sources, 1 solve, 2 final evaluation.
struct JointThermoPhysiologyPush {
    uint32_t mode;
    uint32_t element_count;
    uint32_t owner_count;
    uint32_t terrain_count;
    uint32_t primitive_count;
    uint32_t instance_count;
    uint32_t value_planes;  // 20
    uint32_t zero0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    float zero1;
};
static_assert(sizeof(JointThermoPhysiologyPush) == 64);

// Reduced by every joint solve dispatch; the host resets it to (0, 0, 0, 1).
struct JointStatusRecord {
    float max_temperature_change;
    float max_energy_residual;
    float max_physiology_change;
    uint32_t all_converged;
};
static_assert(sizeof(JointStatusRecord) == 16);

constexpr uint32_t kJointValuePlanes = 20;

TurbidPhysiologyOwnerRecord turbid_physiology_owner_record(const turbid::TurbidStaticPhysiologyOwnerParameters& p);
TurbidEnergyBalanceOwnerRecord turbid_energy_balance_owner_record(const turbid::TurbidEnergyBalanceOwnerParameters& p);
JointElementDeviceRecord joint_element_device_record(const physiology::JointElementDescriptor& e);

// The 32-bit leaf-RRT seed of a request's 64-bit seed: the SplitMix64
// finaliser, its two halves XOR-ed.
uint32_t turbid_radiation_seed(uint64_t seed);

// Work items of a resident leaf RRT (rays x samples x bands) in workgroups of 64
// invocations, at most 65,535 workgroups per row along x, the rest in rows along y.
// The kernel's item index is 32-bit: 2^32 items or more throw std::overflow_error.
constexpr uint32_t kTurbidLeafRRTLocalSize = 64;
// Invocations of the first (probe) submission of a paced leaf-RRT run.
constexpr uint64_t kTurbidLeafRRTFirstSubmission = 4096;
DispatchGrid turbid_leaf_rrt_grid(uint64_t work_items);

}  // namespace qaro::vulkan
