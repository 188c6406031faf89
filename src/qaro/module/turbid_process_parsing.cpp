/*
 * Turns a Python request dictionary into an owned C++ request for one of three Turbid processes:
 * radiation, static physiology or energy balance. Each parser reads the scalar fields first, then
 * walks the "owners" sequence and appends one entry per owner in the order given. It then calls
 * bind_views on the filled storage, checks the request against the domain's descriptor and returns
 * it by value. The small helpers at the top fix how integers, reals, flags and nested dictionaries
 * are converted, so the parsers share the same rules. Failures leave as exceptions, so a partly
 * filled request is not returned.
 */
#include "module/turbid_process_parsing.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "module/turbid_state_codec.hpp"

namespace qaro::module {

namespace {

using backend::OwnedTurbidEnergyBalanceRequest;
using backend::OwnedTurbidRadiationRequest;
using backend::OwnedTurbidStaticPhysiologyRequest;

// The binding library's integer conversion: floats, negative values for
// unsigned fields and values beyond the width raise its cast error.
template <typename T>
T integer(const py::dict& d, const char* key) {
    // Indexing a py::dict gives a lazy accessor; making it a py::object does the lookup, so a
    // missing key fails before the cast starts.
    return py::object(d[key]).cast<T>();
}

// Python integers are accepted as well as floats, and the value is narrowed to single precision.
float real(const py::dict& d, const char* key) { return py::object(d[key]).cast<float>(); }

py::dict as_dict(const py::handle& value) {
    // A real dictionary is borrowed, not copied.
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    // Anything else goes through Python's dict(), so a mapping or a list of key and value pairs
    // also works, and an unsuitable value raises Python's own error.
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

// The value must support the sequence protocol, since the parsers call size() and index it; a
// generator is refused.
py::sequence owners_of(const py::dict& d) { return py::object(d["owners"]).cast<py::sequence>(); }

// Any non-zero integer counts as set: True, 2 and -1 all give 1, and only 0 or False gives 0.
uint8_t flag(const py::dict& d, const char* key) { return integer<int32_t>(d, key) != 0 ? 1 : 0; }

void append(std::vector<float>& to, const std::vector<float>& values) { to.insert(to.end(), values.begin(), values.end()); }

// Adds one owner and its three spectra. The spectra of all owners lie end to end in flat arrays,
// so the value of owner i at band b is at i * bands + b; with 3 bands, owner 2 starts at index 6.
void read_radiation_owner(const py::dict& o, uint64_t bands, OwnedTurbidRadiationRequest& r) {
    backend::TurbidRadiationOwner owner;
    owner.instance_id = integer<uint64_t>(o, "instance_id");
    owner.component_id = integer<uint64_t>(o, "component_id");
    owner.medium_id = integer<uint64_t>(o, "medium_id");
    owner.transport_medium_id = integer<int32_t>(o, "transport_medium_id");
    owner.transport_instance_id = integer<int32_t>(o, "transport_instance_id");
    // Demanding exactly `bands` values keeps that stride: one short row would shift the rows of
    // each later owner.
    append(r.reflectance_storage, float_array_from_object(o["reflectance"], "owner reflectance", bands));
    append(r.back_reflectance_storage,
           float_array_from_object(o["back_reflectance"], "owner back_reflectance", bands));
    append(r.transmittance_storage, float_array_from_object(o["transmittance"], "owner transmittance", bands));
    r.owners_storage.push_back(owner);
}

// Adds one owner to three parallel arrays. Each call pushes one parameter record, one co2 value
// and one humidity, so the same index means the same owner in all three.
void read_static_owner(const py::dict& o, OwnedTurbidStaticPhysiologyRequest& r) {
    turbid::TurbidStaticPhysiologyOwnerParameters p;
    p.vcmax25 = real(o, "vcmax25");
    p.jmax25 = real(o, "jmax25");
    p.rd25 = real(o, "rd25");
    p.ball_berry_slope = real(o, "ball_berry_slope");
    p.ball_berry_intercept = real(o, "ball_berry_intercept");
    p.quantum_yield = real(o, "quantum_yield");
    p.active = flag(o, "active");
    p.fluorescent = flag(o, "fluorescent");
    p.temperature_sunlit = real(o, "temperature_sunlit");
    p.temperature_shaded = real(o, "temperature_shaded");
    r.co2_storage.push_back(real(o, "co2"));
    r.relative_humidity_storage.push_back(real(o, "relative_humidity"));
    r.owners_storage.push_back(p);
}

// Here everything belonging to an owner fits in one record, so a single push is enough and there
// are no side arrays to keep in step.
void read_energy_balance_owner(const py::dict& o, OwnedTurbidEnergyBalanceRequest& r) {
    turbid::TurbidEnergyBalanceOwnerParameters p;
    p.transport_medium_id = integer<int32_t>(o, "transport_medium_id");
    p.transport_instance_id = integer<int32_t>(o, "transport_instance_id");
    p.active = flag(o, "active");
    p.emissivity = real(o, "emissivity");
    p.sidedness = real(o, "sidedness");
    p.leaf_width = real(o, "leaf_width");
    p.stomata_sides = real(o, "stomata_sides");
    p.sensible_derivative = real(o, "sensible_derivative");
    p.latent_coefficient = real(o, "latent_coefficient");
    p.ground_heat = real(o, "ground_heat");
    r.owners_storage.push_back(p);
}

}  // namespace

std::vector<float> float_array_from_object(const py::handle& value, const char* item, uint64_t expected_length) {
    using Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
    const std::string message = std::string(item) + " must be a one-dimensional float array";
    if (!value) throw py::value_error(message);
    Array array;
    try {
        // ensure() reports a failed conversion by returning an empty array, which is tested below,
        // while the catch handles a thrown Python error; both end in the same message. The
        // forcecast flag lets other numeric types, such as float64, be narrowed to float32.
        array = Array::ensure(value);
    } catch (const py::error_already_set&) {
        throw py::value_error(message);
    }
    // The dimension count is tested before shape(0), because a plain number becomes a
    // zero-dimensional array that has no first axis.
    if (!array || array.ndim() != 1 || array.shape(0) == 0 ||
        (expected_length != 0 && static_cast<uint64_t>(array.shape(0)) != expected_length))
        throw py::value_error(message);
    // The c_style flag made the data contiguous, even for a stepped slice, so a pointer range
    // covers it. The copy outlives the numpy array.
    return std::vector<float>(array.data(), array.data() + array.shape(0));
}

OwnedTurbidRadiationRequest parse_turbid_radiation_request(const py::dict& d,
                                                           const backend::TurbidDomainStorage::Resident& domain) {
    OwnedTurbidRadiationRequest r;
    r.contract_revision = integer<uint32_t>(d, "contract_revision");
    r.workflow_revision = integer<uint64_t>(d, "workflow_revision");
    r.wavelengths_storage = float_array_from_object(d["wavelengths"], "wavelengths", 0);
    // The number of wavelengths sets the length for every other spectrum. It cannot be 0, as an
    // empty array was just refused; a 0 would switch off the length checks below.
    const uint64_t bands = r.wavelengths_storage.size();
    r.band_widths_storage = float_array_from_object(d["band_widths"], "band_widths", bands);
    r.direct_irradiance_storage = float_array_from_object(d["direct_irradiance"], "direct_irradiance", bands);
    r.sky_radiance_storage = float_array_from_object(d["sky_radiance"], "sky_radiance", bands);
    const std::vector<float> sun = float_array_from_object(d["sun_direction"], "sun_direction", 3);
    for (int a = 0; a < 3; ++a) r.sun_direction[a] = sun[a];
    r.rays_per_sample = integer<uint32_t>(d, "rays_per_sample");
    r.max_depth = integer<uint32_t>(d, "max_depth");
    r.seed = integer<uint64_t>(d, "seed");
    const py::sequence owners = owners_of(d);
    for (size_t i = 0; i < owners.size(); ++i) read_radiation_owner(as_dict(owners[i]), bands, r);
    // Runs after the last append, because a growing vector may move its elements.
    r.bind_views();
    // No result is looked at, so a refusal can reach the caller only as an exception.
    backend::validate_turbid_radiation_request(r, domain.descriptor());
    return r;
}

OwnedTurbidStaticPhysiologyRequest parse_turbid_static_physiology_request(
    const py::dict& d, const backend::TurbidDomainStorage::Resident& domain) {
    OwnedTurbidStaticPhysiologyRequest r;
    r.contract_revision = integer<uint32_t>(d, "contract_revision");
    r.workflow_revision = integer<uint64_t>(d, "workflow_revision");
    // The nested token passes through as_dict too, so it is accepted in the same forms as an owner
    // entry.
    r.radiation_token = turbid_state_token_from_dict(as_dict(d["radiation_token"]));
    r.max_iterations = integer<uint32_t>(d, "max_iterations");
    r.tolerance = real(d, "tolerance");
    const py::sequence owners = owners_of(d);
    for (size_t i = 0; i < owners.size(); ++i) read_static_owner(as_dict(owners[i]), r);
    r.bind_views();
    backend::validate_turbid_static_physiology_request(r, domain.descriptor());
    return r;
}

OwnedTurbidEnergyBalanceRequest parse_turbid_energy_balance_request(
    const py::dict& d, const backend::TurbidDomainStorage::Resident& domain) {
    OwnedTurbidEnergyBalanceRequest r;
    r.contract_revision = integer<uint32_t>(d, "contract_revision");
    r.workflow_revision = integer<uint64_t>(d, "workflow_revision");
    r.source_token = turbid_state_token_from_dict(as_dict(d["source_token"]));
    r.air_temperature = real(d, "air_temperature");
    r.vapor_pressure = real(d, "vapor_pressure");
    r.pressure = real(d, "pressure");
    r.wind = real(d, "wind");
    r.sky_lw_radiance = real(d, "sky_lw_radiance");
    r.rays_per_sample = integer<uint32_t>(d, "rays_per_sample");
    r.max_depth = integer<uint32_t>(d, "max_depth");
    r.max_iterations = integer<uint32_t>(d, "max_iterations");
    r.convergence_tolerance = real(d, "convergence_tolerance");
    r.damping = real(d, "damping");
    // A signed field, so the conversion itself takes negative numbers here, while max_iterations
    // refuses them.
    r.newton_max_iterations = integer<int32_t>(d, "newton_max_iterations");
    r.newton_tolerance = real(d, "newton_tolerance");
    const py::sequence owners = owners_of(d);
    for (size_t i = 0; i < owners.size(); ++i) read_energy_balance_owner(as_dict(owners[i]), r);
    r.bind_views();
    backend::validate_turbid_energy_balance_request(r, domain.descriptor());
    return r;
}

}  // namespace qaro::module
