#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/physiology/joint_thermo_physiology.hpp"

namespace qaro::backend {

namespace {

using physiology::JointElementDescriptor;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool finite(float v) { return std::fabs(v) <= 3.4028235e38f; }
bool finite_positive(float v) { return finite(v) && v > 0.0f; }

void check_element(const JointElementDescriptor& e, std::unordered_set<uint64_t>& seen) {
    if (e.stable_id == 0) fail("joint element stable_id must be non-zero");
    if (!seen.insert(e.stable_id).second) fail("joint element stable_id must be unique");
    if (!finite_positive(e.area)) fail("joint element area must be finite and positive");
    const bool farquhar = e.mode == physiology::kJointFarquharMode;
    const bool has_row = e.farquhar_index != physiology::kJointNoFarquharRow;
    if (!farquhar && has_row) fail("non-farquhar element cannot reference a model row");
    if (e.mode == physiology::kJointPrescribedMode && e.dynamic != 0)
        fail("prescribed temperature element cannot be dynamic");
    if (farquhar && !has_row) fail("farquhar element requires a model row");
    if (e.mode != physiology::kJointPrescribedMode && e.dynamic == 0) fail("non-prescribed element must be dynamic");
}

template <typename T>
void require_count(uint64_t n, const std::vector<T>& values, const char* key) {
    if (values.size() != n) throw std::invalid_argument(std::string("joint ") + key + " length mismatch");
}

}  // namespace

const std::array<JointFloatArrayField, kJointFloatArrayCount>& joint_float_arrays() {
    using R = OwnedJointThermoPhysiologyRequest;
    static const std::array<JointFloatArrayField, kJointFloatArrayCount> fields = {{
        {&R::initial_temperature, "initial_temperature"},
        {&R::initial_temperature_sunlit, "initial_temperature_sunlit"},
        {&R::initial_temperature_shaded, "initial_temperature_shaded"},
        {&R::sunlit_fraction, "sunlit_fraction"},
        {&R::emissivity, "emissivity"},
        {&R::sidedness, "sidedness"},
        {&R::sensible_derivative, "sensible_derivative"},
        {&R::latent_coefficient, "latent_coefficient"},
        {&R::ground_heat, "ground_heat"},
        {&R::absorbed_shortwave, "absorbed_shortwave"},
        {&R::absorbed_shortwave_sunlit, "absorbed_shortwave_sunlit"},
        {&R::absorbed_shortwave_shaded, "absorbed_shortwave_shaded"},
        {&R::apar, "apar"},
        {&R::apar_sunlit, "apar_sunlit"},
        {&R::apar_shaded, "apar_shaded"},
        {&R::leaf_width, "leaf_width"},
        {&R::stomata_sides, "stomata_sides"},
        {&R::vcmax25, "vcmax25"},
        {&R::jmax25, "jmax25"},
        {&R::rd25, "rd25"},
        {&R::ball_berry_slope, "ball_berry_slope"},
        {&R::ball_berry_intercept, "ball_berry_intercept"},
        {&R::quantum_yield, "quantum_yield"},
    }};
    return fields;
}

OwnedJointThermoPhysiologyRequest& OwnedJointThermoPhysiologyRequest::operator=(
    const OwnedJointThermoPhysiologyRequest& other) {
    if (this == &other) return *this;
    max_iterations = other.max_iterations;
    convergence_tolerance = other.convergence_tolerance;
    energy_tolerance = other.energy_tolerance;
    physiology_tolerance = other.physiology_tolerance;
    damping = other.damping;
    element_list = other.element_list;
    domain_ids = other.domain_ids;
    owner_ids = other.owner_ids;
    transport_medium_ids = other.transport_medium_ids;
    transport_instance_ids = other.transport_instance_ids;
    terrain_primitive_indices = other.terrain_primitive_indices;
    for (const JointFloatArrayField& f : joint_float_arrays()) this->*f.member = other.*f.member;
    air_temperature = other.air_temperature;
    co2 = other.co2;
    relative_humidity = other.relative_humidity;
    vapor_pressure = other.vapor_pressure;
    pressure = other.pressure;
    wind_speed = other.wind_speed;
    sky_lw_radiance = other.sky_lw_radiance;
    rays_per_element = other.rays_per_element;
    max_depth = other.max_depth;
    // A view that was never bound stays unbound in the copy.
    if (other.elements != nullptr) bind_elements();
    else elements = nullptr, element_count = 0;
    return *this;
}

OwnedJointThermoPhysiologyRequest& OwnedJointThermoPhysiologyRequest::operator=(
    OwnedJointThermoPhysiologyRequest&& other) noexcept {
    if (this == &other) return *this;
    max_iterations = other.max_iterations;
    convergence_tolerance = other.convergence_tolerance;
    energy_tolerance = other.energy_tolerance;
    physiology_tolerance = other.physiology_tolerance;
    damping = other.damping;
    element_list = std::move(other.element_list);
    domain_ids = std::move(other.domain_ids);
    owner_ids = std::move(other.owner_ids);
    transport_medium_ids = std::move(other.transport_medium_ids);
    transport_instance_ids = std::move(other.transport_instance_ids);
    terrain_primitive_indices = std::move(other.terrain_primitive_indices);
    for (const JointFloatArrayField& f : joint_float_arrays()) this->*f.member = std::move(other.*f.member);
    air_temperature = other.air_temperature;
    co2 = other.co2;
    relative_humidity = other.relative_humidity;
    vapor_pressure = other.vapor_pressure;
    pressure = other.pressure;
    wind_speed = other.wind_speed;
    sky_lw_radiance = other.sky_lw_radiance;
    rays_per_element = other.rays_per_element;
    max_depth = other.max_depth;
    if (other.elements != nullptr) bind_elements();
    else elements = nullptr, element_count = 0;
    other.elements = nullptr;
    other.element_count = 0;
    return *this;
}

void require_joint_length(uint64_t expected, const std::vector<float>& values, const char* key) {
    require_count(expected, values, key);
}

void validate_joint_elements(const OwnedJointThermoPhysiologyRequest& r) {
    if (r.elements == nullptr || r.element_count == 0) fail("joint elements must be a non-empty buffer");
    if (r.element_count > 2147483647u) fail("joint element count exceeds native device indexing");
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    if (!finite_positive(r.convergence_tolerance)) fail("convergence_tolerance must be finite and positive");
    if (!finite_positive(r.energy_tolerance)) fail("energy_tolerance must be finite and positive");
    if (!finite_positive(r.physiology_tolerance)) fail("physiology_tolerance must be finite and positive");
    if (!finite(r.damping) || !(r.damping > 0.0f) || r.damping > 1.0f) fail("damping must be in (0, 1]");
    std::unordered_set<uint64_t> seen(static_cast<size_t>(r.element_count));
    for (uint64_t i = 0; i < r.element_count; ++i) check_element(r.elements[i], seen);
}

void validate_joint_thermo_physiology_request(const OwnedJointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    const uint64_t n = r.element_list.size();
    require_count(n, r.domain_ids, "domain_ids");
    require_count(n, r.owner_ids, "owner_ids");
    require_count(n, r.transport_medium_ids, "transport_medium_ids");
    require_count(n, r.transport_instance_ids, "transport_instance_ids");
    for (const JointFloatArrayField& f : joint_float_arrays()) require_joint_length(n, r.*f.member, f.key);
    if (r.rays_per_element < 1 || r.max_depth < 1) fail("joint transport controls must be positive");
    const float scalars[] = {r.air_temperature, r.co2,        r.relative_humidity, r.vapor_pressure,
                             r.pressure,        r.wind_speed, r.sky_lw_radiance};
    for (float v : scalars) {
        if (!finite(v)) fail("joint microclimate and transport scalars must be finite");
    }
    if (!(r.co2 > 0.0f && r.relative_humidity >= 0.0f && r.relative_humidity <= 1.0f && r.pressure > 0.0f &&
          r.wind_speed >= 0.0f))
        fail("joint microclimate scalars are outside their domain");
    for (uint64_t i = 0; i < n; ++i) {
        for (const JointFloatArrayField& f : joint_float_arrays()) {
            if (!finite((r.*f.member)[i])) fail("joint physical arrays must be finite");
        }
        const float eps = r.emissivity[i];
        const float f = r.sunlit_fraction[i];
        if (!(eps > 0.0f && eps <= 1.0f && f >= 0.0f && f <= 1.0f && r.sidedness[i] > 0.0f && r.leaf_width[i] > 0.0f))
            fail("joint physical coefficients are outside their domain");
    }
}

uint64_t next_joint_state_id() {
    static std::atomic<uint64_t> counter{1};
    const uint64_t id = counter.fetch_add(1, std::memory_order_seq_cst);
    if (id == 0 || id == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("joint state identifier space exhausted");
    return id;
}

}  // namespace qaro::backend
