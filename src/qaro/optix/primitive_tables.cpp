/*
 * Numbers the triangles of a placed scene with a running sum of mesh sizes, one step per instance,
 * and fills flat arrays indexed by that number. The prefix table from instance_prim_offsets feeds
 * the area and material passes, which take their array length from its last entry and each
 * instance's place from its own entry, so it must be built from the same meshes and instances.
 * Instances own disjoint ranges, which lets the parallel loops write without locks. The device
 * lookup arrays are built apart from this, indexed by instance and by mesh.
 */
#include "optix/primitive_tables.hpp"

#include <algorithm>
#include <cmath>

#include "core/transform.hpp"

namespace qaro::optix {
namespace {

// An id that is negative or past the mesh list counts as zero triangles, so callers can test for
// zero before they index the mesh list.
uint32_t mesh_triangles(const std::vector<MeshGeometry>& meshes, int32_t mesh_id) {
    if (mesh_id < 0 || static_cast<size_t>(mesh_id) >= meshes.size()) return 0;
    return static_cast<uint32_t>(meshes[mesh_id].triangles.size());
}

}  // namespace

std::vector<uint32_t> instance_prim_offsets(const std::vector<MeshGeometry>& meshes,
                                            const std::vector<SceneInstance>& instances) {
    std::vector<uint32_t> offsets;
    offsets.reserve(instances.size() + 1);
    offsets.push_back(0);
    // Instances of meshes 0, 1, 9 and 0, with 2 and 3 triangles in the two existing meshes, give
    // 0, 2, 5, 5, 7. The unknown mesh keeps its slot with an empty range, so entry i still belongs
    // to instance i.
    for (const SceneInstance& inst : instances) offsets.push_back(offsets.back() + mesh_triangles(meshes, inst.mesh_id));
    return offsets;
}

uint32_t placed_triangle_count(const std::vector<MeshGeometry>& meshes, const std::vector<SceneInstance>& instances) {
    uint32_t total = 0;
    for (const SceneInstance& inst : instances) total += mesh_triangles(meshes, inst.mesh_id);
    return total;
}

void compute_primitive_areas_normals(const std::vector<MeshGeometry>& meshes,
                                     const std::vector<SceneInstance>& instances,
                                     const std::vector<uint32_t>& offsets, std::vector<float>& areas,
                                     std::vector<float3>& normals) {
    const size_t P = offsets.empty() ? 0 : offsets.back();
    areas.assign(P, 0.0f);
    // Earlier contents are dropped, and this default normal stays wherever the loop finds a
    // triangle of zero area.
    normals.assign(P, float3{0.0f, 0.0f, 1.0f});
    if (P == 0) return;
    const long long n_instances = static_cast<long long>(std::min(instances.size(), offsets.size() - 1));
#pragma omp parallel for schedule(dynamic, 8)
    for (long long i = 0; i < n_instances; ++i) {
        const SceneInstance& inst = instances[i];
        // Also keeps an invalid mesh id from reaching the index on the next line.
        if (mesh_triangles(meshes, inst.mesh_id) == 0) continue;
        const MeshGeometry& mesh = meshes[inst.mesh_id];
        const size_t first = offsets[i];
        for (size_t t = 0; t < mesh.triangles.size(); ++t) {
            const int3 tri = mesh.triangles[t];
            const float3 a = transform_point(inst.transform, mesh.vertices[tri.x]);
            const float3 b = transform_point(inst.transform, mesh.vertices[tri.y]);
            const float3 c = transform_point(inst.transform, mesh.vertices[tri.z]);
            // The corners are already in world space, so scaling in the transform is included in
            // the area. Edges (2,0,0) and (0,3,0) give (0,0,6), hence area 3 and normal (0,0,1).
            const float3 n = cross(b - a, c - a);
            const float len = length(n);
            areas[first + t] = 0.5f * len;
            if (len > 0.0f) normals[first + t] = n * (1.0f / len);
        }
    }
}

std::vector<int32_t> primitive_material_ids(const std::vector<MeshGeometry>& meshes,
                                            const std::vector<SceneInstance>& instances,
                                            const std::vector<uint32_t>& offsets) {
    if (offsets.empty()) return {};
    std::vector<int32_t> ids(offsets.back(), 0);
    const long long n_instances = static_cast<long long>(std::min(instances.size(), offsets.size() - 1));
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < n_instances; ++i) {
        const int32_t mesh_id = instances[i].mesh_id;
        if (mesh_triangles(meshes, mesh_id) == 0) continue;
        // The range ends at the next instance's offset, which the loop bound of offsets.size() - 1
        // keeps readable.
        std::fill(ids.begin() + offsets[i], ids.begin() + offsets[i + 1], meshes[mesh_id].material_id);
    }
    return ids;
}

InstanceLookupHost build_instance_lookup_host(const std::vector<MeshGeometry>& meshes,
                                              const std::vector<SceneInstance>& instances,
                                              const std::vector<uint64_t>& vertex_ptrs,
                                              const std::vector<uint64_t>& index_ptrs) {
    InstanceLookupHost t;
    t.instance_mesh_ids.reserve(instances.size());
    t.instance_transforms.reserve(12 * instances.size());
    for (const SceneInstance& inst : instances) {
        // The id is copied even when no such mesh exists, so positions still match the instance
        // order.
        t.instance_mesh_ids.push_back(inst.mesh_id);
        t.instance_transforms.insert(t.instance_transforms.end(), inst.transform, inst.transform + 12);
    }
    t.mesh_vertex_ptrs = vertex_ptrs;
    t.mesh_index_ptrs = index_ptrs;
    // The per-mesh arrays follow the length of vertex_ptrs; an address without a mesh gets 0
    // triangles and material -1.
    for (size_t m = 0; m < vertex_ptrs.size(); ++m) {
        const uint32_t n = m < meshes.size() ? static_cast<uint32_t>(meshes[m].triangles.size()) : 0;
        t.mesh_triangle_counts.push_back(static_cast<int32_t>(n));
        t.mesh_material_ids.push_back(m < meshes.size() ? meshes[m].material_id : -1);
        t.max_mesh_triangles = std::max(t.max_mesh_triangles, n);
    }
    return t;
}

}  // namespace qaro::optix
