/*
 * Keeps the Embree instances that repeat a periodic scene around its tile in step with the scene.
 * A new plan is made first, then the old images are detached and the new ones attached under ids
 * that follow the real instances. The image_owners list records which instance each image copies.
 */
#include "embree/periodic_images.hpp"

#include <algorithm>
#include <vector>

#include "core/periodic_images.hpp"
#include "core/scene_bounds.hpp"
#include "core/transform.hpp"
#include "core/walks/tile_walk.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

void attach_image(EmbreeSceneManager& scene, const backend::PeriodicImage& image, unsigned id) {
    const EmbreeInstance& inst = scene.instances[static_cast<size_t>(image.instance)];
    float moved[12], m[16];
    backend::translated_transform(inst.transform, image.dx, image.dy, moved);
    to_column_major_4x4(moved, m);
    RTCGeometry g = rtcNewGeometry(scene.device, RTC_GEOMETRY_TYPE_INSTANCE);
    // The image refers to the mesh scene already built for its instance, so no triangles are
    // duplicated.
    rtcSetGeometryInstancedScene(g, scene.mesh_scenes[static_cast<size_t>(inst.mesh_id)]);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
    rtcCommitGeometry(g);
    rtcAttachGeometryByID(scene.scene, g, id);
    // The scene holds its own reference after attaching, so dropping this one leaves the scene to
    // free the geometry on detach.
    rtcReleaseGeometry(g);
}

}  // namespace

void place_periodic_images(EmbreeSceneManager& scene) {
    if (scene.scene == nullptr) return;
    // Planned first: a refused plan leaves the images as they were.
    std::vector<backend::PeriodicImage> plan;
    if (scene_repeats(scene))
        plan = backend::plan_periodic_images(
            backend::instance_world_boxes(scene.instances, scene.meshes, scene.instance_info.size()),
            scene.turbid_domains.relations.parts, scene.scene_x_size, scene.scene_y_size);
    // Images take the ids after the real instances. With 10 instances and 3 images they are 10, 11
    // and 12.
    const unsigned base = static_cast<unsigned>(scene.instance_info.size());
    // The old image_owners size tells how many ids to detach, so the list is cleared afterwards.
    for (size_t k = 0; k < scene.image_owners.size(); ++k) rtcDetachGeometry(scene.scene, base + static_cast<unsigned>(k));
    scene.image_owners.clear();
    for (const backend::PeriodicImage& image : plan) {
        attach_image(scene, image, base + static_cast<unsigned>(scene.image_owners.size()));
        scene.image_owners.push_back(image.instance);
    }
}

// The CPU scene's forms of the tile walks (core/walks/tile_walk.hpp).

}  // namespace qaro::embree
