#pragma once
// The bodies of the Turbid field functions, written once over the backend's
// scene manager: build a field, a thermal or a SIF source field from a resident
// state (on a copy of the scene's field table, committed whole), look fields up
// at points, and inspect one field or the scene's field residency. What differs
// per backend are the commit, the residency record, the debug values and the
// lookups (below); the texts come from the backend's tags.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "module/turbid_domain_bodies.hpp"
#include "module/turbid_field_codec.hpp"
#include "module/turbid_field_dicts.hpp"
#include "module/turbid_state_codec.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_spectra.hpp"
#include "turbid/turbid_part_instances.hpp"

namespace qaro::module {

namespace py = pybind11;

using TurbidFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The texts one backend's field functions report.
struct TurbidFieldTags {
    const char* backend;
    const char* field_executor;
    const char* thermal_executor;
    const char* sif_executor;
    const char* lookup_executor;
    bool device_topology = false;  // the backend's commit builds the tree on its device
};

// The backend operations of the bodies below. A GPU scene manager keeps its
// fields in device memory and does each itself; the CPU's are overloads and a
// specialization (turbid_field_bindings.cpp), chosen over these templates.
void commit_turbid_field_copy(embree::EmbreeSceneManager& scene, backend::TurbidFieldStorage&& staged);
backend::TurbidFieldResidencyDiagnostics turbid_field_residency_of(embree::EmbreeSceneManager& scene);
TurbidFieldDebugValues turbid_field_debug_values_of(embree::EmbreeSceneManager& scene,
                                                    const backend::OwnedTurbidField& field,
                                                    const backend::TurbidFieldToken& token);
// A camera run finds a source field by the instance its relation parts name, so
// a source build checks that they name the crowns.
template <typename Manager>
void require_source_part_instances(const Manager& scene, const backend::TurbidFieldToken& token) {
    backend::require_domain_part_instances(scene, scene.turbid_domains.resident(token.domain_id).domain_key());
}

template <typename Manager>
void commit_turbid_field_copy(Manager& scene, backend::TurbidFieldStorage&& staged) {
    scene.commit_turbid_fields(std::move(staged));
}

template <typename Manager>
backend::TurbidFieldResidencyDiagnostics turbid_field_residency_of(Manager& scene) {
    return scene.turbid_field_residency_diagnostics();
}

// The integrated source and the spectra, read back from the field's device buffers.
template <typename Manager>
TurbidFieldDebugValues turbid_field_debug_values_of(Manager& scene, const backend::OwnedTurbidField& field,
                                                    const backend::TurbidFieldToken& token) {
    TurbidFieldDebugValues values;
    values.integrated_source = scene.turbid_field_integrated_source(token);
    if (field.observation_kind != backend::TurbidObservationSourceKind::none) {
        backend::TurbidFieldSpectraDiagnostic spectra = scene.diagnostic_turbid_field_spectra(token);
        values.spectral_front = std::move(spectra.front);
        values.spectral_back = std::move(spectra.back);
    }
    return values;
}

// The lookups of one call, one query at a time: on a GPU scene each query
// resolves the token and looks up on the device. The scene counts each device
// lookup; a call that fails part-way counts none of them.
template <typename Manager>
class TurbidFieldQueries {
public:
    TurbidFieldQueries(Manager& scene, const backend::TurbidFieldToken& token)
        : scene_(scene), token_(token), lookups_before_(scene.turbid_field_counters.device_lookup_count),
          exceptions_before_(std::uncaught_exceptions()) {}
    ~TurbidFieldQueries() {
        if (std::uncaught_exceptions() > exceptions_before_)
            scene_.turbid_field_counters.device_lookup_count = lookups_before_;
    }
    TurbidFieldQueries(const TurbidFieldQueries&) = delete;
    TurbidFieldQueries& operator=(const TurbidFieldQueries&) = delete;

    backend::TurbidFieldLookupResult lookup(const float* position, const float* normal,
                                            backend::TurbidFieldSourceKind kind,
                                            const backend::TurbidFieldOwnerSelector* selector) {
        return scene_.lookup_turbid_field(token_, position, normal, kind, selector);
    }

private:
    Manager& scene_;
    backend::TurbidFieldToken token_;
    uint64_t lookups_before_;
    int exceptions_before_;
};

// The CPU's lookups read the host field (turbid_field_bindings.cpp).
template <>
class TurbidFieldQueries<embree::EmbreeSceneManager>;

// A wavelength axis (positive, strictly increasing) or, with `unit_interval`, an
// emissivity list (each value in (0, 1]).
void validate_turbid_spectral_axis(const TurbidFloatArray& values, const char* item, bool unit_interval = false);
void validate_turbid_sif_matrices(const TurbidFloatArray& forward, const TurbidFloatArray& backward,
                                  py::ssize_t emission, py::ssize_t excitation);

// The spectral inputs of a thermal and of a SIF source, read and checked.
backend::TurbidSpectralInputs thermal_source_inputs(const TurbidFloatArray& wavelengths,
                                                    const TurbidFloatArray& emissivity);
backend::TurbidSpectralInputs sif_source_inputs(const TurbidFloatArray& emission, const TurbidFloatArray& excitation,
                                                const TurbidFloatArray& forward, const TurbidFloatArray& backward);

// The channels of a source field: `source` as source, `other` as both light channels.
backend::TurbidFieldChannels fixed_turbid_field_channels(backend::TurbidStateField source,
                                                         backend::TurbidStateField other);

// The built field of `token` in the staged table, its spectral inputs set.
backend::OwnedTurbidField& turbid_field_with_inputs(backend::TurbidFieldStorage& staged,
                                                    const backend::TurbidFieldToken& token,
                                                    backend::TurbidSpectralInputs&& inputs);

// The SIF spectra of a field from a host state whose radiation bands match `bands`.
void build_host_sif_spectra(backend::OwnedTurbidField& field, const backend::TurbidDomainStorage::Resident& domain,
                            const backend::OwnedTurbidState& held, uint64_t bands);

py::dict turbid_source_dict(const backend::TurbidFieldToken& token, const char* backend, const char* executor,
                            const char* workflow, const py::dict& state_dict);
py::array_t<float> copy_of_turbid_array(const TurbidFloatArray& a);

// Positions and normals of a lookup: matching [N,3] finite arrays, normals non-zero.
void validate_turbid_field_queries(const TurbidFloatArray& positions, const TurbidFloatArray& normals);

// The owner selector of each of `n` queries from the three id arrays (any
// numeric arrays; a negative id wraps to the all-ones "none"), or none at all
// when the three are None.
std::vector<backend::TurbidFieldOwnerSelector> turbid_field_selectors(const py::object& owner_ids,
                                                                      const py::object& medium_ids,
                                                                      const py::object& alias_ids, py::ssize_t n);

// The lookup result: the values and depths of each query with the token and tags.
struct TurbidFieldLookupColumns {
    py::array_t<float> values;
    py::array_t<uint32_t> matched;
    py::array_t<uint32_t> fallback;
};
py::dict turbid_field_lookup_dict(const py::dict& token_dict, const TurbidFieldLookupColumns& columns,
                                  const TurbidFieldTags& tags);

// The shared transaction of every field build: stage a copy of the table, build
// the domain's field in it, let `finish` complete the field, package, checkpoint
// and commit. The scene is untouched unless the commit returns.
template <typename Manager, typename Finish>
py::dict turbid_field_transaction(Manager& scene, const turbid::TurbidStateToken& state,
                                  const backend::TurbidFieldChannels& channels, uint64_t budget,
                                  const backend::TurbidSpectralInputs& spectral, const char* checkpoint,
                                  bool device_topology, Finish&& finish) {
    backend::TurbidFieldStorage staged = scene.turbid_fields;
    const backend::TurbidFieldToken token =
        staged.build(scene.turbid_domains, scene.turbid_states, state, channels, budget, device_topology, spectral);
    py::dict result = finish(staged, token);
    scene.fail_turbid_commit_if(checkpoint);
    commit_turbid_field_copy(scene, std::move(staged));
    return result;
}

// Sets the spectral inputs of the built field and fills its spectra from a host
// state with `build_spectra`; a device-resident state leaves them to the device.
template <typename Manager, typename BuildSpectra>
void attach_turbid_spectral_source(const Manager& scene, backend::TurbidFieldStorage& staged,
                                   const backend::TurbidFieldToken& token, const backend::TurbidSpectralInputs& inputs,
                                   BuildSpectra&& build_spectra) {
    backend::OwnedTurbidField& field = turbid_field_with_inputs(staged, token, backend::TurbidSpectralInputs(inputs));
    require_source_part_instances(scene, token);
    const backend::OwnedTurbidState& held = scene.turbid_states.resolve(token.state_token, scene.turbid_domains);
    if (held.device_resident != 0) {
        field.device_spectral_source_required = true;
        return;
    }
    build_spectra(field, scene.turbid_domains.resident(token.domain_id), held);
}

template <typename Manager>
py::dict build_turbid_field_body(Manager& scene, const py::dict& state_dict, const py::dict& channel_dict,
                                 uint64_t budget, const TurbidFieldTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    const backend::TurbidFieldChannels channels = parse_turbid_field_channels(channel_dict);
    return turbid_field_transaction(scene, state, channels, budget, backend::TurbidSpectralInputs{},
                                    "field_packaging", tags.device_topology,
                                    [&tags](backend::TurbidFieldStorage&, const backend::TurbidFieldToken& token) {
                                        return turbid_field_assembly_dict(token, tags.backend, tags.field_executor);
                                    });
}

template <typename Manager>
py::dict build_turbid_thermal_source_body(Manager& scene, const py::dict& state_dict,
                                          const TurbidFloatArray& wavelengths, const TurbidFloatArray& emissivity,
                                          uint64_t budget, const TurbidFieldTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    if (state.stage != 2 && state.stage != 3)
        throw py::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    const backend::TurbidSpectralInputs inputs = thermal_source_inputs(wavelengths, emissivity);
    const backend::TurbidFieldChannels channels =
        fixed_turbid_field_channels(backend::TurbidStateField::temperature, backend::TurbidStateField::temperature);
    return turbid_field_transaction(
        scene, state, channels, budget, inputs, "thermal_source_packaging", tags.device_topology,
        [&](backend::TurbidFieldStorage& staged, const backend::TurbidFieldToken& token) {
            attach_turbid_spectral_source(scene, staged, token, inputs, backend::build_turbid_thermal_spectral_field);
            py::dict d =
                turbid_source_dict(token, tags.backend, tags.thermal_executor, "turbid_thermal_source", state_dict);
            d["wavelengths"] = copy_of_turbid_array(wavelengths);
            d["emissivity"] = copy_of_turbid_array(emissivity);
            return d;
        });
}

template <typename Manager>
py::dict build_turbid_sif_source_body(Manager& scene, const py::dict& state_dict, const TurbidFloatArray& emission,
                                      const TurbidFloatArray& excitation, const TurbidFloatArray& forward,
                                      const TurbidFloatArray& backward, uint64_t budget, const TurbidFieldTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    const turbid::TurbidStateToken state = turbid_state_token_from_dict(state_dict);
    if (state.stage != 2) throw py::value_error("Turbid SIF source requires a static physiology state token");
    const backend::TurbidSpectralInputs inputs = sif_source_inputs(emission, excitation, forward, backward);
    const backend::TurbidFieldChannels channels =
        fixed_turbid_field_channels(backend::TurbidStateField::phi_f, backend::TurbidStateField::apar);
    return turbid_field_transaction(
        scene, state, channels, budget, inputs, "sif_source_packaging", tags.device_topology,
        [&](backend::TurbidFieldStorage& staged, const backend::TurbidFieldToken& token) {
            const uint64_t bands = static_cast<uint64_t>(excitation.size());
            attach_turbid_spectral_source(scene, staged, token, inputs,
                                          [bands](backend::OwnedTurbidField& field,
                                                  const backend::TurbidDomainStorage::Resident& domain,
                                                  const backend::OwnedTurbidState& held) {
                                              build_host_sif_spectra(field, domain, held, bands);
                                          });
            py::dict d = turbid_source_dict(token, tags.backend, tags.sif_executor, "turbid_sif_source", state_dict);
            d["emission_wavelengths"] = copy_of_turbid_array(emission);
            d["excitation_wavelengths"] = copy_of_turbid_array(excitation);
            return d;
        });
}

template <typename Manager>
py::dict lookup_turbid_field_body(Manager& scene, const py::dict& token_dict, const TurbidFloatArray& positions,
                                  const TurbidFloatArray& normals, const std::string& kind_name,
                                  const py::object& owner_ids, const py::object& medium_ids,
                                  const py::object& alias_ids, const TurbidFieldTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    validate_turbid_field_queries(positions, normals);
    const backend::TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::TurbidFieldSourceKind kind = backend::parse_turbid_field_source_kind(kind_name);
    const py::ssize_t n = positions.shape(0);
    const std::vector<backend::TurbidFieldOwnerSelector> selectors =
        turbid_field_selectors(owner_ids, medium_ids, alias_ids, n);
    TurbidFieldLookupColumns columns{py::array_t<float>(n), py::array_t<uint32_t>(n), py::array_t<uint32_t>(n)};
    TurbidFieldQueries<Manager> lookups(scene, token);
    for (py::ssize_t i = 0; i < n; ++i) {
        const backend::TurbidFieldOwnerSelector* selector =
            selectors.empty() ? nullptr : &selectors[static_cast<size_t>(i)];
        const backend::TurbidFieldLookupResult r =
            lookups.lookup(positions.data(i, 0), normals.data(i, 0), kind, selector);
        columns.values.mutable_at(i) = r.value;
        columns.matched.mutable_at(i) = r.matched_depth;
        columns.fallback.mutable_at(i) = r.fallback_depth;
    }
    return turbid_field_lookup_dict(token_dict, columns, tags);
}

template <typename Manager>
py::dict debug_turbid_field_body(Manager& scene, const py::dict& token_dict) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    const backend::TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::OwnedTurbidField& field =
        scene.turbid_fields.resolve(token, scene.turbid_domains, scene.turbid_states);
    const backend::TurbidFieldResidencyDiagnostics residency = turbid_field_residency_of(scene);
    return turbid_field_debug_dict(field, residency, turbid_field_debug_values_of(scene, field, token),
                                   token.field_id);
}

template <typename Manager>
py::dict debug_turbid_field_residency_body(Manager& scene) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_field_residency_dict(turbid_field_residency_of(scene));
}

// The six field functions of one backend, in registration order: the lookup
// with named arguments, the others positional only.
template <typename Manager>
void bind_turbid_field_functions_of(py::module_& m, const std::string& suffix, const TurbidFieldTags& tags) {
    m.def(("_build_turbid_field" + suffix).c_str(),
          [tags](Manager& scene, const py::dict& state, const py::dict& channels, uint64_t budget) {
              return build_turbid_field_body(scene, state, channels, budget, tags);
          });
    m.def(
        ("_lookup_turbid_field" + suffix).c_str(),
        [tags](Manager& scene, const py::dict& token, const TurbidFloatArray& positions,
               const TurbidFloatArray& normals, const std::string& kind, const py::object& owner_ids,
               const py::object& medium_ids, const py::object& alias_ids) {
            return lookup_turbid_field_body(scene, token, positions, normals, kind, owner_ids, medium_ids, alias_ids,
                                            tags);
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def(("_debug_turbid_field" + suffix).c_str(), &debug_turbid_field_body<Manager>);
    m.def(("_debug_turbid_field_residency" + suffix).c_str(), &debug_turbid_field_residency_body<Manager>);
    m.def(("_build_turbid_thermal_source" + suffix).c_str(),
          [tags](Manager& scene, const py::dict& state, const TurbidFloatArray& wavelengths,
                 const TurbidFloatArray& emissivity, uint64_t budget) {
              return build_turbid_thermal_source_body(scene, state, wavelengths, emissivity, budget, tags);
          });
    m.def(("_build_turbid_sif_source" + suffix).c_str(),
          [tags](Manager& scene, const py::dict& state, const TurbidFloatArray& emission,
                 const TurbidFloatArray& excitation, const TurbidFloatArray& forward, const TurbidFloatArray& backward,
                 uint64_t budget) {
              return build_turbid_sif_source_body(scene, state, emission, excitation, forward, backward, budget, tags);
          });
}

}  // namespace qaro::module
