// Closest-hit queries: the GPU runs one ray query per ray through the trace
// pipeline; the host completes every hit from the scene's meshes and instances.
#include <cmath>
#include <stdexcept>

#include "core/transform.hpp"
#include "vulkan/dispatch.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

// Each three-component vector is followed by a scalar, so both halves fill 16 bytes and the array
// has a stride of 32 bytes without padding. A change here must be matched in the shader that reads
// the buffer.
struct TraceRayRecord {
    float origin[3];
    float t_min;
    float direction[3];
    float t_max;
};
static_assert(sizeof(TraceRayRecord) == 32, "trace ray record is 32 bytes");

// Written by the shader and read back as raw bytes. The ids are signed, and trace_closest checks
// their range before it uses them as indices into the host's tables.
struct TraceHitRecord {
    float t;
    int32_t instance_id;
    int32_t primitive_id;
    uint32_t hit;
    float u, v;  // weights of the second and third vertex
    uint32_t front_face;
    uint32_t unused;
};
static_assert(sizeof(TraceHitRecord) == 32, "trace hit record is 32 bytes");

constexpr uint32_t kTraceUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr uint32_t kTraceLocalSize = 64;

float3 normalized(float3 v) { return v * (1.0f / std::sqrt(dot(v, v))); }

// Turned so that its dot product with the ray direction is not positive.
float3 facing_against(float3 n, float3 direction) { return dot(n, direction) > 0.0f ? -n : n; }

}  // namespace

// Result i belongs to ray i. The rays are uploaded, traced in one submission and read back; the
// loop at the end then adds what the hit record lacks: position, material, global primitive id and
// normals.
std::vector<RayHit> VulkanSceneManager::trace_closest(const std::vector<Ray>& rays) {
    if (!built) throw std::runtime_error("Vulkan: build the scene before tracing rays");
    if (!has_trace_pipeline() || !tlas)
        throw std::runtime_error("Vulkan: the scene has no trace pipeline; build the scene again");
    // Comes after the build checks, so an empty request on an unbuilt scene still throws, and
    // before any buffer is made or work submitted.
    if (rays.empty()) return {};
    const uint64_t n = rays.size();
    const DispatchGrid grid = dispatch_grid(n, kTraceLocalSize);
    std::vector<TraceRayRecord> records(n);
    for (size_t i = 0; i < n; ++i) {
        const Ray& r = rays[i];
        records[i] = {{r.origin.x, r.origin.y, r.origin.z}, r.t_min, {r.direction.x, r.direction.y, r.direction.z},
                      r.t_max};
    }
    // Both buffers grow together by doubling from at least 64 records and are kept for later
    // calls: 100 rays give room for 128, and 1000 rays after that give 1024. trace_capacity
    // changes only once both exist, so after a failed allocation a call of that size allocates
    // again.
    if (trace_capacity < n) {
        uint64_t capacity = std::max<uint64_t>(trace_capacity, 64);
        while (capacity < n) capacity *= 2;
        trace_ray_buffer = std::make_unique<Buffer>(context, capacity * 32, kTraceUsage, kHostVisibleCoherent);
        trace_hit_buffer = std::make_unique<Buffer>(context, capacity * 32, kTraceUsage, kHostVisibleCoherent);
        trace_capacity = capacity;
    }
    trace_ray_buffer->upload(records.data(), n * 32, 0);
    const VkDescriptorSet set = trace_pipeline.descriptors->set;
    // Written anew on each call, since the buffers may have grown and the top-level structure may
    // have been rebuilt since the last one.
    write_descriptor_set(context.device, set, tlas->handle, {trace_ray_buffer.get(), trace_hit_buffer.get()});
    const uint32_t count = static_cast<uint32_t>(n);
    const PipelineGroup& group = trace_pipeline.group;
    context.immediate_submit([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &set, 0, nullptr);
        // The shader needs the ray count itself, because the buffers can hold more records than
        // this call uses.
        vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(count), &count);
        record_dispatch(cmd, grid);
        // Makes the shader's writes available to the host before the download below; coherent
        // memory alone does not order them.
        record_compute_to_host_barrier(cmd);
    });
    std::vector<TraceHitRecord> hits(n);
    trace_hit_buffer->download(hits.data(), n * 32, 0);
    const std::vector<uint32_t> offsets = instance_primitive_offsets();
    std::vector<RayHit> out(n);
    for (size_t i = 0; i < n; ++i) {
        const TraceHitRecord& h = hits[i];
        const Ray& r = rays[i];
        RayHit& o = out[i];
        o.t = h.t;
        o.instance_id = h.instance_id;
        o.primitive_id = h.primitive_id;
        o.hit = h.hit != 0;
        o.is_back_face = h.front_face == 0;
        // A miss keeps the values copied above and leaves position, normals and material at their
        // defaults.
        if (!o.hit) continue;
        o.position = r.origin + h.t * r.direction;
        // The position needs only the ray and t, so it is set even when an id is out of range. The
        // range tests here and below then leave the remaining fields at their defaults.
        if (h.instance_id < 0 || static_cast<size_t>(h.instance_id) >= instances.size()) continue;
        const backend::SceneInstance& inst = instances[h.instance_id];
        const Mesh& mesh = meshes[inst.mesh_id];
        // Numbers triangles across all instances: primitive 7 of an instance whose offset is 500
        // becomes 507.
        o.global_primitive_id = static_cast<int32_t>(offsets[h.instance_id] + static_cast<uint32_t>(h.primitive_id));
        o.material_id = mesh.material_id;
        if (h.primitive_id < 0 || static_cast<size_t>(h.primitive_id) >= mesh.triangles.size()) continue;
        const int3 tri = mesh.triangles[h.primitive_id];
        const float3 p0 = transform_point(inst.transform, mesh.vertices[tri.x]);
        const float3 p1 = transform_point(inst.transform, mesh.vertices[tri.y]);
        const float3 p2 = transform_point(inst.transform, mesh.vertices[tri.z]);
        // Built from world-space vertices, so the instance transform is already in it. Turning it
        // towards the ray does not affect is_back_face, which comes from the shader's front_face.
        o.geometric_normal = facing_against(normalized(cross(p1 - p0, p2 - p0)), r.direction);
        if (mesh.normals.empty()) {
            o.normal = o.geometric_normal;
            continue;
        }
        // The weight of the first vertex is what the other two leave: u = 0.2 and v = 0.3 give w =
        // 0.5.
        const float w = 1.0f - h.u - h.v;
        const float3 a = mesh.normals[tri.x], b = mesh.normals[tri.y], c = mesh.normals[tri.z];
        const float3 object{w * a.x + h.u * b.x + h.v * c.x, w * a.y + h.u * b.y + h.v * c.y,
                            w * a.z + h.u * b.z + h.v * c.z};
        // Interpolation and the transform both change the length, so the normal is normalized
        // after them. It is turned by its own dot product, independently of the geometric normal.
        o.normal = facing_against(normalized(transform_normal(inst.transform, object)),
                                  r.direction);
    }
    return out;
}

}  // namespace qaro::vulkan
