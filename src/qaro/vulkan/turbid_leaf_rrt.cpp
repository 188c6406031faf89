// Vulkan non-resident turbid leaf reverse transport: host checks, the scene
// tables and sample arrays uploaded into the reusable workspace, one dispatch of
// one invocation per (ray, sample, band) and the read-back of the five results.
#include <algorithm>
#include <stdexcept>

#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/turbid_leaf_rrt_inputs.hpp"

namespace qaro::vulkan {
namespace {

constexpr uint32_t kLocalSize = 64;
constexpr float kDefaultLeafEmissivity = 0.98f;

struct TurbidLeafRRTPush {
    uint32_t n_samples;
    uint32_t n_bands;
    uint32_t rays_per_sample;
    uint32_t max_depth;
    uint32_t n_media;
    uint32_t n_materials;
    uint32_t sky_table_values;
    uint32_t has_sky_table;
    float sun[3];
    uint32_t width;
    uint32_t thermal_mode;
    uint32_t seed;
    float surface_window;  // behind a ray's start, medium boundaries still count
};
static_assert(sizeof(TurbidLeafRRTPush) == 60, "turbid leaf RRT push block is 60 bytes");

std::vector<float> xyz0(const std::vector<float>& xyz) {
    std::vector<float> out(xyz.size() / 3 * 4, 0.0f);
    for (size_t i = 0; 3 * i < xyz.size(); ++i) std::copy_n(&xyz[3 * i], 3, &out[4 * i]);
    return out;
}

// Grows the slot to the content (one zero word for an empty array, which the
// shader reads as black optics or no entry) and uploads it; returns the bytes
// the descriptor covers, so the shader's array lengths are the content's.
template <typename T>
uint64_t fill(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<T>& values) {
    const uint64_t bytes = std::max<uint64_t>(4, sizeof(T) * values.size());
    ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
    if (values.empty())
        upload_values(*slot, std::vector<uint32_t>{0u});
    else
        upload_values(*slot, values);
    return bytes;
}

// A missing per-instance array is bound as I + 1 zeros: a length the shader
// never mistakes for a given array of I values.
std::vector<float> per_instance_or_placeholder(const std::vector<float>& values, size_t instances) {
    return values.empty() ? std::vector<float>(instances + 1, 0.0f) : values;
}

std::vector<float> resized(std::vector<float> values, size_t count, float padding) {
    values.resize(count, padding);
    return values;
}

// Workspace members in descriptor binding order (binding = slot + 1).
namespace Slot {
enum : size_t {
    vertices, normals, triangles, mesh_records, instance_records, material_records, spectral_params,
    turbid_media, material_medium_ids, sample_positions, sample_normals, medium_ids, instance_ids,
    active_medium_offsets, active_medium_ids, active_instance_ids, medium_reflectance, medium_back_reflectance,
    medium_transmittance, sun_irradiance, sky_diffuse_radiance, sky_directional_table, top, bottom, direct_top,
    direct_bottom, sunlit_probability, instance_lw_radiance, instance_emissivity, primitive_temperatures,
    primitive_emissivities, count
};
}  // namespace Slot

}  // namespace

TurbidLeafRRTGpuResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(
    const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<int>& medium_ids,
    const std::vector<int>& instance_ids, const std::vector<int>& active_medium_offsets,
    const std::vector<int>& active_medium_ids, const std::vector<int>& active_instance_ids, int n_bands,
    int rays_per_sample, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
    const std::vector<float>& medium_reflectance, const std::vector<float>& medium_back_reflectance,
    const std::vector<float>& medium_transmittance, bool thermal_mode, const std::vector<float>& instance_lw_radiance,
    const std::vector<float>& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    if (!built || !tlas) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    const TurbidLeafRRTGpuInputs in{positions, normals, medium_ids, instance_ids, active_medium_offsets,
                                    active_medium_ids, active_instance_ids, n_bands, rays_per_sample, max_depth,
                                    sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                                    medium_reflectance, medium_back_reflectance, medium_transmittance,
                                    thermal_mode, instance_lw_radiance, instance_emissivity,
                                    {sun_dir_x, sun_dir_y, sun_dir_z}};
    TurbidLeafRRTGpuResult result;
    const uint64_t n = check_turbid_leaf_rrt_samples(in);
    if (n == 0) return result;
    const uint64_t I = instances.size();
    float sun[3];
    check_turbid_leaf_rrt_inputs(in, I, optical_turbid_media.size(), sun);
    const DispatchGrid grid = dispatch_grid(turbid_leaf_rrt_work_size(in), kLocalSize);

    const RayQuerySceneTables tables = build_ray_query_scene_tables(*this, true);
    const uint64_t B = static_cast<uint64_t>(n_bands), nB = n * B;
    const size_t P = static_cast<size_t>(std::max(n_primitives(), 1));
    if (!turbid_leaf_rrt_workspace) turbid_leaf_rrt_workspace = std::make_unique<TurbidLeafRRTWorkspace>();
    TurbidLeafRRTWorkspace& ws = *turbid_leaf_rrt_workspace;
    std::vector<uint64_t> range(Slot::count, 0);
    range[Slot::vertices] = fill(context, ws.vertices, tables.vertices);
    range[Slot::normals] = fill(context, ws.normals, tables.normals);
    range[Slot::triangles] = fill(context, ws.triangles, tables.triangles);
    range[Slot::mesh_records] = fill(context, ws.mesh_records, tables.mesh_records);
    range[Slot::instance_records] = fill(context, ws.instance_records, tables.instance_records);
    range[Slot::material_records] = fill(context, ws.material_records, tables.material_records);
    range[Slot::spectral_params] = fill(context, ws.spectral_params, tables.spectral_params);
    range[Slot::turbid_media] = fill(context, ws.turbid_media, tables.turbid_media);
    range[Slot::material_medium_ids] = fill(context, ws.material_medium_ids, tables.material_medium_ids);
    range[Slot::sample_positions] = fill(context, ws.sample_positions, xyz0(positions));
    range[Slot::sample_normals] = fill(context, ws.sample_normals, xyz0(normals));
    range[Slot::medium_ids] = fill(context, ws.medium_ids, medium_ids);
    range[Slot::instance_ids] = fill(context, ws.instance_ids, instance_ids);
    range[Slot::active_medium_offsets] = fill(context, ws.active_medium_offsets, active_medium_offsets);
    range[Slot::active_medium_ids] = fill(context, ws.active_medium_ids, active_medium_ids);
    range[Slot::active_instance_ids] = fill(context, ws.active_instance_ids, active_instance_ids);
    range[Slot::medium_reflectance] = fill(context, ws.medium_reflectance, medium_reflectance);
    range[Slot::medium_back_reflectance] = fill(context, ws.medium_back_reflectance, medium_back_reflectance);
    range[Slot::medium_transmittance] = fill(context, ws.medium_transmittance, medium_transmittance);
    range[Slot::sun_irradiance] = fill(context, ws.sun_irradiance, sun_irradiance);
    range[Slot::sky_diffuse_radiance] = fill(context, ws.sky_diffuse_radiance, sky_diffuse_radiance);
    range[Slot::sky_directional_table] = fill(context, ws.sky_directional_table, sky_directional_table);
    range[Slot::instance_lw_radiance] = fill(context, ws.instance_lw_radiance,
                                                per_instance_or_placeholder(instance_lw_radiance, I));
    range[Slot::instance_emissivity] = fill(context, ws.instance_emissivity,
                                               per_instance_or_placeholder(instance_emissivity, I));
    range[Slot::primitive_temperatures] = fill(context, ws.primitive_temperatures,
                                                  resized(primitive_temperatures, P, 0.0f));
    range[Slot::primitive_emissivities] = fill(context, ws.primitive_emissivities,
                                                  resized(primitive_emissivities, P, kDefaultLeafEmissivity));
    const std::vector<float> zeros(nB, 0.0f);
    range[Slot::top] = fill(context, ws.top, zeros);
    range[Slot::bottom] = fill(context, ws.bottom, zeros);
    range[Slot::direct_top] = fill(context, ws.direct_top, zeros);
    range[Slot::direct_bottom] = fill(context, ws.direct_bottom, zeros);
    range[Slot::sunlit_probability] = fill(context, ws.sunlit_probability, std::vector<float>(n, 0.0f));

    if (turbid_leaf_rrt_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_leaf_rrt, turbid_leaf_rrt_pipeline);
    SingleSetPool descriptors(context.device, pipeline_descriptions::turbid_leaf_rrt, turbid_leaf_rrt_pipeline.set_layout);
    write_descriptor_set(
        context.device, descriptors.set, tlas->handle,
        {ws.vertices.get(), ws.normals.get(), ws.triangles.get(), ws.mesh_records.get(), ws.instance_records.get(),
         ws.material_records.get(), ws.spectral_params.get(), ws.turbid_media.get(), ws.material_medium_ids.get(),
         ws.sample_positions.get(), ws.sample_normals.get(), ws.medium_ids.get(), ws.instance_ids.get(),
         ws.active_medium_offsets.get(), ws.active_medium_ids.get(), ws.active_instance_ids.get(),
         ws.medium_reflectance.get(), ws.medium_back_reflectance.get(), ws.medium_transmittance.get(),
         ws.sun_irradiance.get(), ws.sky_diffuse_radiance.get(), ws.sky_directional_table.get(), ws.top.get(),
         ws.bottom.get(), ws.direct_top.get(), ws.direct_bottom.get(), ws.sunlit_probability.get(),
         ws.instance_lw_radiance.get(), ws.instance_emissivity.get(), ws.primitive_temperatures.get(),
         ws.primitive_emissivities.get()},
        range);

    const TurbidLeafRRTPush push{static_cast<uint32_t>(n),
                                 static_cast<uint32_t>(n_bands),
                                 static_cast<uint32_t>(rays_per_sample),
                                 static_cast<uint32_t>(max_depth),
                                 static_cast<uint32_t>(medium_reflectance.size() / B),
                                 tables.material_count,
                                 static_cast<uint32_t>(sky_directional_table.size()),
                                 sky_directional_table.empty() ? 0u : 1u,
                                 {sun[0], sun[1], sun[2]},
                                 grid.groups_x,
                                 thermal_mode ? 1u : 0u,
                                 0u,
                                 surface_window()};
    const PipelineGroup& group = turbid_leaf_rrt_pipeline;
    context.immediate_submit([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &descriptors.set, 0,
                                nullptr);
        vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
        record_dispatch(cmd, grid);
        record_compute_to_host_barrier(cmd);
    });
    result.top = download_values<float>(*ws.top, nB);
    result.bottom = download_values<float>(*ws.bottom, nB);
    result.direct_top = download_values<float>(*ws.direct_top, nB);
    result.direct_bottom = download_values<float>(*ws.direct_bottom, nB);
    result.sunlit_probability = download_values<float>(*ws.sunlit_probability, n);
    return result;
}

}  // namespace qaro::vulkan
