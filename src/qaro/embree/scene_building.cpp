// Meshes, instances and materials, and their Embree acceleration structures:
// one triangle scene per mesh, instanced by one top-level scene.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/mesh_checks.hpp"
#include "core/mesh_winding.hpp"
#include "core/scene_content.hpp"
#include "core/scene_instances.hpp"
#include "core/transform.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/periodic_images.hpp"
#include "embree/watertight_scene.hpp"

namespace qaro::embree {
namespace {

using backend::require_mesh_id;
using backend::require_placement;
using backend::vertex_bounds;

// Loads an instance's placement, stored as twelve floats, into slot 0, its only time step. Embree
// uses the new matrix only after the geometry is committed, so both callers commit right after
// this call, and the scene holding the geometry must be committed too.
void set_instance_transform(RTCGeometry g, const float* xform) {
    float m[16];
    to_column_major_4x4(xform, m);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
}

}  // namespace

// Builds and commits a scene holding one triangle geometry. The caller owns the returned reference
// and has to release it. The arrays are copied into buffers Embree allocates, so later changes to
// the mesh's vectors do not reach the scene until it is built again.
RTCScene build_mesh_scene(RTCDevice device, const EmbreeMesh& mesh, RTCSceneFlags flags) {
    RTCScene s = rtcNewScene(device);
    rtcSetSceneFlags(s, flags);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    void* vb = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertices.size());
    std::memcpy(vb, mesh.vertices.data(), mesh.vertices.size() * sizeof(float3));
    void* ib = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.triangles.size());
    std::memcpy(ib, mesh.triangles.data(), mesh.triangles.size() * sizeof(int3));
    rtcCommitGeometry(g);
    rtcAttachGeometry(s, g);
    // Attaching gave the scene its own reference, so dropping the local one leaves the geometry
    // alive exactly as long as the scene.
    rtcReleaseGeometry(g);
    rtcCommitScene(s);
    return s;
}

// Validation runs before the push, so a refused mesh leaves the list unchanged. The returned id is
// the index in `meshes`. Rays cannot meet the mesh until an instance refers to it and build() has
// run.
int EmbreeSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                 const std::vector<int3>& triangles, int material_id) {
    backend::validate_mesh(vertices, normals, triangles);
    meshes.push_back(EmbreeMesh{vertices, normals, triangles, material_id, backend::mesh_winding(vertices, triangles)});
    note_medium_boundaries();
    return static_cast<int>(meshes.size() - 1);
}

int EmbreeSceneManager::add_instance(int mesh_id, const float* xform) {
    require_mesh_id(mesh_id, meshes.size());
    if (xform == nullptr) throw std::invalid_argument("instance transform must not be null");
    // The placement check takes the mesh's object-space box together with the transform, and it
    // comes before the append so that a refused placement adds no instance.
    require_placement(vertex_bounds(meshes[mesh_id].vertices), xform, "xform");
    backend::append_scene_instances(instances, mesh_id, xform, 1);
    return static_cast<int>(instances.size() - 1);
}

int EmbreeSceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    require_mesh_id(mesh_id, meshes.size());
    return add_instance(mesh_id, backend::instance_position_transform(x, y, z, scale).data());
}

// Adds a batch as a whole or not at all: every transform is checked before the first is appended.
// Transform i starts at float 12 * i. The result is the index of the first new instance, so with 5
// instances present a batch of 3 returns 5 and fills 5, 6 and 7. An empty batch returns the
// current count without looking at the mesh id or the pointer.
int EmbreeSceneManager::add_instances_xform(int mesh_id, const float* xforms, size_t n) {
    const int first = static_cast<int>(instances.size());
    if (n == 0) return first;
    require_mesh_id(mesh_id, meshes.size());
    if (xforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    const backend::Bounds3 box = vertex_bounds(meshes[mesh_id].vertices);
    for (size_t i = 0; i < n; ++i) require_placement(box, xforms + 12 * i, "xforms");
    backend::append_scene_instances(instances, mesh_id, xforms, n);
    return first;
}

int EmbreeSceneManager::add_material(MaterialType type, int spectral_offset) {
    return backend::append_material(materials, type, spectral_offset);
}

// The box comes second because compute_aabb_ reads image_owners, which build_scene clears and
// refills. The revision rises only once both steps succeed, so a build that throws leaves it as it
// was.
void EmbreeSceneManager::build() {
    build_scene();
    compute_aabb_();
    ++geometry_build_revision_;
}

void EmbreeSceneManager::build_scene() {
    // Cleared first so that an exception midway leaves the scene marked as unbuilt, which makes
    // trace_closest and refit_ias refuse it.
    built = false;
    release_embree_scenes();
    scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, kFilterSceneFlag);
    instance_info.clear();
    image_owners.clear();
    mesh_scenes.resize(meshes.size(), nullptr);
    for (size_t m = 0; m < meshes.size(); ++m) mesh_scenes[m] = build_mesh_scene(device, meshes[m], kFilterSceneFlag);
    // Scene-wide index of the next instance's first triangle. Instances of meshes with 10, 4 and
    // 10 triangles start at 0, 10 and 14, the same numbering instance_primitive_offsets gives.
    // Instances that share a mesh still get separate ranges.
    int32_t running = 0;
    for (EmbreeInstance& inst : instances) {
        const EmbreeMesh& mesh = meshes[inst.mesh_id];
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(g, mesh_scenes[inst.mesh_id]);
        set_instance_transform(g, inst.transform);
        rtcCommitGeometry(g);
        // Kept so that update_instance_transform can find this geometry again without a rebuild.
        inst.geometry_id = rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        // The record borrows pointers into the mesh's arrays, which must therefore keep their
        // storage while the record is in use. Null normals mark a mesh that has none.
        instance_info.push_back(InstanceInfo{mesh.material_id, running, normal_matrix(inst.transform),
                                             mesh.triangles.data(), mesh.normals.empty() ? nullptr : mesh.normals.data()});
        running += static_cast<int32_t>(mesh.triangles.size());
    }
    // Images go in after the instances they repeat and before the commit, which makes both visible
    // to rays at once.
    place_periodic_images(*this);
    rtcCommitScene(scene);
    built = true;
}

// Conservative world box: the eight corners of each mesh's object box, transformed.
void EmbreeSceneManager::compute_aabb_() {
    // Without instances the loop below would leave its inverted start values of 1e30 and -1e30 in
    // the box.
    if (instances.empty()) {
        max_height_ = min_height_ = min_x = max_x = min_y = max_y = 0.0f;
        return;
    }
    float3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    for (const EmbreeInstance& inst : instances) {
        const EmbreeMesh& mesh = meshes.at(inst.mesh_id);
        float3 olo = mesh.vertices[0], ohi = mesh.vertices[0];
        for (const float3& v : mesh.vertices) {
            olo = {std::min(olo.x, v.x), std::min(olo.y, v.y), std::min(olo.z, v.z)};
            ohi = {std::max(ohi.x, v.x), std::max(ohi.y, v.y), std::max(ohi.z, v.z)};
        }
        // Bits 0, 1 and 2 of c choose the high side in x, y and z: c = 5 takes high x, low y, high
        // z. All eight corners are needed because a rotation can make any of them the extreme one.
        for (int c = 0; c < 8; ++c) {
            const float3 corner{(c & 1) ? ohi.x : olo.x, (c & 2) ? ohi.y : olo.y, (c & 4) ? ohi.z : olo.z};
            const float3 w = transform_point(inst.transform, corner);
            lo = {std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)};
            hi = {std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)};
        }
    }
    // Periodic images reach into the column from across the walls.
    if (!image_owners.empty()) lo = {std::min(lo.x, 0.0f), std::min(lo.y, 0.0f), lo.z};
    if (!image_owners.empty()) hi = {std::max(hi.x, scene_x_size), std::max(hi.y, scene_y_size), hi.z};
    min_x = lo.x, min_y = lo.y, min_height_ = lo.z;
    max_x = hi.x, max_y = hi.y, max_height_ = hi.z;
}

// Completes a series of update_instance_transform calls: these commit single geometries, while the
// top-level commit, the images and the world box are brought up to date here, once for the whole
// series.
void EmbreeSceneManager::refit_ias() {
    if (!built) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    if (scene != nullptr) {
        built = false;  // until the images are placed (the plan may be refused)
        place_periodic_images(*this);
        rtcCommitScene(scene);
        built = true;
    }
    compute_aabb_();
    ++geometry_build_revision_;
}

// Moves one instance without rebuilding. The world box and top-level structure stay at the old
// placement until refit_ias runs.
void EmbreeSceneManager::update_instance_transform(int id, const float* xform) {
    if (id < 0 || static_cast<size_t>(id) >= instances.size())
        throw std::runtime_error("update_instance_transform: id out of range");
    EmbreeInstance& inst = instances[id];
    require_placement(vertex_bounds(meshes[inst.mesh_id].vertices), xform, "xform");
    std::copy(xform, xform + 12, inst.transform);
    // An instance added since the last build has no record yet; build_scene will create it from
    // the stored transform.
    if (static_cast<size_t>(id) < instance_info.size()) instance_info[id].normal_matrix = normal_matrix(inst.transform);
    if (!built || inst.geometry_id == kNoGeometryId || scene == nullptr) return;
    RTCGeometry g = rtcGetGeometry(scene, inst.geometry_id);
    if (g == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    set_instance_transform(g, inst.transform);
    rtcCommitGeometry(g);
}

}  // namespace qaro::embree
