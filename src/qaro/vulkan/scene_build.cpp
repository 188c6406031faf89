// Meshes and instances of the Vulkan scene and their acceleration structures.
// `built` is cleared before any structure is destroyed and set only when a
// build or top-level refit has completed, so runs never bind destroyed or
// half-built structures.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/transform.hpp"
#include "core/mesh_checks.hpp"
#include "core/scene_bounds.hpp"
#include "core/scene_instances.hpp"
#include "vulkan/periodic_images.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

// Turns host meshes and 3 by 4 row-major placements into ray-tracing structures: a bottom level
// per mesh, and one top level over the instances followed by their periodic images. The add and
// update methods change host lists and leave device work to build() or refit_ias(). build()
// remakes both levels, while refit_ias() keeps the bottom levels and remakes the top one. Both
// then recompute the bounds, which depend on the image count found while the top level was
// assembled.
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

}  // namespace

// Keeps a reference to the context, which must therefore outlive the scene. No device object is
// made here; the trace pipeline waits for the first build.
VulkanSceneManager::VulkanSceneManager(VulkanContext& ctx, std::string shader)
    : context(ctx), trace_shader(std::move(shader)) {}

int VulkanSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                 const std::vector<int3>& triangles, int material_id) {
    // Validation comes before the push, so a mesh that throws here leaves no entry and uses up no
    // id.
    backend::validate_mesh(vertices, normals, triangles);
    Mesh mesh;
    mesh.vertices = vertices;
    mesh.normals = normals;
    mesh.triangles = triangles;
    mesh.material_id = material_id;
    meshes.push_back(std::move(mesh));
    built = false;
    // The id is the position in `meshes`. The mesh has no bottom level until build(), so
    // refit_ias() refuses a scene in which an instance already uses it.
    return static_cast<int>(meshes.size() - 1);
}

void VulkanSceneManager::append_instances(int mesh_id, const float* transforms, size_t count) {
    backend::append_scene_instances(instances, mesh_id, transforms, count);
    built = false;
}

int VulkanSceneManager::add_instance(int mesh_id, const float* transform) {
    // The id is checked first because the bounds lookup below indexes `meshes` without a range
    // check.
    backend::require_mesh_id(mesh_id, meshes.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    backend::require_placement(backend::vertex_bounds(meshes[mesh_id].vertices), transform, "transform");
    append_instances(mesh_id, transform, 1);
    return static_cast<int>(instances.size() - 1);
}

int VulkanSceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    backend::require_mesh_id(mesh_id, meshes.size());
    // The temporary holding the matrix lives until the full expression ends, so the pointer stays
    // valid throughout the inner call.
    return add_instance(mesh_id, backend::instance_position_transform(x, y, z, scale).data());
}

int VulkanSceneManager::add_instances_xform(int mesh_id, const float* transforms, size_t count) {
    const int first = static_cast<int>(instances.size());
    // An empty batch returns the id the next instance would get, without looking at the mesh id or
    // the pointer, and leaves `built` as it was.
    if (count == 0) return first;
    backend::require_mesh_id(mesh_id, meshes.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    const backend::Bounds3 box = backend::vertex_bounds(meshes[mesh_id].vertices);
    // Every placement is checked before one is appended, so a bad matrix late in the batch adds
    // nothing. Matrices are packed 12 floats apart: number 2 starts at float 24.
    for (size_t k = 0; k < count; ++k) backend::require_placement(box, transforms + 12 * k, "transforms");
    append_instances(mesh_id, transforms, count);
    return first;
}

void VulkanSceneManager::update_instance_transform(int instance_id, const float* transform) {
    if (instance_id < 0 || static_cast<size_t>(instance_id) >= instances.size())
        throw std::out_of_range("Vulkan instance id is outside the scene");
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    backend::require_placement(backend::vertex_bounds(meshes[instances[instance_id].mesh_id].vertices), transform,
                               "transform");
    // The device still holds the old placement after this copy; refit_ias() is enough to bring it
    // up to date, as the mesh itself has not changed.
    std::copy(transform, transform + 12, instances[instance_id].transform);
    built = false;
}

void VulkanSceneManager::build() {
    if (meshes.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    // Checked before anything is destroyed. Without instances the count is that of the meshes,
    // since one instance per mesh is about to be added.
    require_instance_count(instances.empty() ? meshes.size() : instances.size());
    built = false;
    destroy_acceleration_structures();
    // These default instances stay in the list. After two meshes are built this way, a third mesh
    // added later gets no instance of its own at the next build, because the list is no longer
    // empty.
    if (instances.empty())
        for (size_t m = 0; m < meshes.size(); ++m) append_instances(static_cast<int>(m), kIdentity, 1);
    // Bottom levels come first: the top-level records store their device addresses.
    for (Mesh& mesh : meshes) build_mesh_structure(mesh);
    build_instance_structure();
    compute_bounds();
    if (!has_trace_pipeline()) create_trace_pipeline();
    ++geometry_build_revision;
    built = true;
}

void VulkanSceneManager::build_mesh_structure(Mesh& mesh) {
    // Three 4-byte values per vertex or triangle, tightly packed: 4 vertices take 48 bytes and 2
    // triangles 24. The uploads rely on float3 and int3 having exactly this layout.
    const uint64_t vertex_bytes = 12 * mesh.vertices.size(), index_bytes = 12 * mesh.triangles.size();
    mesh.vertex_buffer = std::make_unique<Buffer>(context, vertex_bytes, kBuildInputUsage, kHostVisibleCoherent);
    mesh.index_buffer = std::make_unique<Buffer>(context, index_bytes, kBuildInputUsage, kHostVisibleCoherent);
    mesh.vertex_buffer->upload(mesh.vertices.data(), vertex_bytes, 0);
    mesh.index_buffer->upload(mesh.triangles.data(), index_bytes, 0);
    mesh.blas.reset();
    mesh.blas = build_bottom_level(context, *mesh.vertex_buffer, static_cast<uint32_t>(mesh.vertices.size()),
                                   *mesh.index_buffer, static_cast<uint32_t>(mesh.triangles.size()));
}

void VulkanSceneManager::build_instance_structure() {
    std::vector<VkAccelerationStructureInstanceKHR> records;
    records.reserve(instances.size());
    for (size_t i = 0; i < instances.size(); ++i)
        records.push_back(top_level_record(instances[i], static_cast<uint32_t>(i),
                                           meshes.at(instances[i].mesh_id).blas->device_address));
    const std::vector<VkAccelerationStructureInstanceKHR> images = periodic_image_records(*this);
    // The number of images is known only now, so the limit is applied again to the total; 5
    // instances with 40 images count as 45.
    require_instance_count(records.size() + images.size());
    // Images go after the user's records, so record i remains instance i.
    records.insert(records.end(), images.begin(), images.end());
    periodic_image_count = images.size();
    const uint64_t bytes = sizeof(VkAccelerationStructureInstanceKHR) * records.size();
    tlas_instance_buffer = std::make_unique<Buffer>(context, bytes, kBuildInputUsage, kHostVisibleCoherent);
    tlas_instance_buffer->upload(records.data(), bytes, 0);
    tlas.reset();
    tlas = build_top_level(context, *tlas_instance_buffer, static_cast<uint32_t>(records.size()));
}

// Rebuilt from scratch (never updated in place) from the current transforms and
// any instances added since of meshes that have their bottom level.
void VulkanSceneManager::refit_ias() {
    // A built scene always has instances (build adds them), each with its mesh's bottom level.
    bool ready = !meshes.empty() && !instances.empty();
    // Meshes without an instance are not looked at, so an unplaced new mesh does not block a
    // refit.
    for (const backend::SceneInstance& inst : instances) ready = ready && meshes[inst.mesh_id].blas != nullptr;
    if (!ready) throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    require_instance_count(instances.size());
    built = false;
    tlas.reset();
    tlas_instance_buffer.reset();
    build_instance_structure();
    compute_bounds();
    // A build that failed at its last step left no trace pipeline: make it now.
    if (!has_trace_pipeline()) create_trace_pipeline();
    ++geometry_build_revision;
    built = true;
}

void VulkanSceneManager::compute_bounds() {
    if (instances.empty()) {
        scene_min = scene_max = float3{0.0f, 0.0f, 0.0f};
        return;
    }
    // Every transformed vertex: exact bounds also for rotated instances.
    backend::Bounds3 world;
    for (const backend::SceneInstance& inst : instances)
        for (const float3& v : meshes[inst.mesh_id].vertices) backend::widen(world, transform_point(inst.transform, v));
    // Periodic images reach into the column from across the walls.
    if (periodic_image_count > 0) backend::widen(world, {0.0f, 0.0f, world.lo.z});
    // With a repetition size of 10 by 10, geometry spanning x from 2 to 5 gets bounds from 0 to
    // 10, while its height range is unchanged.
    if (periodic_image_count > 0) backend::widen(world, {scene_x_size, scene_y_size, world.hi.z});
    scene_min = world.lo;
    scene_max = world.hi;
}

void VulkanSceneManager::destroy_acceleration_structures() {
    // The top level goes first because it refers to the bottom levels by address. Host vertices
    // and triangles are kept, so build() can upload them again.
    tlas.reset();
    tlas_instance_buffer.reset();
    for (Mesh& mesh : meshes) {
        mesh.blas.reset();
        mesh.index_buffer.reset();
        mesh.vertex_buffer.reset();
    }
}

}  // namespace qaro::vulkan
