#pragma once
// What the OptiX scene asks the driver to build: the triangle input and options of
// one mesh's geometry acceleration structure, the instance records and options of
// the instance acceleration structure over all instances.
#include <vector>

#include "core/scene_records.hpp"
#include "optix/optix_host_api.hpp"

namespace qaro::optix {

// The device side of one mesh (host bookkeeping; one entry per mesh, same index).
struct GPUMesh {
    DevicePtr vertices = 0;  // float3 per vertex
    DevicePtr normals = 0;   // float3 per vertex, 0 without normals
    DevicePtr indices = 0;   // three u32 per triangle
    uint32_t num_vertices = 0;
    uint32_t num_triangles = 0;
    uint32_t material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    DevicePtr gas_buffer = 0;
};

// One vertex buffer of float3 (stride 12), unsigned int3 indices (stride 12), one
// shader binding record with no geometry flags, no pre-transform.
// `vertex_buffer` must outlive the build call: the input points at it.
OptixBuildInput triangle_build_input(const GPUMesh& mesh, const DevicePtr* vertex_buffer,
                                     const uint32_t* geometry_flags);
// Prefer fast trace, plain build, no update and no compaction.
OptixAccelBuildOptions gas_build_options();

OptixBuildInput instance_build_input(DevicePtr instances, uint32_t count);
// Allow update plus prefer fast trace; `operation` is build or update.
OptixAccelBuildOptions ias_build_options(uint32_t operation);

// The record of `instance` answering as instance `id`: its transform, two hit
// records per mesh (offset 2 x mesh id), mask 255, no flags, and its mesh's GAS.
OptixInstance instance_record(const backend::SceneInstance& instance, uint32_t id, const std::vector<GPUMesh>& meshes);

// One record per scene instance, id = index.
std::vector<OptixInstance> instance_records(const std::vector<backend::SceneInstance>& instances,
                                            const std::vector<GPUMesh>& meshes);

}  // namespace qaro::optix
