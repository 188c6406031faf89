#pragma once
// The flat scene tables every ray-query shader reads beside the top-level
// structure: mesh geometry, per-mesh and per-instance records, materials, the
// spectral table and the optical turbid media. Packed afresh for every run.
#include <cstdint>
#include <vector>

#include "core/optical_turbid.hpp"

namespace qaro::vulkan {

class VulkanSceneManager;

struct OpticalMeshRecord {
    uint32_t first_vertex;
    uint32_t first_normal;
    uint32_t first_triangle;
    int32_t material_id;
};
static_assert(sizeof(OpticalMeshRecord) == 16, "mesh record is 16 bytes");

struct OpticalInstanceRecord {
    float normal_matrix[12];  // three rows of the inverse transpose, each followed by 0
    int32_t mesh_id;
    uint32_t first_primitive;
    uint32_t unused[2];
};
static_assert(sizeof(OpticalInstanceRecord) == 64, "instance record is 64 bytes");

struct OpticalMaterialRecord {
    uint32_t type;
    int32_t spectral_offset;
    float parameter0;
    uint32_t unused;
    float parameters[8];  // material parameters 1 to 8
};
static_assert(sizeof(OpticalMaterialRecord) == 48, "material record is 48 bytes");

struct RayQuerySceneTables {
    std::vector<float> vertices;   // x, y, z, 1 per vertex
    std::vector<float> normals;    // nx, ny, nz, 0 per vertex of meshes with normals; one zero
                                   // placeholder element when no mesh has normals
    std::vector<uint32_t> triangles;  // i0, i1, i2, 0 (mesh-local indices)
    std::vector<OpticalMeshRecord> mesh_records;
    std::vector<OpticalInstanceRecord> instance_records;
    std::vector<OpticalMaterialRecord> material_records;
    std::vector<float> spectral_params;
    std::vector<OpticalTurbidMediumData> turbid_media;  // one zero record when the scene has none
    std::vector<int32_t> material_medium_ids;           // a single -1 when the scene has none
    uint32_t mesh_count = 0;
    uint32_t instance_count = 0;
    uint32_t material_count = 0;
    uint32_t medium_count = 0;  // the scene's real count
    uint32_t normal_count = 0;  // real per-vertex normals in `normals` (0 when only the placeholder stands)
};

// `fill_first_primitive`: each instance record carries the global id of the
// instance's first triangle (the turbid-leaf RRT runs); otherwise 0.
RayQuerySceneTables build_ray_query_scene_tables(const VulkanSceneManager& scene, bool fill_first_primitive);

}  // namespace qaro::vulkan
