// The Python face of Turbid fields: the CPU operations of the field bodies and
// the field functions of every backend, in registration order.
#include <pybind11/pybind11.h>

#include <utility>

#include "embree/embree_scene_manager.hpp"
#include "embree/turbid_field_commit.hpp"
#include "module/registration.hpp"
#include "module/turbid_field_bindings.hpp"
#include "module/turbid_field_bodies.hpp"

namespace qaro::module {

using embree::EmbreeSceneManager;

void commit_turbid_field_copy(EmbreeSceneManager& scene, backend::TurbidFieldStorage&& staged) {
    embree::commit_embree_turbid_fields(scene, std::move(staged));
}

backend::TurbidFieldResidencyDiagnostics turbid_field_residency_of(EmbreeSceneManager& scene) {
    return embree::embree_turbid_field_residency(scene);
}

// The CPU field keeps its integrated source and spectra on the host record.
TurbidFieldDebugValues turbid_field_debug_values_of(EmbreeSceneManager&, const backend::OwnedTurbidField& field,
                                                    const backend::TurbidFieldToken&) {
    TurbidFieldDebugValues values;
    values.integrated_source = field.integrated_source;
    if (field.observation_kind != backend::TurbidObservationSourceKind::none) {
        values.spectral_front = field.spectral_source_front;
        values.spectral_back = field.spectral_source_back;
    }
    return values;
}

// The CPU scene resolves the token at the first query and looks up on the host;
// its tables cannot change while the call holds the scene for reading.
template <>
class TurbidFieldQueries<EmbreeSceneManager> {
public:
    TurbidFieldQueries(EmbreeSceneManager& scene, const backend::TurbidFieldToken& token)
        : scene_(scene), token_(token) {}

    backend::TurbidFieldLookupResult lookup(const float* position, const float* normal,
                                            backend::TurbidFieldSourceKind kind,
                                            const backend::TurbidFieldOwnerSelector* selector) {
        if (field_ == nullptr)
            field_ = &scene_.turbid_fields.resolve(token_, scene_.turbid_domains, scene_.turbid_states);
        return backend::lookup_in_turbid_field(*field_, scene_.turbid_domains, position, normal, kind, selector);
    }

private:
    EmbreeSceneManager& scene_;
    backend::TurbidFieldToken token_;
    const backend::OwnedTurbidField* field_ = nullptr;
};

namespace {

constexpr TurbidFieldTags kEmbreeFieldTags{"embree", "embree.cpp.turbid_field", "embree.cpp.turbid_thermal_source",
                                           "embree.cpp.turbid_sif_source", "embree.cpp.turbid_field_lookup"};

}  // namespace

void register_turbid_field_bindings(py::module_& m) {
    bind_turbid_field_functions_of<EmbreeSceneManager>(m, "_embree", kEmbreeFieldTags);
    bind_optix_turbid_field_functions(m);
    bind_vulkan_turbid_field_functions(m);
}

}  // namespace qaro::module
