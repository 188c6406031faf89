// Vulkan microwave wavefront run: the caller's tables checked (shapes, then
// contents), the per-primitive records and instance offsets of the scene, the
// workspace, and three passes over all rays in one submission.
#include <stdexcept>

#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/microwave_inputs.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

constexpr uint32_t kMicrowaveLocalSize = 64;
// Device state kept per ray, so 1,000 rays take 160,000 bytes.
constexpr uint64_t kWavefrontStateBytes = 160;

// Sixteen four-byte members without padding. The run initialises this struct by position, so a
// reordering here must be repeated there as well as in the shader.
struct MicrowavePush {
    uint32_t n_rays;
    uint32_t pass;
    uint32_t active_mode;
    int32_t max_depth;
    int32_t soil_count;
    int32_t vegetation_count;
    int32_t response_table_size;
    uint32_t reserved0;
    int32_t repetitive_count;
    uint32_t dispatch_width;
    int32_t trunk_count;
    uint32_t reserved1;
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
};
static_assert(sizeof(MicrowavePush) == 64, "microwave push block is 64 bytes");

// Sixteen bytes of normal, four of material and twelve of padding give a 32-byte stride, a
// multiple of the 16-byte alignment of a four-float vector.
struct MicrowavePrimitiveRecord {
    float normal[4];
    int32_t material;
    uint32_t pad[3];
};
static_assert(sizeof(MicrowavePrimitiveRecord) == 32, "microwave primitive record is 32 bytes");

// A table, or its one-value placeholder when empty (a zero record of `record`
// values for the record tables).
template <typename T>
std::vector<T> or_placeholder(const std::vector<T>& values, T placeholder, size_t record = 1) {
    // Vulkan does not allow a buffer of size zero, so an empty table still has to upload
    // something. Both branches return a copy, leaving the caller's vector untouched.
    return values.empty() ? std::vector<T>(record, placeholder) : values;
}

// Capacity is secured before the write. Host-coherent memory needs no explicit flush after it.
Buffer& upload_grown(VulkanContext& context, std::unique_ptr<Buffer>& slot, const void* data, uint64_t bytes) {
    Buffer& b = ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes, kHostVisibleCoherent);
    b.upload(data, bytes);
    return b;
}

// Expects a non-empty vector, as the byte count comes straight from its size. The optional tables
// go through or_placeholder, the primitive records and instance offsets get at least one element,
// and the rays are non-empty because N = 0 has returned earlier.
template <typename T>
void upload_table(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<T>& values) {
    upload_grown(context, slot, values.data(), values.size() * sizeof(T));
}

}  // namespace

// Validates everything on the host first, then uploads, records the passes and returns four floats
// per ray in ray order of the output buffer. Without rays the result is an empty vector.
std::vector<float> VulkanSceneManager::run_microwave_wavefront(
    bool active_mode, int max_depth, float air_temperature, float atmosphere_tau, int soil_count,
    int vegetation_count, int trunk_count, int response_table_size, const std::vector<float>& origins,
    const std::vector<float>& directions, const std::vector<int>& material_map,
    const std::vector<float>& passive_soil_table, const std::vector<float>& active_soil_table,
    const std::vector<float>& smooth_soil_table, const std::vector<float>& vegetation_parameters,
    const std::vector<float>& trunk_parameters, const std::vector<float>& trunk_response_table,
    const std::vector<float>& trunk_dihedral_scattering, const std::vector<float>& dihedral_ground_table,
    const std::vector<unsigned>& lut_info, const std::vector<float>& mueller_lut, const std::vector<float>& cosine_cdf,
    const std::vector<float>& azimuth_cdf) {
    if (!built || !tlas) throw std::runtime_error("Vulkan: build the scene before microwave transport");
    // Holds references to the parameters, not copies, so it must not outlive this call. The
    // initialiser is positional and many neighbours share one type, so two swapped tables would
    // still compile.
    const MicrowaveWavefrontInputs in{max_depth,          soil_count,         vegetation_count,
                                      trunk_count,        response_table_size, origins,
                                      directions,         material_map,       passive_soil_table,
                                      active_soil_table,  smooth_soil_table,  vegetation_parameters,
                                      trunk_parameters,   trunk_response_table, trunk_dihedral_scattering,
                                      dihedral_ground_table, lut_info,        mueller_lut,
                                      cosine_cdf,         azimuth_cdf};
    // Comes before the table check, which relies on non-negative counts. A run with no rays
    // returns right after it, so its tables are not examined.
    const uint64_t N = check_microwave_rays(in);
    if (N == 0) return {};
    check_microwave_tables(in);
    const DispatchGrid grid = dispatch_grid(N, kMicrowaveLocalSize);

    const std::vector<PrimitiveGeometry> prims = primitive_geometry();
    std::vector<int32_t> material_ids(prims.size());
    // Keeps at least one zeroed record, so a scene without primitives still yields a buffer that
    // can be bound.
    std::vector<MicrowavePrimitiveRecord> records(std::max<size_t>(prims.size(), 1), MicrowavePrimitiveRecord{});
    for (size_t i = 0; i < prims.size(); ++i) {
        material_ids[i] = prims[i].material_id;
        records[i] = {{prims[i].normal.x, prims[i].normal.y, prims[i].normal.z, 0.0f}, prims[i].material_id, {}};
    }
    // A primitive with material id 3 needs a map of at least four entries. A scene without
    // primitives passes even with an empty map, which is why the map has a placeholder below.
    check_material_map_covers(material_ids, material_map);
    // The last offset is dropped before the upload: {0, 12, 20} leaves {0, 12}. If nothing
    // remains, a single 0 takes its place so that the buffer is not empty.
    std::vector<uint32_t> first_primitives = instance_primitive_offsets();
    first_primitives.pop_back();
    if (first_primitives.empty()) first_primitives.push_back(0);

    // Created on the first run and kept by the scene, so later runs can reuse its buffers.
    if (!microwave_workspace) microwave_workspace = std::make_unique<MicrowaveWorkspace>();
    MicrowaveWorkspace& ws = *microwave_workspace;
    upload_table(context, ws.origins, origins);
    upload_table(context, ws.directions, directions);
    upload_table(context, ws.primitive_records, records);
    upload_table(context, ws.instance_first_primitives, first_primitives);
    // -1 is the value the map check accepts besides real material indices, so the placeholder
    // names no material; 0 would point at the first one.
    upload_table(context, ws.material_map, or_placeholder(material_map, -1));
    upload_table(context, ws.passive_soil_table, or_placeholder(passive_soil_table, 0.0f));
    upload_table(context, ws.active_soil_table, or_placeholder(active_soil_table, 0.0f));
    upload_table(context, ws.smooth_soil_table, or_placeholder(smooth_soil_table, 0.0f));
    // Eight zeros rather than one, so that a complete record exists even when there is no
    // vegetation.
    upload_table(context, ws.vegetation_parameters, or_placeholder(vegetation_parameters, 0.0f, 8));
    upload_table(context, ws.trunk_parameters, or_placeholder(trunk_parameters, 0.0f, 8));
    upload_table(context, ws.trunk_response_table, or_placeholder(trunk_response_table, 0.0f));
    upload_table(context, ws.trunk_dihedral_scattering, or_placeholder(trunk_dihedral_scattering, 0.0f));
    upload_table(context, ws.dihedral_ground_table, or_placeholder(dihedral_ground_table, 0.0f));
    // A zero record has A x B x C = 0, which marks a material without scattering tables.
    upload_table(context, ws.lut_info, or_placeholder(lut_info, 0u, 8));
    upload_table(context, ws.mueller_lut, or_placeholder(mueller_lut, 0.0f));
    upload_table(context, ws.cosine_cdf, or_placeholder(cosine_cdf, 0.0f));
    upload_table(context, ws.azimuth_cdf, or_placeholder(azimuth_cdf, 0.0f));
    // Only capacity is secured here; the host writes no starting values, so a grown or reused
    // buffer has undefined or old contents until the passes write it.
    ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, ws.wavefront_state, kWavefrontStateBytes * N,
                           kHostVisibleCoherent);
    // Sixteen bytes are the four floats per ray that the download at the end reads.
    ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, ws.ray_output, 16 * N, kHostVisibleCoherent);

    if (microwave_pipeline.pipeline == VK_NULL_HANDLE) create_pipeline(pipeline_descriptions::microwave, microwave_pipeline);
    // The set layout exists only once the pipeline has been created, hence the order. The local
    // pool must live until the submission is done.
    SingleSetPool descriptors(context.device, pipeline_descriptions::microwave, microwave_pipeline.set_layout);
    // Bindings 1 to 19 in binding order (the workspace declares the trunk tables in another order).
    write_descriptor_set(context.device, descriptors.set, tlas->handle,
                         {ws.origins.get(), ws.directions.get(), ws.primitive_records.get(),
                          ws.instance_first_primitives.get(), ws.material_map.get(), ws.passive_soil_table.get(),
                          ws.active_soil_table.get(), ws.smooth_soil_table.get(), ws.vegetation_parameters.get(),
                          ws.lut_info.get(), ws.mueller_lut.get(), ws.cosine_cdf.get(), ws.azimuth_cdf.get(),
                          ws.trunk_response_table.get(), ws.trunk_parameters.get(),
                          ws.trunk_dihedral_scattering.get(), ws.dihedral_ground_table.get(),
                          ws.wavefront_state.get(), ws.ray_output.get()});

    // Filled by position in the order of MicrowavePush. The pass number starts as 0 and is
    // replaced in the loop, grid.groups_x lands in dispatch_width, and a negative repetition count
    // is raised to 0.
    MicrowavePush push{static_cast<uint32_t>(N), 0,          active_mode ? 1u : 0u, max_depth,
                       soil_count,               vegetation_count, response_table_size, 0,
                       std::max(repetitive_count, 0), grid.groups_x, trunk_count, 0,
                       air_temperature,          atmosphere_tau,   scene_x_size,        scene_y_size};
    const PipelineGroup& group = microwave_pipeline;
    // The lambda captures by reference and changes push, and the download below counts on the
    // submission being complete when this call returns.
    context.immediate_submit([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &descriptors.set, 0,
                                nullptr);
        for (uint32_t pass = 0; pass < 3; ++pass) {
            push.pass = pass;
            push.reserved0 = 0;
            // The values are copied into the command buffer as this is recorded, so one host
            // struct can serve all three passes with a different pass number each time.
            vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            record_dispatch(cmd, grid);
            // Makes the writes of one pass visible to the next; without it the dispatches could
            // overlap and a pass could read unfinished ray state.
            record_compute_to_compute_barrier(cmd);
        }
        // Coherent memory alone does not order device writes against host reads, so this barrier
        // is needed before the results are downloaded.
        record_compute_to_host_barrier(cmd);
    });
    // The count is given explicitly because the buffer may be larger than this run needs, for
    // instance after an earlier run with more rays.
    return download_values<float>(*ws.ray_output, 4 * N);
}

}  // namespace qaro::vulkan
