/*
 * Flattens a scene into plain arrays that can be bound to shaders: four-component vertices,
 * normals and triangles, plus fixed-size records for meshes, instances and materials. Mesh data is
 * appended back to back, and each mesh record keeps the offsets at which its share starts;
 * instance records refer to meshes by id. The builder returns a new set of tables on each call and
 * leaves the scene unchanged. Where normals, turbid media or medium ids are absent it adds one
 * placeholder element, while the counts still describe the real scene.
 */
#include "vulkan/scene_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/transform.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

// The rows the shaders apply to object-space normals: the shared inverse-transpose
// transform as a matrix (its columns are the images of the axes), scaled so its
// largest entry is 1; the shaders normalise, so only directions matter.
std::array<float, 12> normal_matrix_of(const float* transform) {
    // Sending the three unit axes through the transform gives the matrix column by column.
    const float3 column[3] = {transform_normal(transform, {1.0f, 0.0f, 0.0f}),
                              transform_normal(transform, {0.0f, 1.0f, 0.0f}),
                              transform_normal(transform, {0.0f, 0.0f, 1.0f})};
    float largest = 0.0f;
    for (const float3& c : column) largest = std::max({largest, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
    // If the largest magnitude is 4, s is 0.25 and that entry becomes 1 or -1. An all-zero matrix
    // gets s = 0 and stays zero instead of dividing by zero.
    const float s = largest > 0.0f ? 1.0f / largest : 0.0f;
    // Turns the columns into rows: row 0 gathers the x parts of all three, and the trailing 0 pads
    // each row to four floats.
    return {s * column[0].x, s * column[1].x, s * column[2].x, 0.0f,
            s * column[0].y, s * column[1].y, s * column[2].y, 0.0f,
            s * column[0].z, s * column[1].z, s * column[2].z, 0.0f};
}

void append_meshes(const VulkanSceneManager& scene, RayQuerySceneTables& t) {
    for (const VulkanSceneManager::Mesh& mesh : scene.meshes) {
        // The record is pushed before the mesh's own data, so the current sizes are its start
        // offsets. They count elements of four values: after a first mesh of 3 vertices the array
        // holds 12 floats, and the next mesh gets first_vertex 3.
        t.mesh_records.push_back({static_cast<uint32_t>(t.vertices.size() / 4),
                                  static_cast<uint32_t>(t.normals.size() / 4),
                                  static_cast<uint32_t>(t.triangles.size() / 4), mesh.material_id});
        for (const float3& v : mesh.vertices) t.vertices.insert(t.vertices.end(), {v.x, v.y, v.z, 1.0f});
        for (const float3& n : mesh.normals) t.normals.insert(t.normals.end(), {n.x, n.y, n.z, 0.0f});
        // Indices are copied as they are, local to the mesh, so they have to be combined with
        // first_vertex to reach the shared vertex array.
        for (const int3& tri : mesh.triangles)
            t.triangles.insert(t.triangles.end(), {static_cast<uint32_t>(tri.x), static_cast<uint32_t>(tri.y),
                                                   static_cast<uint32_t>(tri.z), 0u});
    }
}

// Records follow the order of scene.instances. With filling on, instances whose meshes have 10, 4
// and 10 triangles get first_primitive 0, 10 and 14, the same numbering as
// instance_primitive_offsets().
void append_instances(const VulkanSceneManager& scene, bool fill_first_primitive, RayQuerySceneTables& t) {
    uint32_t running = 0;
    for (const backend::SceneInstance& inst : scene.instances) {
        // Value initialisation zeroes the record, which is what leaves first_primitive at 0 when
        // filling is off.
        OpticalInstanceRecord r{};
        const std::array<float, 12> normal_matrix = normal_matrix_of(inst.transform);
        std::memcpy(r.normal_matrix, normal_matrix.data(), sizeof r.normal_matrix);
        r.mesh_id = inst.mesh_id;
        if (fill_first_primitive) {
            r.first_primitive = running;
            running += static_cast<uint32_t>(scene.meshes.at(static_cast<size_t>(inst.mesh_id)).triangles.size());
        }
        t.instance_records.push_back(r);
    }
}

OpticalMaterialRecord material_record(const MaterialData& m) {
    OpticalMaterialRecord r{};
    r.type = static_cast<uint32_t>(m.type);
    r.spectral_offset = m.spectral_offset;
    std::memcpy(&r.parameter0, &m.params[0], sizeof(float));  // bit for bit
    // Parameter 0 has its own field, so the array is shifted by one: params[1] goes to
    // parameters[0] and params[8] to parameters[7].
    for (int k = 0; k < 8; ++k) r.parameters[k] = m.params[k + 1];
    return r;
}

}  // namespace

RayQuerySceneTables build_ray_query_scene_tables(const VulkanSceneManager& scene, bool fill_first_primitive) {
    RayQuerySceneTables t;
    append_meshes(scene, t);
    // Vertex normals are optional: a scene without any still binds one element,
    // which no mesh record points into.
    t.normal_count = static_cast<uint32_t>(t.normals.size() / 4);
    // Must come after normal_count is taken, or the placeholder would be counted as a real normal.
    if (t.normals.empty()) t.normals.assign(4, 0.0f);
    append_instances(scene, fill_first_primitive, t);
    for (const MaterialData& m : scene.materials) t.material_records.push_back(material_record(m));
    t.spectral_params = scene.spectral_params;
    t.turbid_media = scene.optical_turbid_media;
    if (t.turbid_media.empty()) {
        OpticalTurbidMediumData zero;
        std::memset(static_cast<void*>(&zero), 0, sizeof zero);  // every word 0, not the record's defaults
        t.turbid_media.push_back(zero);
    }
    t.material_medium_ids = scene.material_medium_ids();
    if (t.material_medium_ids.empty()) t.material_medium_ids.push_back(-1);
    t.mesh_count = static_cast<uint32_t>(scene.meshes.size());
    t.instance_count = static_cast<uint32_t>(scene.instances.size());
    t.material_count = static_cast<uint32_t>(scene.materials.size());
    // Read from the scene and not from t.turbid_media, whose size would be 1 for a scene without
    // media.
    t.medium_count = static_cast<uint32_t>(scene.optical_turbid_media.size());
    return t;
}

}  // namespace qaro::vulkan
