/*
 * Checks that Turbid parts name scene instances that can stand for them, and throws
 * std::invalid_argument at the first that does not. One entry point goes through the parts of a
 * single domain; the other finds the domains behind the resident fields of one observation kind
 * and hands each to the first. A part passes an index check, a medium check and a bounds check in
 * that order, because the later ones index with what the earlier ones have confirmed. The scene is
 * only read.
 */
#include "embree/turbid_part_instances.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/scene_bounds.hpp"
#include "embree/media_traversal.hpp"

namespace qaro::embree {
namespace {

using backend::TurbidScenePart;

[[noreturn]] void refuse(const TurbidScenePart& part, const std::string& why) {
    throw std::invalid_argument("Turbid scene part " + std::to_string(part.part_id) + " of owner " +
                                std::to_string(part.owner_id) + " names backend instance " +
                                std::to_string(part.backend_instance_id) + ", " + why +
                                "; pass scene relations whose parts name the instance of their crown's medium");
}

// The box is taken from the untransformed vertices and then transformed, so for a rotated instance
// it can be larger than the placed mesh, and the test leans towards accepting.
backend::Bounds3 instance_bounds(const EmbreeSceneManager& scene, const EmbreeInstance& instance) {
    backend::Bounds3 world;
    backend::widen_by_transformed_box(world, backend::vertex_bounds(scene.meshes[instance.mesh_id].vertices),
                                      instance.transform);
    return world;
}

// The instance's box meets the part's box, or that of its periodic image (the
// part moved by its shift), allowing for rounding at a shared face.
bool meets_part(const backend::Bounds3& b, const TurbidScenePart& part) {
    const float lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
    const auto meets = [&](float shift_scale) {
        for (int a = 0; a < 3; ++a) {
            const float p0 = part.bounds_min[a] + shift_scale * part.shift[a];
            const float p1 = part.bounds_max[a] + shift_scale * part.shift[a];
            // The slack grows with the coordinates, as float rounding does. If the largest
            // magnitude is 100 it is 0.001: a gap of 0.0005 still meets, one of 0.002 does not.
            // The 1e-3 floor keeps it above zero at the origin.
            const float slack = 1e-5f * std::max({std::fabs(p0), std::fabs(p1), std::fabs(lo[a]), std::fabs(hi[a]),
                                                  p1 - p0, 1e-3f});
            // A gap on one axis is enough to separate two boxes.
            if (hi[a] + slack < p0 || p1 + slack < lo[a]) return false;
        }
        return true;
    };
    return meets(0.0f) || meets(1.0f);
}

void require_part_instance(const EmbreeSceneManager& scene, const TurbidScenePart& part) {
    const int32_t i = part.backend_instance_id;
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (i < 0 || static_cast<size_t>(i) >= scene.instances.size()) refuse(part, "which the scene does not hold");
    const EmbreeInstance& instance = scene.instances[static_cast<size_t>(i)];
    if (instance.mesh_id < 0 || static_cast<size_t>(instance.mesh_id) >= scene.meshes.size())
        refuse(part, "which the scene does not hold");
    if (material_medium(scene, scene.meshes[instance.mesh_id].material_id) < 0)
        refuse(part, "whose mesh's material carries no optical medium");
    if (!meets_part(instance_bounds(scene, instance), part))
        refuse(part, "whose optical medium lies outside the part's bounds");
}

}  // namespace

void require_domain_part_instances(const EmbreeSceneManager& scene, uint64_t domain_key) {
    // A domain without parts passes, as there is nothing to contradict.
    for (const TurbidScenePart& part : scene.turbid_domains.relations.parts)
        if (part.domain_key == domain_key) require_part_instance(scene, part);
}

void require_observation_part_instances(const EmbreeSceneManager& scene, backend::TurbidObservationSourceKind kind) {
    const backend::TurbidDomainStorage& domains = scene.turbid_domains;
    for (const auto& [id, field] : scene.turbid_fields.fields) {
        if (field.observation_kind != kind) continue;
        // A field of a domain no longer held is stale: the collision reports that.
        const auto key = domains.key_by_domain_id.find(field.token.domain_id);
        if (key != domains.key_by_domain_id.end()) require_domain_part_instances(scene, key->second);
    }
}

}  // namespace qaro::embree
