#include "vulkan/scene_tables.hpp"

#include <cstring>

#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

void append_meshes(const VulkanSceneManager& scene, RayQuerySceneTables& t) {
    for (const VulkanSceneManager::Mesh& mesh : scene.meshes) {
        t.mesh_records.push_back({static_cast<uint32_t>(t.vertices.size() / 4),
                                  static_cast<uint32_t>(t.normals.size() / 4),
                                  static_cast<uint32_t>(t.triangles.size() / 4), mesh.material_id});
        for (const float3& v : mesh.vertices) t.vertices.insert(t.vertices.end(), {v.x, v.y, v.z, 1.0f});
        for (const float3& n : mesh.normals) t.normals.insert(t.normals.end(), {n.x, n.y, n.z, 0.0f});
        for (const int3& tri : mesh.triangles)
            t.triangles.insert(t.triangles.end(), {static_cast<uint32_t>(tri.x), static_cast<uint32_t>(tri.y),
                                                   static_cast<uint32_t>(tri.z), 0u});
    }
}

void append_instances(const VulkanSceneManager& scene, bool fill_first_primitive, RayQuerySceneTables& t) {
    uint32_t running = 0;
    for (const backend::SceneInstance& inst : scene.instances) {
        OpticalInstanceRecord r{};
        const std::array<float, 12> normal_matrix = invert_instance_transform(inst.transform);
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
    t.medium_count = static_cast<uint32_t>(scene.optical_turbid_media.size());
    return t;
}

}  // namespace qaro::vulkan
