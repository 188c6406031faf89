/*
 * Turns a Python request dictionary into the joint solve's owned request, and the solved state
 * back into a Python dictionary. Request arrays pass through read_joint_array, which checks form
 * and length, and the length of stable_ids sets the element count for the per-element arrays. On
 * the CPU, stage_joint_on runs the solve and holds its state apart, and finish_joint_on then
 * writes a converged state into the scene. Finishing moves the state away, so whatever reads the
 * staged state has to come before it.
 */
#include "module/joint_thermo_physiology_bindings.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <type_traits>

#include "embree/embree_scene_manager.hpp"
#include "embree/joint_thermo_physiology.hpp"
#include "module/turbid_process_bodies.hpp"
#include "module/integer_arrays.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

namespace {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointElementDescriptor;

// Copies into a new NumPy array that owns its memory, so the result stays valid after the state is
// moved or destroyed.
py::array_t<float> copy_array(const std::vector<float>& values) {
    py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Gathers parallel arrays into one descriptor per element. stable_ids is read first with no
// expected length, and its size n is then required of the others.
std::vector<JointElementDescriptor> element_list(const py::dict& d) {
    const std::vector<uint64_t> ids = read_joint_array<uint64_t>(d["stable_ids"], "stable_ids", 0);
    const uint64_t n = ids.size();
    const std::vector<uint8_t> representation =
        read_joint_array<uint8_t>(d["representation_codes"], "representation_codes", n);
    const std::vector<uint8_t> mode = read_joint_array<uint8_t>(d["mode_codes"], "mode_codes", n);
    const std::vector<uint32_t> local = read_joint_array<uint32_t>(d["local_indices"], "local_indices", n);
    // -1 is accepted only for this array; it marks an element with no index here and arrives as
    // the all-ones uint32.
    const std::vector<uint32_t> farquhar =
        read_joint_array<uint32_t>(d["farquhar_indices"], "farquhar_indices", n, /*minus_one_is_none=*/true);
    const std::vector<float> areas = read_joint_array<float>(d["areas"], "areas", n);
    const std::vector<uint8_t> dynamic = read_joint_array<uint8_t>(d["dynamic"], "dynamic", n);
    std::vector<JointElementDescriptor> elements(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        JointElementDescriptor& e = elements[i];
        e.stable_id = ids[i];
        e.representation = representation[i];
        e.mode = mode[i];
        e.local_index = local[i];
        e.farquhar_index = farquhar[i];
        e.area = areas[i];
        // Any non-zero byte counts as dynamic and is stored as 1, so a 7 becomes 1.
        e.dynamic = dynamic[i] != 0 ? 1 : 0;
    }
    return elements;
}

// An absent key raises Python's KeyError, and a value that does not convert to float fails in the
// cast.
float real(const py::dict& d, const char* key) { return py::object(d[key]).cast<float>(); }

// Plain mean over the elements of one representation, not weighted by area: 300 and 320 give 310
// whatever their areas. It relies on absorbed_longwave having one entry per element in request
// order. With no element of that kind the result is 0.0, which avoids a division by zero.
double longwave_mean(const OwnedJointThermoPhysiologyRequest& r, const JointThermoPhysiologyState& s,
                     physiology::JointRepresentation kind) {
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (r.element_list[i].representation != static_cast<uint8_t>(kind)) continue;
        sum += s.absorbed_longwave[i];
        ++count;
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

}  // namespace

// An `expected` of 0 means any length, not an empty array. It serves arrays that set their own
// length, such as stable_ids.
template <typename T>
std::vector<T> read_joint_array(const py::handle& value, const char* key, uint64_t expected, bool minus_one_is_none) {
    const std::string message = std::string(key) + " must be a contiguous one-dimensional array";
    py::array_t<T, py::array::c_style | py::array::forcecast> array;
    if constexpr (std::is_integral_v<T>) {
        // A forced cast would wrap 256 to 0 or -1 to the largest value.
        ExactIntegerArray<T> exact = exact_integer_array<T>(value, minus_one_is_none);
        if (!exact.converted) throw py::value_error(message + " (" + exact.problem + ")");
        array = std::move(exact.array);
    } else {
        try {
            // ensure() reports most failures as a null array, which the test below turns into the
            // same ValueError.
            array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(value);
        } catch (const py::error_already_set&) {
            throw py::value_error(message);
        }
    }
    if (!array || array.ndim() != 1 || (expected != 0 && static_cast<uint64_t>(array.shape(0)) != expected))
        throw py::value_error(message);
    // The pointer range is valid because c_style makes the array contiguous: a strided input such
    // as a[::2] has already been copied.
    return std::vector<T>(array.data(), array.data() + array.shape(0));
}

// The header declares the template without its body, so another element type needs its own
// instantiation here before other files can link to it.
template std::vector<uint64_t> read_joint_array<uint64_t>(const py::handle&, const char*, uint64_t, bool);
template std::vector<uint32_t> read_joint_array<uint32_t>(const py::handle&, const char*, uint64_t, bool);
template std::vector<uint8_t> read_joint_array<uint8_t>(const py::handle&, const char*, uint64_t, bool);
template std::vector<int32_t> read_joint_array<int32_t>(const py::handle&, const char*, uint64_t, bool);
template std::vector<float> read_joint_array<float>(const py::handle&, const char*, uint64_t, bool);

OwnedJointThermoPhysiologyRequest parse_joint_thermo_physiology_request(const py::dict& d) {
    OwnedJointThermoPhysiologyRequest r;
    r.element_list = element_list(d);
    const uint64_t n = r.element_list.size();
    r.domain_ids = read_joint_array<uint64_t>(d["domain_ids"], "domain_ids", n);
    r.owner_ids = read_joint_array<uint64_t>(d["owner_ids"], "owner_ids", n);
    r.transport_medium_ids = read_joint_array<int32_t>(d["transport_medium_ids"], "transport_medium_ids", n);
    r.transport_instance_ids = read_joint_array<int32_t>(d["transport_instance_ids"], "transport_instance_ids", n);
    // Not one entry per element, so its length is left free.
    r.terrain_primitive_indices =
        read_joint_array<uint32_t>(d["terrain_primitive_indices"], "terrain_primitive_indices", 0);
    // The table pairs each key with a member pointer; a field added there is read here with no
    // further change, and the request must then carry its key.
    for (const backend::JointFloatArrayField& f : backend::joint_float_arrays())
        r.*f.member = read_joint_array<float>(d[f.key], f.key, n);
    r.max_iterations = py::object(d["max_iterations"]).cast<int32_t>();
    r.convergence_tolerance = real(d, "convergence_tolerance");
    r.energy_tolerance = real(d, "energy_tolerance");
    r.physiology_tolerance = real(d, "physiology_tolerance");
    r.damping = real(d, "damping");
    // Anything other than a dict goes through Python's dict(), so a mapping or a sequence of key
    // and value pairs also works. vapor_pressure is read from the outer request, not from here.
    const py::object climate_value = d["microclimate"];
    const py::dict climate = py::isinstance<py::dict>(climate_value) ? py::reinterpret_borrow<py::dict>(climate_value)
                                                                     : py::dict(climate_value);
    r.air_temperature = real(climate, "air_temperature");
    r.co2 = real(climate, "co2");
    r.relative_humidity = real(climate, "relative_humidity");
    r.pressure = real(climate, "pressure");
    r.wind_speed = real(climate, "wind_speed");
    r.vapor_pressure = real(d, "vapor_pressure");
    r.sky_lw_radiance = real(d, "sky_lw_radiance");
    r.rays_per_element = py::object(d["rays_per_element"]).cast<int32_t>();
    r.max_depth = py::object(d["max_depth"]).cast<int32_t>();
    // Runs once the elements and arrays are filled, and before validation sees the request.
    r.bind_elements();
    backend::validate_joint_thermo_physiology_request(r);
    return r;
}

// `r` must be the request that produced `s`, since the mesh and turbid means match elements to
// state values by index.
py::dict joint_thermo_physiology_result_dict(const OwnedJointThermoPhysiologyRequest& r,
                                             const JointThermoPhysiologyState& s, const char* backend,
                                             const char* executor) {
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "joint_thermo_physiology";
    d["executor"] = executor;
    d["native"] = true;
    const std::pair<const char*, const std::vector<float>*> arrays[] = {
        {"temperature", &s.temperature},
        {"sunlit_fraction", &s.sunlit_fraction},
        {"temperature_sunlit", &s.temperature_sunlit},
        {"temperature_shaded", &s.temperature_shaded},
        {"an", &s.an},
        {"an_sunlit", &s.an_sunlit},
        {"an_shaded", &s.an_shaded},
        {"gs", &s.gs},
        {"gs_sunlit", &s.gs_sunlit},
        {"gs_shaded", &s.gs_shaded},
        {"absorbed_longwave", &s.absorbed_longwave},
        {"net_radiation", &s.net_radiation},
        {"net_radiation_sunlit", &s.net_radiation_sunlit},
        {"net_radiation_shaded", &s.net_radiation_shaded},
        {"sensible_heat", &s.sensible_heat},
        {"sensible_heat_sunlit", &s.sensible_heat_sunlit},
        {"sensible_heat_shaded", &s.sensible_heat_shaded},
        {"latent_heat", &s.latent_heat},
        {"latent_heat_sunlit", &s.latent_heat_sunlit},
        {"latent_heat_shaded", &s.latent_heat_shaded},
    };
    for (const auto& [key, values] : arrays) d[key] = copy_array(*values);
    d["iterations"] = py::int_(s.history.iterations);
    d["converged"] = py::bool_(s.history.converged);
    d["max_temperature_change"] = py::float_(s.history.max_temperature_change);
    d["max_energy_residual"] = py::float_(s.history.max_energy_residual);
    d["max_physiology_change"] = py::float_(s.history.max_physiology_change);
    py::dict mesh, turbid;
    mesh["absorbed_longwave_mean"] = longwave_mean(r, s, physiology::JointRepresentation::mesh);
    turbid["absorbed_longwave_mean"] = longwave_mean(r, s, physiology::JointRepresentation::turbid);
    d["mesh"] = mesh;
    d["turbid"] = turbid;
    // Comes last so that the dictionary it receives already holds the arrays, the history and both
    // means.
    require_finite_payload(d, executor, "result");
    return d;
}

// Works out the counters without changing `counters`. From joint_generation 4, a converged solve
// reports 5 for all three generations and an unconverged one reports 4. The dispatches and scalar
// downloads of this solve are added either way: 10 earlier dispatches and 6 new ones give 16.
py::dict joint_residency_dict(const backend::JointResidencyCounters& counters, bool converged,
                              uint64_t iteration_dispatches, uint64_t scalar_downloads) {
    const uint64_t k = converged ? 1 : 0;
    py::dict d;
    d["joint_generation"] = py::int_(counters.joint_generation + k);
    d["mesh_generation"] = py::int_(counters.joint_generation + k);
    d["turbid_generation"] = py::int_(counters.joint_generation + k);
    d["iteration_dispatches"] = py::int_(counters.iteration_dispatches + iteration_dispatches);
    d["scalar_downloads"] = py::int_(counters.scalar_downloads + scalar_downloads);
    d["element_downloads"] = py::int_(counters.element_downloads);
    return d;
}

HostStagedJoint stage_joint_on(CpuProcessTarget target, const OwnedJointThermoPhysiologyRequest& request) {
    return {embree::stage_joint_thermo_physiology(target.scene, request)};
}

// An unconverged solve returns before any setter, so the scene keeps its previous temperatures,
// emissivities and joint_state.
void finish_joint_on(CpuProcessTarget target, HostStagedJoint&& staged) {
    if (!staged.state.history.converged) return;
    embree::EmbreeSceneManager& scene = target.scene;
    JointThermoPhysiologyState& state = staged.state;
    scene.set_primitive_temperatures(state.primitive_temperatures);
    scene.set_primitive_emissivities(state.primitive_emissivities);
    // One 0.5 for each instance, sized from instance_temperatures. The same temperatures fill both
    // temperature arguments, as the solve hands over a single value per instance.
    const std::vector<float> half(state.instance_temperatures.size(), 0.5f);
    scene.set_instance_turbid_thermal_state(state.instance_temperatures, state.instance_temperatures, half,
                                            state.instance_emissivities);
    // The move must stay last: the setters above read from `state`, and its vectors are no longer
    // usable afterwards. If a setter throws, joint_state is not replaced.
    scene.joint_state = std::move(state);
}

// Registers the Embree, OptiX and Vulkan entry points on one module. The Embree one comes from the
// shared template, given the CPU scene type and its tags; the other two have their own binding
// functions.
void bind_joint_thermo_physiology_functions(py::module_& m) {
    bind_joint_thermo_physiology_function_of<embree::EmbreeSceneManager, kEmbreeProcessTags>(m, "_embree");
    bind_optix_joint_thermo_physiology_functions(m);
    bind_vulkan_joint_thermo_physiology_functions(m);
}

}  // namespace qaro::module
