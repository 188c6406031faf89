#pragma once
// The joint thermo-physiology solve: its elements (mesh primitives, Turbid owners,
// terrain), the owned request, the result state and the process-wide state ids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physiology/coupling_history.hpp"

namespace qaro::physiology {

enum class JointRepresentation : uint8_t { mesh = 0, turbid = 1, terrain = 2 };

constexpr uint8_t kJointPrescribedMode = 0;
constexpr uint8_t kJointFarquharMode = 3;
constexpr uint32_t kJointNoFarquharRow = 0xFFFFFFFFu;

// One element, 32 bytes; the device stages copy the list byte for byte.
struct JointElementDescriptor {
    uint64_t stable_id = 0;
    uint8_t representation = 0;  // JointRepresentation; other codes take no longwave
    uint8_t mode = 0;            // 0 prescribed, 3 Farquhar, else coefficient energy balance
    uint8_t padding0[2] = {0, 0};
    uint32_t local_index = 0;  // mesh: primitive; Turbid: owner in its domain
    uint32_t farquhar_index = kJointNoFarquharRow;
    float area = 0.0f;
    uint8_t dynamic = 0;
    uint8_t padding1[7] = {0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(JointElementDescriptor) == 32);
static_assert(offsetof(JointElementDescriptor, local_index) == 12);
static_assert(offsetof(JointElementDescriptor, area) == 20);
static_assert(offsetof(JointElementDescriptor, dynamic) == 24);

}  // namespace qaro::physiology

namespace qaro::backend {

struct OwnedJointThermoPhysiologyRequest;

// The twenty-three per-element float arrays, in request order.
constexpr size_t kJointFloatArrayCount = 23;
using JointFloatArray = std::vector<float> OwnedJointThermoPhysiologyRequest::*;
struct JointFloatArrayField {
    JointFloatArray member;
    const char* key;
};
const std::array<JointFloatArrayField, kJointFloatArrayCount>& joint_float_arrays();

struct OwnedJointThermoPhysiologyRequest {
    // View of `element_list`; rebound by every copy and move.
    const physiology::JointElementDescriptor* elements = nullptr;
    uint64_t element_count = 0;
    int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;  // K
    float energy_tolerance = 0.0f;       // W m-2
    float physiology_tolerance = 0.0f;   // relative
    float damping = 0.0f;                // (0, 1]
    std::vector<physiology::JointElementDescriptor> element_list;
    std::vector<uint64_t> domain_ids;
    std::vector<uint64_t> owner_ids;
    std::vector<int32_t> transport_medium_ids;
    std::vector<int32_t> transport_instance_ids;
    std::vector<uint32_t> terrain_primitive_indices;
    std::vector<float> initial_temperature, initial_temperature_sunlit, initial_temperature_shaded;
    std::vector<float> sunlit_fraction, emissivity, sidedness;
    std::vector<float> sensible_derivative, latent_coefficient, ground_heat;
    std::vector<float> absorbed_shortwave, absorbed_shortwave_sunlit, absorbed_shortwave_shaded;
    std::vector<float> apar, apar_sunlit, apar_shaded;
    std::vector<float> leaf_width, stomata_sides;
    std::vector<float> vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    float air_temperature = 298.15f;  // K
    float co2 = 400.0f;               // umol mol-1
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;  // Pa
    float pressure = 101.325f;       // kPa
    float wind_speed = 1.0f;         // m s-1
    float sky_lw_radiance = 350.0f;
    int32_t rays_per_element = 1;
    int32_t max_depth = 1;

    OwnedJointThermoPhysiologyRequest() = default;
    OwnedJointThermoPhysiologyRequest(const OwnedJointThermoPhysiologyRequest& other) { *this = other; }
    OwnedJointThermoPhysiologyRequest(OwnedJointThermoPhysiologyRequest&& other) noexcept {
        *this = std::move(other);
    }
    OwnedJointThermoPhysiologyRequest& operator=(const OwnedJointThermoPhysiologyRequest& other);
    OwnedJointThermoPhysiologyRequest& operator=(OwnedJointThermoPhysiologyRequest&& other) noexcept;

    // Points the element view at the owned list.
    void bind_elements() {
        elements = element_list.data();
        element_count = element_list.size();
    }
};

// Element view, controls and per-element rules; std::invalid_argument.
void validate_joint_elements(const OwnedJointThermoPhysiologyRequest& request);
// validate_joint_elements, then lengths, transport controls, microclimate and
// per-element physical values.
void validate_joint_thermo_physiology_request(const OwnedJointThermoPhysiologyRequest& request);
// "joint <key> length mismatch" unless `values` holds exactly `expected` entries.
void require_joint_length(uint64_t expected, const std::vector<float>& values, const char* key);

struct JointThermoPhysiologyState {
    uint64_t id = 0;
    physiology::CouplingConvergenceHistory history;
    std::vector<float> temperature, an, gs, sunlit_fraction;
    std::vector<float> temperature_sunlit, temperature_shaded;
    std::vector<float> an_sunlit, an_shaded, gs_sunlit, gs_shaded;
    std::vector<float> net_radiation_sunlit, net_radiation_shaded;
    std::vector<float> sensible_heat_sunlit, sensible_heat_shaded;
    std::vector<float> latent_heat_sunlit, latent_heat_shaded;
    std::vector<float> absorbed_longwave;
    std::vector<float> net_radiation, sensible_heat, latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> primitive_temperatures, primitive_emissivities;  // per scene primitive
    std::vector<float> instance_temperatures, instance_emissivities;    // per scene instance

    JointThermoPhysiologyState() = default;
    JointThermoPhysiologyState(const JointThermoPhysiologyState&) = delete;
    JointThermoPhysiologyState& operator=(const JointThermoPhysiologyState&) = delete;
    JointThermoPhysiologyState(JointThermoPhysiologyState&&) noexcept = default;
    JointThermoPhysiologyState& operator=(JointThermoPhysiologyState&&) noexcept = default;
};

// The twenty per-element sequences in the order of the planes of a GPU joint
// values buffer.
inline std::array<std::vector<float>*, 20> joint_value_sequences(JointThermoPhysiologyState& s) {
    return {&s.temperature,          &s.an,                   &s.gs,                   &s.absorbed_longwave,
            &s.net_radiation,        &s.sensible_heat,        &s.latent_heat,          &s.sunlit_fraction,
            &s.temperature_sunlit,   &s.temperature_shaded,   &s.an_sunlit,            &s.an_shaded,
            &s.gs_sunlit,            &s.gs_shaded,            &s.net_radiation_sunlit, &s.net_radiation_shaded,
            &s.sensible_heat_sunlit, &s.sensible_heat_shaded, &s.latent_heat_sunlit,  &s.latent_heat_shaded};
}

// Each sequence of `s` from its plane of `planes` (plane-major, n values each).
inline void fill_joint_value_sequences(JointThermoPhysiologyState& s, const std::vector<float>& planes, size_t n) {
    const std::array<std::vector<float>*, 20> sequences = joint_value_sequences(s);
    for (size_t k = 0; k < sequences.size(); ++k)
        sequences[k]->assign(planes.begin() + k * n, planes.begin() + (k + 1) * n);
}

// The joint residency counters of a GPU scene, all 0 after construction. A
// commit of a converged solve sets the three generations to the joint
// generation + 1 and adds the solve's iteration dispatches and scalar downloads.
struct JointResidencyCounters {
    uint64_t joint_generation = 0;
    uint64_t mesh_generation = 0;
    uint64_t turbid_generation = 0;
    uint64_t iteration_dispatches = 0;
    uint64_t scalar_downloads = 0;
    uint64_t element_downloads = 0;
};

// Process-wide, unique across scenes and backends; std::overflow_error
// "joint state identifier space exhausted" once the counter has wrapped.
uint64_t next_joint_state_id();

}  // namespace qaro::backend
