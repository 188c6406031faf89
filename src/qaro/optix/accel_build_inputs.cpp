/*
 * Fills the OptiX structures that describe acceleration builds: triangle inputs for one mesh,
 * instance inputs for the scene, and the options for both. Meshes must be built first, because
 * each instance record copies its mesh's gas_handle. The records then have to be in device memory
 * before instance_build_input can point at them. Nothing here allocates device memory or starts a
 * build.
 */
#include "optix/accel_build_inputs.hpp"

#include <algorithm>
#include <cstring>

namespace qaro::optix {

OptixBuildInput triangle_build_input(const GPUMesh& mesh, const DevicePtr* vertex_buffer,
                                     const uint32_t* geometry_flags) {
    OptixBuildInput in;
    std::memset(static_cast<void*>(&in), 0, sizeof in);
    in.type = kBuildInputTriangles;
    OptixBuildInputTriangleArray& t = in.triangle_array;
    // Stores the address of the caller's pointer, not a copy, so vertex_buffer and geometry_flags
    // must both stay alive until the build call has read them.
    t.vertex_buffers = vertex_buffer;
    t.num_vertices = mesh.num_vertices;
    t.vertex_format = kVertexFormatFloat3;
    // Three 4-byte floats, tightly packed; the index stride is likewise three 4-byte integers.
    t.vertex_stride_bytes = 12;
    t.index_buffer = mesh.indices;
    t.num_index_triplets = mesh.num_triangles;
    t.index_format = kIndicesFormatUnsignedInt3;
    t.index_stride_bytes = 12;
    t.flags = geometry_flags;
    t.num_sbt_records = 1;
    return in;
}

OptixAccelBuildOptions gas_build_options() {
    OptixAccelBuildOptions o;
    o.build_flags = kBuildFlagPreferFastTrace;
    o.operation = kBuildOperationBuild;
    return o;
}

OptixBuildInput instance_build_input(DevicePtr instances, uint32_t count) {
    OptixBuildInput in;
    std::memset(static_cast<void*>(&in), 0, sizeof in);
    in.type = kBuildInputInstances;
    in.instance_array.instances = instances;
    in.instance_array.num_instances = count;
    return in;
}

OptixAccelBuildOptions ias_build_options(uint32_t operation) {
    OptixAccelBuildOptions o;
    // Updates must be allowed at the first build for a later refit to work, so both operations
    // share these flags.
    o.build_flags = kBuildFlagAllowUpdate | kBuildFlagPreferFastTrace;
    o.operation = operation;
    return o;
}

OptixInstance instance_record(const backend::SceneInstance& instance, uint32_t id, const std::vector<GPUMesh>& meshes) {
    OptixInstance r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    std::copy(instance.transform, instance.transform + 12, r.transform);
    r.instance_id = id;
    // Each mesh takes two consecutive shader table records, so mesh 3 starts at offset 6. The
    // table must be laid out in mesh order.
    r.sbt_offset = 2u * static_cast<uint32_t>(instance.mesh_id);
    r.visibility_mask = 255;
    r.flags = kInstanceFlagNone;
    r.traversable_handle = meshes.at(instance.mesh_id).gas_handle;
    return r;
}

std::vector<OptixInstance> instance_records(const std::vector<backend::SceneInstance>& instances,
                                            const std::vector<GPUMesh>& meshes) {
    std::vector<OptixInstance> records;
    records.reserve(instances.size());
    for (size_t i = 0; i < instances.size(); ++i)
        records.push_back(instance_record(instances[i], static_cast<uint32_t>(i), meshes));
    return records;
}

}  // namespace qaro::optix
