// The Python face of Turbid fields on the CPU and OptiX backends: build a field,
// a thermal or a SIF source field from a resident state (on a copy of the
// scene's field table, committed whole), look fields up at points, and inspect
// one field or the scene's field residency. One body per operation serves both
// backends; the overloads at the top are where they differ.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "embree/turbid_field_commit.hpp"
#include "module/registration.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_scene_lock.hpp"
#include "optix/scene_manager.hpp"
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

// The texts one backend's field functions report.
struct TurbidFieldTags {
    const char* backend;
    const char* field_executor;
    const char* thermal_executor;
    const char* sif_executor;
    const char* lookup_executor;
};

constexpr TurbidFieldTags kEmbreeFieldTags{"embree", "embree.cpp.turbid_field", "embree.cpp.turbid_thermal_source",
                                           "embree.cpp.turbid_sif_source", "embree.cpp.turbid_field_lookup"};
constexpr TurbidFieldTags kOptixFieldTags{"optix", "optix.cuda.turbid_field", "optix.cuda.turbid_thermal_source",
                                          "optix.cuda.turbid_sif_source", "optix.cuda.turbid_field_lookup"};

// ---- what differs between the backends ----

void commit_fields(EmbreeSceneManager& scene, TurbidFieldStorage&& staged) {
    embree::commit_embree_turbid_fields(scene, std::move(staged));
}
void commit_fields(SceneManager& scene, TurbidFieldStorage&& staged) { scene.commit_turbid_fields(std::move(staged)); }

backend::TurbidFieldResidencyDiagnostics field_residency(const EmbreeSceneManager& scene) {
    return embree::embree_turbid_field_residency(scene);
}
backend::TurbidFieldResidencyDiagnostics field_residency(const SceneManager& scene) {
    return scene.turbid_field_residency_diagnostics();
}

// The CPU field keeps its integrated source and spectra on the host record; the
// OptiX field's are read back from its device buffers at every call.
TurbidFieldDebugValues field_debug_values(const EmbreeSceneManager&, const OwnedTurbidField& field,
                                          const TurbidFieldToken&) {
    TurbidFieldDebugValues values;
    values.integrated_source = field.integrated_source;
    if (field.observation_kind != TurbidObservationSourceKind::none) {
        values.spectral_front = field.spectral_source_front;
        values.spectral_back = field.spectral_source_back;
    }
    return values;
}
TurbidFieldDebugValues field_debug_values(const SceneManager& scene, const OwnedTurbidField& field,
                                          const TurbidFieldToken& token) {
    TurbidFieldDebugValues values;
    values.integrated_source = scene.turbid_field_integrated_source(token);
    if (field.observation_kind != TurbidObservationSourceKind::none) {
        backend::TurbidFieldSpectraDiagnostic spectra = scene.diagnostic_turbid_field_spectra(token);
        values.spectral_front = std::move(spectra.front);
        values.spectral_back = std::move(spectra.back);
    }
    return values;
}

// One lookup per query. The CPU scene resolves the token at the first query and
// looks up on the host (its tables cannot change while it is locked for
// reading); the OptiX scene resolves it and looks up on the device per query.
class FieldQueries {
public:
    FieldQueries(EmbreeSceneManager& scene, const TurbidFieldToken& token) : embree_(&scene), token_(token) {}
    FieldQueries(SceneManager& scene, const TurbidFieldToken& token) : optix_(&scene), token_(token) {}

    backend::TurbidFieldLookupResult lookup(const float* position, const float* normal,
                                            backend::TurbidFieldSourceKind kind,
                                            const backend::TurbidFieldOwnerSelector* selector) {
        if (optix_ != nullptr) return optix_->lookup_turbid_field(token_, position, normal, kind, selector);
        if (field_ == nullptr)
            field_ = &embree_->turbid_fields.resolve(token_, embree_->turbid_domains, embree_->turbid_states);
        return backend::lookup_in_turbid_field(*field_, embree_->turbid_domains, position, normal, kind, selector);
    }

private:
    EmbreeSceneManager* embree_ = nullptr;
    SceneManager* optix_ = nullptr;
    TurbidFieldToken token_;
    const OwnedTurbidField* field_ = nullptr;
};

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
template <typename Manager, typename Finish>
py::dict field_transaction(Manager& scene, const turbid::TurbidStateToken& state,
                           const backend::TurbidFieldChannels& channels, uint64_t budget,
                           const TurbidSpectralInputs& spectral, const char* checkpoint,
                           Finish&& finish) {
    TurbidFieldStorage staged = scene.turbid_fields;
    const TurbidFieldToken token =
        staged.build(scene.turbid_domains, scene.turbid_states, state, channels, budget, false, spectral);
    py::dict result = finish(staged, token);
    scene.fail_turbid_commit_if(checkpoint);
    commit_fields(scene, std::move(staged));
    return result;
}

template <typename Manager>
py::dict build_turbid_field(Manager& scene, const py::dict& state_dict, const py::dict& channel_dict, uint64_t budget,
                            const TurbidFieldTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    const backend::TurbidFieldChannels channels = parse_turbid_field_channels(channel_dict);
    return field_transaction(scene, state, channels, budget, TurbidSpectralInputs{}, "field_packaging",
                             [&tags](TurbidFieldStorage&, const TurbidFieldToken& token) {
                                 return turbid_field_assembly_dict(token, tags.backend, tags.field_executor);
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
template <typename Manager, typename BuildSpectra>
void attach_spectral_source(const Manager& scene, TurbidFieldStorage& staged, const TurbidFieldToken& token,
                            const TurbidSpectralInputs& inputs, BuildSpectra&& build_spectra) {
    OwnedTurbidField& field = field_with_inputs(staged, token, TurbidSpectralInputs(inputs));
    const backend::OwnedTurbidState& held = scene.turbid_states.resolve(token.state_token, scene.turbid_domains);
    if (held.device_resident != 0) {
        field.device_spectral_source_required = true;
        return;
    }
    build_spectra(field, scene.turbid_domains.resident(token.domain_id), held);
}

py::dict source_dict(const TurbidFieldToken& token, const char* backend, const char* executor, const char* workflow,
                     const py::dict& state_dict) {
    py::dict d = turbid_field_assembly_dict(token, backend, executor);
    d["workflow"] = workflow;
    d["state_token"] = state_dict;
    return d;
}

template <typename Manager>
py::dict build_thermal_source(Manager& scene, const py::dict& state_dict, const FloatArray& wavelengths,
                              const FloatArray& emissivity, uint64_t budget, const TurbidFieldTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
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
    return field_transaction(
        scene, state, channels, budget, inputs, "thermal_source_packaging",
        [&](TurbidFieldStorage& staged, const TurbidFieldToken& token) {
            attach_spectral_source(scene, staged, token, inputs, backend::build_turbid_thermal_spectral_field);
            py::dict d = source_dict(token, tags.backend, tags.thermal_executor, "turbid_thermal_source", state_dict);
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

template <typename Manager>
py::dict build_sif_source(Manager& scene, const py::dict& state_dict, const FloatArray& emission,
                          const FloatArray& excitation, const FloatArray& forward, const FloatArray& backward,
                          uint64_t budget, const TurbidFieldTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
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
            py::dict d = source_dict(token, tags.backend, tags.sif_executor, "turbid_sif_source", state_dict);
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

template <typename Manager>
py::dict lookup_turbid_field(Manager& scene, const py::dict& token_dict, const FloatArray& positions,
                             const FloatArray& normals, const std::string& kind_name, const py::object& owner_ids,
                             const py::object& medium_ids, const py::object& alias_ids, const TurbidFieldTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::read);
    validate_queries(positions, normals);
    const TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::TurbidFieldSourceKind kind = backend::parse_turbid_field_source_kind(kind_name);
    const py::ssize_t n = positions.shape(0);
    const Selectors selectors = read_selectors(owner_ids, medium_ids, alias_ids, n);
    py::array_t<float> values(n);
    py::array_t<uint32_t> matched(n), fallback(n);
    FieldQueries queries(scene, token);
    for (py::ssize_t i = 0; i < n; ++i) {
        backend::TurbidFieldOwnerSelector selector;
        if (selectors.present)
            selector = {selectors.owner.at(i), selectors.medium.at(i), selectors.alias.at(i)};
        const backend::TurbidFieldLookupResult r = queries.lookup(positions.data(i, 0), normals.data(i, 0), kind,
                                                                  selectors.present ? &selector : nullptr);
        values.mutable_at(i) = r.value;
        matched.mutable_at(i) = r.matched_depth;
        fallback.mutable_at(i) = r.fallback_depth;
    }
    py::dict d;
    d["field_token"] = token_dict;
    d["values"] = values;
    d["matched_depth"] = matched;
    d["fallback_depth"] = fallback;
    d["backend"] = tags.backend;
    d["workflow"] = "turbid_field_lookup";
    d["executor"] = tags.lookup_executor;
    d["native"] = true;
    return d;
}

// ---- inspection ----

template <typename Manager>
py::dict debug_turbid_field(Manager& scene, const py::dict& token_dict) {
    const auto lock = scene_lock(scene, SceneAccess::read);
    const TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const OwnedTurbidField& field = scene.turbid_fields.resolve(token, scene.turbid_domains, scene.turbid_states);
    const backend::TurbidFieldResidencyDiagnostics residency = field_residency(scene);
    return turbid_field_debug_dict(field, residency, field_debug_values(scene, field, token), token.field_id);
}

template <typename Manager>
py::dict debug_turbid_field_residency(Manager& scene) {
    const auto lock = scene_lock(scene, SceneAccess::read);
    return turbid_field_residency_dict(field_residency(scene));
}

// The six field functions of one backend: the lookup with named arguments, the
// others positional only.
template <typename Manager>
void bind_field_functions(py::module_& m, const char* suffix, const TurbidFieldTags& tags) {
    const std::string s(suffix);
    m.def(("_build_turbid_field" + s).c_str(),
          [tags](Manager& scene, const py::dict& state, const py::dict& channels, uint64_t budget) {
              return build_turbid_field(scene, state, channels, budget, tags);
          });
    m.def(
        ("_lookup_turbid_field" + s).c_str(),
        [tags](Manager& scene, const py::dict& token, const FloatArray& positions, const FloatArray& normals,
               const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
               const py::object& alias_ids) {
            return lookup_turbid_field(scene, token, positions, normals, kind, owner_ids, medium_ids, alias_ids, tags);
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def(("_debug_turbid_field" + s).c_str(), &debug_turbid_field<Manager>);
    m.def(("_debug_turbid_field_residency" + s).c_str(), &debug_turbid_field_residency<Manager>);
    m.def(("_build_turbid_thermal_source" + s).c_str(),
          [tags](Manager& scene, const py::dict& state, const FloatArray& wavelengths, const FloatArray& emissivity,
                 uint64_t budget) { return build_thermal_source(scene, state, wavelengths, emissivity, budget, tags); });
    m.def(("_build_turbid_sif_source" + s).c_str(),
          [tags](Manager& scene, const py::dict& state, const FloatArray& emission, const FloatArray& excitation,
                 const FloatArray& forward, const FloatArray& backward, uint64_t budget) {
              return build_sif_source(scene, state, emission, excitation, forward, backward, budget, tags);
          });
}

}  // namespace

void register_turbid_field_bindings(py::module_& m) {
    bind_field_functions<EmbreeSceneManager>(m, "_embree", kEmbreeFieldTags);
    bind_field_functions<SceneManager>(m, "_optix", kOptixFieldTags);
}

}  // namespace qaro::module
