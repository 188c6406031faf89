/*
 * Checks an owned joint request, gives it copy and move assignment that keep its element view on
 * its own storage, and hands out state identifiers. One table of member pointers,
 * joint_float_arrays, drives the copying, the length checks and the finiteness checks of the float
 * arrays alike. Full validation goes from the element view and loop controls to array lengths,
 * then scalars, then values per element, so the later steps can index by element. The first broken
 * rule throws std::invalid_argument, and validation leaves the request unchanged.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/input_checks.hpp"
#include "core/physiology/joint_thermo_physiology.hpp"

namespace qaro::backend {

namespace {

using physiology::JointElementDescriptor;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// The bound is the largest finite float, so infinities exceed it, and a NaN fails because any
// ordered comparison with it is false.
bool finite(float v) { return std::fabs(v) <= 3.4028235e38f; }
bool finite_positive(float v) { return finite(v) && v > 0.0f; }

// The caller passes one `seen` set for the whole list, which is how a repeated id is found. The
// mode rules work as two equivalences: a model row is present exactly when the mode is Farquhar,
// and `dynamic` is zero exactly when the mode is prescribed. Other mode codes are accepted, so
// mode 1 with dynamic 1 and no row passes, while mode 3 without a row fails.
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

// A new per-element float array needs an entry here and a higher kJointFloatArrayCount; left out,
// it would be neither copied nor validated. Too few entries for the count still compile and leave
// null member pointers at the end.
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

namespace {

// Every field of `from` into `to`, moved when `from` is an rvalue; the element
// view then points at `to`'s own list (or stays unbound when `from`'s was).
template <typename Source>
void assign_request(OwnedJointThermoPhysiologyRequest& to, Source&& from) {
    const bool bound = from.elements != nullptr;
    to.max_iterations = from.max_iterations;
    to.convergence_tolerance = from.convergence_tolerance;
    to.energy_tolerance = from.energy_tolerance;
    to.physiology_tolerance = from.physiology_tolerance;
    to.damping = from.damping;
    // Forwarding `from` repeatedly is sound because each use is only a cast and takes a different
    // member. From a const lvalue the same lines copy.
    to.element_list = std::forward<Source>(from).element_list;
    to.domain_ids = std::forward<Source>(from).domain_ids;
    to.owner_ids = std::forward<Source>(from).owner_ids;
    to.transport_medium_ids = std::forward<Source>(from).transport_medium_ids;
    to.transport_instance_ids = std::forward<Source>(from).transport_instance_ids;
    to.terrain_primitive_indices = std::forward<Source>(from).terrain_primitive_indices;
    for (const JointFloatArrayField& f : joint_float_arrays()) to.*f.member = std::forward<Source>(from).*f.member;
    to.air_temperature = from.air_temperature;
    to.co2 = from.co2;
    to.relative_humidity = from.relative_humidity;
    to.vapor_pressure = from.vapor_pressure;
    to.pressure = from.pressure;
    to.wind_speed = from.wind_speed;
    to.sky_lw_radiance = from.sky_lw_radiance;
    to.rays_per_element = from.rays_per_element;
    to.max_depth = from.max_depth;
    // Binding has to come after element_list is assigned, since it takes that vector's data
    // pointer. The count is taken from the list's size too, not from the source's element_count.
    if (bound) {
        to.bind_elements();
    } else {
        to.elements = nullptr;
        to.element_count = 0;
    }
}

}  // namespace

OwnedJointThermoPhysiologyRequest& OwnedJointThermoPhysiologyRequest::operator=(
    const OwnedJointThermoPhysiologyRequest& other) {
    if (this != &other) assign_request(*this, other);
    return *this;
}

OwnedJointThermoPhysiologyRequest& OwnedJointThermoPhysiologyRequest::operator=(
    OwnedJointThermoPhysiologyRequest&& other) noexcept {
    // Without this guard a self-move would reach the two lines that clear `other` and so unbind
    // the request's own view.
    if (this == &other) return *this;
    assign_request(*this, std::move(other));
    // The list's storage now belongs to this request, so the source's old pointer would refer to
    // elements it no longer owns.
    other.elements = nullptr;
    other.element_count = 0;
    return *this;
}

void require_joint_length(uint64_t expected, const std::vector<float>& values, const char* key) {
    require_count(expected, values, key);
}

// Reads the elements through the view, so the request must be bound first; a filled element_list
// with a null view is refused.
void validate_joint_elements(const OwnedJointThermoPhysiologyRequest& r) {
    if (r.elements == nullptr || r.element_count == 0) fail("joint elements must be a non-empty buffer");
    // The limit is the largest signed 32-bit value: 2147483647 elements pass and 2147483648 fail.
    // It is tested before the count sizes the id set below.
    if (r.element_count > 2147483647u) fail("joint element count exceeds native device indexing");
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    if (!finite_positive(r.convergence_tolerance)) fail("convergence_tolerance must be finite and positive");
    if (!finite_positive(r.energy_tolerance)) fail("energy_tolerance must be finite and positive");
    if (!finite_positive(r.physiology_tolerance)) fail("physiology_tolerance must be finite and positive");
    // A damping of 0 would never move the temperature and is refused; 1 is allowed and takes the
    // full update.
    if (!finite(r.damping) || !(r.damping > 0.0f) || r.damping > 1.0f) fail("damping must be in (0, 1]");
    std::unordered_set<uint64_t> seen(static_cast<size_t>(r.element_count));
    for (uint64_t i = 0; i < r.element_count; ++i) check_element(r.elements[i], seen);
}

void validate_joint_thermo_physiology_request(const OwnedJointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    // The arrays are measured against the owned list's size, and the same n bounds the per-element
    // loop below.
    const uint64_t n = r.element_list.size();
    require_count(n, r.domain_ids, "domain_ids");
    require_count(n, r.owner_ids, "owner_ids");
    require_count(n, r.transport_medium_ids, "transport_medium_ids");
    require_count(n, r.transport_instance_ids, "transport_instance_ids");
    // These checks must precede the per-element loop, which indexes the arrays without bounds
    // checks.
    for (const JointFloatArrayField& f : joint_float_arrays()) require_joint_length(n, r.*f.member, f.key);
    if (r.rays_per_element < 1 || r.max_depth < 1) fail("joint transport controls must be positive");
    const float scalars[] = {r.air_temperature, r.co2,        r.relative_humidity, r.vapor_pressure,
                             r.pressure,        r.wind_speed, r.sky_lw_radiance};
    for (float v : scalars) {
        if (!finite(v)) fail("joint microclimate and transport scalars must be finite");
    }
    // Carbon dioxide, pressure and air temperature must be strictly positive, while still air,
    // zero vapor pressure and zero sky radiance are allowed. Relative humidity is a fraction, so
    // 0.5 passes and 50 fails.
    if (!(r.co2 > 0.0f && r.relative_humidity >= 0.0f && r.relative_humidity <= 1.0f && r.pressure > 0.0f &&
          r.wind_speed >= 0.0f && r.air_temperature > 0.0f && r.air_temperature <= kMaxTemperature &&
          r.vapor_pressure >= 0.0f && r.sky_lw_radiance >= 0.0f && r.sky_lw_radiance <= kMaxRadiance))
        fail("joint microclimate scalars are outside their domain");
    for (uint64_t i = 0; i < n; ++i) {
        // Finiteness is settled for all the arrays at index i before their ranges are tested. It
        // is the only value check on ground_heat, which may therefore have either sign.
        for (const JointFloatArrayField& f : joint_float_arrays()) {
            if (!finite((r.*f.member)[i])) fail("joint physical arrays must be finite");
        }
        const float eps = r.emissivity[i];
        const float f = r.sunlit_fraction[i];
        if (!(eps > 0.0f && eps <= 1.0f && f >= 0.0f && f <= 1.0f && r.sidedness[i] > 0.0f && r.leaf_width[i] > 0.0f))
            fail("joint physical coefficients are outside their domain");
        // Zero kelvin is excluded and the upper limit is included. All three temperatures are
        // checked whatever the element's mode or sunlit fraction.
        for (const std::vector<float>* t :
             {&r.initial_temperature, &r.initial_temperature_sunlit, &r.initial_temperature_shaded})
            if (!((*t)[i] > 0.0f && (*t)[i] <= kMaxTemperature))
                fail("joint initial temperatures must lie within (0, 10000] K");
        for (const std::vector<float>* a : {&r.absorbed_shortwave, &r.absorbed_shortwave_sunlit,
                                            &r.absorbed_shortwave_shaded, &r.apar, &r.apar_sunlit, &r.apar_shaded})
            if (!((*a)[i] >= 0.0f && (*a)[i] <= kMaxRadiance))
                fail("joint absorbed radiation must lie within [0, 1e12]");
        // A NaN would slip through this `< 0` test, unlike the negated range tests around it, so
        // it relies on the finiteness loop above. Zero is accepted.
        for (const std::vector<float>* k : {&r.vcmax25, &r.jmax25, &r.rd25, &r.ball_berry_slope,
                                            &r.ball_berry_intercept, &r.sensible_derivative, &r.latent_coefficient})
            if ((*k)[i] < 0.0f) fail("joint leaf rates and exchange coefficients cannot be negative");
        if (!(r.quantum_yield[i] >= 0.0f && r.quantum_yield[i] <= 1.0f && r.stomata_sides[i] > 0.0f))
            fail("joint physical coefficients are outside their domain");
    }
}

// The atomic fetch_add returns the value before the increment, so concurrent calls get different
// ids and the first one is 1. Zero and the largest 64-bit value are refused, which makes 2^64 - 2
// the highest id returned.
uint64_t next_joint_state_id() {
    static std::atomic<uint64_t> counter{1};
    const uint64_t id = counter.fetch_add(1, std::memory_order_seq_cst);
    if (id == 0 || id == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("joint state identifier space exhausted");
    return id;
}

}  // namespace qaro::backend
