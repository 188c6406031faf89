// The Python face of Turbid fields on the CPU backend: build a field, a thermal
// or a SIF source field from a resident state (on a copy of the scene's field
// table, committed whole), look fields up at points, and inspect one field or
// the scene's field residency.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "embree/turbid_field_commit.hpp"
#include "embree/turbid_part_instances.hpp"
#include "module/registration.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_field_codec.hpp"
#include "module/turbid_field_dicts.hpp"
#include "module/turbid_state_codec.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_spectra.hpp"

namespace qaro::module {

namespace {

using backend::OwnedTurbidField;
using backend::TurbidDomainStorage;
using backend::TurbidFieldStorage;
using backend::TurbidFieldToken;
using backend::TurbidObservationSourceKind;
using backend::TurbidSpectralInputs;
using backend::TurbidStateField;
using embree::EmbreeSceneManager;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IdArray = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>;

constexpr const char* kBackend = "embree";

bool finite_f32(float v) { return std::fabs(v) <= 3.4028235e38f; }

// A wavelength axis (positive, strictly increasing) or, with `unit_interval`, an
// emissivity list (each value in (0, 1]).
void validate_spectral_axis(const FloatArray& values, const char* item, bool unit_interval = false) {
    const std::string name(item);
    if (values.ndim() != 1 || values.shape(0) < 1)
        throw py::value_error(name + " must be a non-empty one-dimensional array");
    const auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < values.shape(0); ++i) {
        if (!finite_f32(v(i)) || !(v(i) > 0.0f) || (unit_interval && !(v(i) <= 1.0f)))
            throw py::value_error(name + " contains a value outside its domain");
        if (!unit_interval && i > 0 && !(v(i) > v(i - 1))) throw py::value_error(name + " must be strictly increasing");
    }
}

std::vector<float> to_vector(const FloatArray& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

py::array_t<float> copy_of(const FloatArray& a) {
    return py::array_t<float>(std::vector<py::ssize_t>{a.size()}, a.data());
}

// The shared transaction of every field build: stage a copy of the table, build
// the domain's field in it, let `finish` complete the field, package, checkpoint
// and commit. The scene is untouched unless the commit returns.
template <typename Finish>
py::dict field_transaction(EmbreeSceneManager& scene, const turbid::TurbidStateToken& state,
                           const backend::TurbidFieldChannels& channels, uint64_t budget,
                           const TurbidSpectralInputs& spectral, const char* checkpoint,
                           Finish&& finish) {
    TurbidFieldStorage staged = scene.turbid_fields;
    const TurbidFieldToken token =
        staged.build(scene.turbid_domains, scene.turbid_states, state, channels, budget, false, spectral);
    py::dict result = finish(staged, token);
    scene.fail_turbid_commit_if(checkpoint);
    embree::commit_embree_turbid_fields(scene, std::move(staged));
    return result;
}

py::dict build_turbid_field(EmbreeSceneManager& scene, const py::dict& state_dict, const py::dict& channel_dict,
                            uint64_t budget) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    const backend::TurbidFieldChannels channels = parse_turbid_field_channels(channel_dict);
    return field_transaction(scene, state, channels, budget, TurbidSpectralInputs{}, "field_packaging", [](TurbidFieldStorage&, const TurbidFieldToken& token) {
                                 return turbid_field_assembly_dict(token, kBackend, "embree.cpp.turbid_field");
                             });
}

backend::TurbidFieldChannels fixed_channels(TurbidStateField source, TurbidStateField other) {
    backend::TurbidFieldChannels c;
    c.source = source;
    c.direct = c.diffuse = other;
    return c;
}

// The built field of `token` in the staged table, its spectral inputs set.
OwnedTurbidField& field_with_inputs(TurbidFieldStorage& staged, const TurbidFieldToken& token,
                                    TurbidSpectralInputs&& inputs) {
    const auto found = staged.fields.find(token.field_id);
    if (found == staged.fields.end()) backend::throw_stale_turbid_field_token();
    backend::set_spectral_inputs(found->second, std::move(inputs));
    return found->second;
}

// Sets the spectral inputs of the built field and fills its spectra from a host
// state with `build_spectra`; a device-resident state leaves them to the device.
template <typename BuildSpectra>
void attach_spectral_source(const EmbreeSceneManager& scene, TurbidFieldStorage& staged, const TurbidFieldToken& token,
                            const TurbidSpectralInputs& inputs, BuildSpectra&& build_spectra) {
    OwnedTurbidField& field = field_with_inputs(staged, token, TurbidSpectralInputs(inputs));
    // The camera finds a source by the instance its parts name: they must name the crowns.
    embree::require_domain_part_instances(scene, scene.turbid_domains.resident(token.domain_id).domain_key());
    const backend::OwnedTurbidState& held = scene.turbid_states.resolve(token.state_token, scene.turbid_domains);
    if (held.device_resident != 0) {
        field.device_spectral_source_required = true;
        return;
    }
    build_spectra(field, scene.turbid_domains.resident(token.domain_id), held);
}

py::dict source_dict(const TurbidFieldToken& token, const char* executor, const char* workflow,
                     const py::dict& state_dict) {
    py::dict d = turbid_field_assembly_dict(token, kBackend, executor);
    d["workflow"] = workflow;
    d["state_token"] = state_dict;
    return d;
}

py::dict build_thermal_source(EmbreeSceneManager& scene, const py::dict& state_dict, const FloatArray& wavelengths,
                              const FloatArray& emissivity, uint64_t budget) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    if (state.stage != 2 && state.stage != 3)
        throw py::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    validate_spectral_axis(wavelengths, "thermal wavelengths");
    validate_spectral_axis(emissivity, "thermal emissivity", true);
    if (emissivity.size() != 1 && emissivity.size() != wavelengths.size())
        throw py::value_error("thermal emissivity must be scalar or match wavelength count");
    TurbidSpectralInputs inputs;
    inputs.kind = TurbidObservationSourceKind::thermal_emission;
    inputs.wavelengths = to_vector(wavelengths);
    inputs.emissivity = to_vector(emissivity);
    const auto channels = fixed_channels(TurbidStateField::temperature, TurbidStateField::temperature);
    const char* executor = "embree.cpp.turbid_thermal_source";
    return field_transaction(
        scene, state, channels, budget, inputs, "thermal_source_packaging",
        [&](TurbidFieldStorage& staged, const TurbidFieldToken& token) {
            attach_spectral_source(scene, staged, token, inputs, backend::build_turbid_thermal_spectral_field);
            py::dict d = source_dict(token, executor, "turbid_thermal_source", state_dict);
            d["wavelengths"] = copy_of(wavelengths);
            d["emissivity"] = copy_of(emissivity);
            return d;
        });
}

void validate_sif_matrices(const FloatArray& forward, const FloatArray& backward, py::ssize_t emission,
                           py::ssize_t excitation) {
    if (forward.ndim() != 2 || backward.ndim() != 2 || forward.shape(0) != emission || backward.shape(0) != emission ||
        forward.shape(1) != excitation || backward.shape(1) != excitation)
        throw py::value_error("SIF matrices must have shape [emission, excitation]");
    for (const FloatArray* m : {&forward, &backward})
        for (py::ssize_t i = 0; i < m->size(); ++i)
            if (!finite_f32(m->data()[i]) || m->data()[i] < 0.0f)
                throw py::value_error("SIF matrices must be finite and non-negative");
}

py::dict build_sif_source(EmbreeSceneManager& scene, const py::dict& state_dict, const FloatArray& emission,
                          const FloatArray& excitation, const FloatArray& forward, const FloatArray& backward,
                          uint64_t budget) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    if (state.stage != 2) throw py::value_error("Turbid SIF source requires a static physiology state token");
    validate_spectral_axis(emission, "SIF emission wavelengths");
    validate_spectral_axis(excitation, "SIF excitation wavelengths");
    validate_sif_matrices(forward, backward, emission.size(), excitation.size());
    TurbidSpectralInputs inputs;
    inputs.kind = TurbidObservationSourceKind::sif_emission;
    inputs.wavelengths = to_vector(emission);
    inputs.excitation_wavelengths = to_vector(excitation);
    inputs.sif_forward_matrix = to_vector(forward);
    inputs.sif_backward_matrix = to_vector(backward);
    const auto channels = fixed_channels(TurbidStateField::phi_f, TurbidStateField::apar);
    const char* executor = "embree.cpp.turbid_sif_source";
    return field_transaction(
        scene, state, channels, budget, inputs, "sif_source_packaging",
        [&](TurbidFieldStorage& staged, const TurbidFieldToken& token) {
            const uint64_t bands = static_cast<uint64_t>(excitation.size());
            attach_spectral_source(scene, staged, token, inputs,
                                   [bands](OwnedTurbidField& field, const TurbidDomainStorage::Resident& domain,
                                           const backend::OwnedTurbidState& held) {
                                       if (held.spectrum.wavelengths.empty() || held.spectrum.wavelengths.size() != bands)
                                           throw std::invalid_argument(
                                               "Turbid SIF source requires matching resident radiation bands");
                                       backend::build_turbid_sif_spectral_field(field, domain, held, bands);
                                   });
            py::dict d = source_dict(token, executor, "turbid_sif_source", state_dict);
            d["emission_wavelengths"] = copy_of(emission);
            d["excitation_wavelengths"] = copy_of(excitation);
            return d;
        });
}

// ---- lookups ----

void validate_queries(const FloatArray& positions, const FloatArray& normals) {
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0))
        throw py::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    const auto p = positions.unchecked<2>();
    const auto n = normals.unchecked<2>();
    for (py::ssize_t i = 0; i < positions.shape(0); ++i) {
        for (py::ssize_t a = 0; a < 3; ++a)
            if (!(std::fabs(static_cast<double>(p(i, a))) <= 1.7976931348623157e308) ||
                !(std::fabs(static_cast<double>(n(i, a))) <= 1.7976931348623157e308))
                throw py::value_error("Turbid field lookup position/normal must be finite");
        double len2 = 0.0;
        for (py::ssize_t a = 0; a < 3; ++a) len2 += static_cast<double>(n(i, a)) * n(i, a);
        if (!(len2 > 0.0)) throw py::value_error("Turbid field lookup normal must be non-zero");
    }
}

// Any numeric array as uint64 (a negative id wraps to the all-ones "none").
IdArray id_array(const py::object& value) {
    py::array any = py::array::ensure(value);
    if (!any) return IdArray();
    return IdArray::ensure(any);
}

struct Selectors {
    IdArray owner, medium, alias;
    bool present = false;
};

Selectors read_selectors(const py::object& owners, const py::object& media, const py::object& aliases,
                         py::ssize_t n) {
    Selectors s;
    s.present = !owners.is_none() || !media.is_none() || !aliases.is_none();
    if (!s.present) return s;
    if (owners.is_none() || media.is_none() || aliases.is_none())
        throw py::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
    s.owner = id_array(owners), s.medium = id_array(media), s.alias = id_array(aliases);
    for (const IdArray* a : {&s.owner, &s.medium, &s.alias})
        if (!*a || a->ndim() != 1 || a->shape(0) != n)
            throw py::value_error("Turbid field lookup selector arrays must match query count");
    return s;
}

py::dict lookup_turbid_field(EmbreeSceneManager& scene, const py::dict& token_dict, const FloatArray& positions,
                             const FloatArray& normals, const std::string& kind_name, const py::object& owner_ids,
                             const py::object& medium_ids, const py::object& alias_ids) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    validate_queries(positions, normals);
    const TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::TurbidFieldSourceKind kind = backend::parse_turbid_field_source_kind(kind_name);
    const py::ssize_t n = positions.shape(0);
    const Selectors selectors = read_selectors(owner_ids, medium_ids, alias_ids, n);
    py::array_t<float> values(n);
    py::array_t<uint32_t> matched(n), fallback(n);
    // The tables cannot change during the call (the scene is locked for reading),
    // so the token resolved at the first query holds for every later one.
    const OwnedTurbidField* field = nullptr;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (field == nullptr) field = &scene.turbid_fields.resolve(token, scene.turbid_domains, scene.turbid_states);
        backend::TurbidFieldOwnerSelector selector;
        if (selectors.present)
            selector = {selectors.owner.at(i), selectors.medium.at(i), selectors.alias.at(i)};
        const backend::TurbidFieldLookupResult r =
            backend::lookup_in_turbid_field(*field, scene.turbid_domains, positions.data(i, 0), normals.data(i, 0),
                                            kind, selectors.present ? &selector : nullptr);
        values.mutable_at(i) = r.value;
        matched.mutable_at(i) = r.matched_depth;
        fallback.mutable_at(i) = r.fallback_depth;
    }
    py::dict d;
    d["field_token"] = token_dict;
    d["values"] = values;
    d["matched_depth"] = matched;
    d["fallback_depth"] = fallback;
    d["backend"] = kBackend;
    d["workflow"] = "turbid_field_lookup";
    d["executor"] = "embree.cpp.turbid_field_lookup";
    d["native"] = true;
    return d;
}

// ---- inspection ----

py::dict debug_turbid_field(EmbreeSceneManager& scene, const py::dict& token_dict) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const OwnedTurbidField& field = scene.turbid_fields.resolve(token, scene.turbid_domains, scene.turbid_states);
    const backend::TurbidFieldResidencyDiagnostics residency = embree::embree_turbid_field_residency(scene);
    TurbidFieldDebugValues values;
    values.integrated_source = field.integrated_source;
    if (field.observation_kind != TurbidObservationSourceKind::none) {
        values.spectral_front = field.spectral_source_front;
        values.spectral_back = field.spectral_source_back;
    }
    return turbid_field_debug_dict(field, residency, values, token.field_id);
}

py::dict debug_turbid_field_residency(EmbreeSceneManager& scene) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    return turbid_field_residency_dict(embree::embree_turbid_field_residency(scene));
}

}  // namespace

void register_turbid_field_bindings(py::module_& m) {
    m.def("_build_turbid_field_embree", &build_turbid_field);
    m.def("_lookup_turbid_field_embree", &lookup_turbid_field, py::arg("manager"), py::arg("token"),
          py::arg("positions"), py::arg("normals"), py::arg("kind"), py::arg("owner_ids") = py::none(),
          py::arg("medium_ids") = py::none(), py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_embree", &debug_turbid_field);
    m.def("_debug_turbid_field_residency_embree", &debug_turbid_field_residency);
    m.def("_build_turbid_thermal_source_embree", &build_thermal_source);
    m.def("_build_turbid_sif_source_embree", &build_sif_source);
}

}  // namespace qaro::module
