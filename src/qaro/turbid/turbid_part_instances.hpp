#pragma once
// The scene relations bind each Turbid crown part to the backend instance whose
// leaves the camera path meets there. Relations that a batch build synthesizes
// number their parts 0, 1, 2, ..., whatever the scene's instances are, so with
// the ground added first they name the ground. A part must name an instance
// whose mesh carries an optical medium and lies where the part is; else the
// crown would render without its emission, so these checks raise instead.
// Written for any scene manager that keeps its meshes, instances and material
// media on the host (the CPU and Vulkan scenes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scene_bounds.hpp"
#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_relations.hpp"

namespace qaro::backend {

// What the check needs of the instance a part names.
struct PartInstance {
    bool held = false;        // the scene holds the instance and its mesh
    bool has_medium = false;  // the mesh's material carries an optical medium
    Bounds3 world;            // the instance's world box
};

// std::invalid_argument naming the part when its instance cannot carry its medium.
void require_part_instance(const TurbidScenePart& part, const PartInstance& instance);

template <typename Scene>
PartInstance part_instance_of(const Scene& scene, int32_t id) {
    PartInstance out;
    if (id < 0 || static_cast<size_t>(id) >= scene.instances.size()) return out;
    const auto& instance = scene.instances[static_cast<size_t>(id)];
    if (instance.mesh_id < 0 || static_cast<size_t>(instance.mesh_id) >= scene.meshes.size()) return out;
    const auto& mesh = scene.meshes[static_cast<size_t>(instance.mesh_id)];
    const std::vector<int32_t>& media = scene.material_medium_ids();
    out.held = true;
    out.has_medium = mesh.material_id >= 0 && static_cast<size_t>(mesh.material_id) < media.size() &&
                     media[static_cast<size_t>(mesh.material_id)] >= 0;
    widen_by_transformed_box(out.world, vertex_bounds(mesh.vertices), instance.transform);
    return out;
}

// Every part of the domain with `domain_key`.
template <typename Scene>
void require_domain_part_instances(const Scene& scene, uint64_t domain_key) {
    for (const TurbidScenePart& part : scene.turbid_domains.relations.parts)
        if (part.domain_key == domain_key) require_part_instance(part, part_instance_of(scene, part.backend_instance_id));
}

// Every part of a domain whose resident field is an observation source of `kind`
// (what a camera run in that emission mode looks up by instance).
template <typename Scene>
void require_observation_part_instances(const Scene& scene, TurbidObservationSourceKind kind) {
    for (const auto& [id, field] : scene.turbid_fields.fields) {
        if (field.observation_kind != kind) continue;
        // A field of a domain no longer held is stale: the run reports that.
        const auto key = scene.turbid_domains.key_by_domain_id.find(field.token.domain_id);
        if (key != scene.turbid_domains.key_by_domain_id.end()) require_domain_part_instances(scene, key->second);
    }
}

}  // namespace qaro::backend
