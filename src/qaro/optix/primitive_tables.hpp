#pragma once
// Host tables over the primitives of a placed scene (one triangle of one
// instance; numbered instance by instance, then in the mesh's triangle order):
// the per-instance prefix table, world-space areas and normals, material ids and
// the per-instance and per-mesh lookup arrays the device programs read.
#include <cstdint>
#include <vector>

#include "core/result_records.hpp"
#include "core/scene_records.hpp"
#include "core/vec.hpp"

namespace qaro::optix {

using backend::MeshGeometry;
using backend::SceneInstance;

// I + 1 entries: 0, then the running u32 sum of the instances' triangle counts.
std::vector<uint32_t> instance_prim_offsets(const std::vector<MeshGeometry>& meshes,
                                            const std::vector<SceneInstance>& instances);

// Sum of the triangle counts of the instances whose mesh exists (wrapping u32).
uint32_t placed_triangle_count(const std::vector<MeshGeometry>& meshes, const std::vector<SceneInstance>& instances);

// World-space area (half the edge cross product's length) and unit normal of every
// primitive; a degenerate triangle keeps area 0 and normal (0, 0, 1). Parallel
// over instances in dynamic chunks of 8, since meshes differ widely in size.
void compute_primitive_areas_normals(const std::vector<MeshGeometry>& meshes,
                                     const std::vector<SceneInstance>& instances,
                                     const std::vector<uint32_t>& offsets, std::vector<float>& areas,
                                     std::vector<float3>& normals);

// Material id of every primitive's mesh; empty when `offsets` is empty.
std::vector<int32_t> primitive_material_ids(const std::vector<MeshGeometry>& meshes,
                                            const std::vector<SceneInstance>& instances,
                                            const std::vector<uint32_t>& offsets);

// The per-instance and per-mesh arrays behind the device lookup tables.
struct InstanceLookupHost {
    std::vector<int32_t> instance_mesh_ids;
    std::vector<float> instance_transforms;  // 12 per instance
    std::vector<uint64_t> mesh_vertex_ptrs;
    std::vector<uint64_t> mesh_index_ptrs;
    std::vector<int32_t> mesh_triangle_counts;
    std::vector<int32_t> mesh_material_ids;
    uint32_t max_mesh_triangles = 0;
};

InstanceLookupHost build_instance_lookup_host(const std::vector<MeshGeometry>& meshes,
                                              const std::vector<SceneInstance>& instances,
                                              const std::vector<uint64_t>& vertex_ptrs,
                                              const std::vector<uint64_t>& index_ptrs);

}  // namespace qaro::optix
