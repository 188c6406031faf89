// Vulkan non-resident turbid leaf reverse transport: host checks, the scene
// tables and sample arrays uploaded into the reusable workspace, one dispatch of
// one invocation per (ray, sample, band) and the read-back of the five results.
#include <algorithm>
#include <stdexcept>

#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/paced_dispatch.hpp"
#include "vulkan/periodic_images.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/turbid_leaf_rrt_inputs.hpp"
#include "vulkan/turbid_leaf_rrt_tables.hpp"
#include "vulkan/turbid_process_records.hpp"

namespace qaro::vulkan {
namespace {

// Widens packed xyz triples to four floats, with the fourth left at zero, so a sample takes 16
// bytes; the resident run sizes its position and normal slots with the same 16 * n. For example
// {1,2,3,4,5,6} becomes {1,2,3,0,4,5,6,0}.
std::vector<float> xyz0(const std::vector<float>& xyz) {
    std::vector<float> out(xyz.size() / 3 * 4, 0.0f);
    // An empty input skips the loop, so no element address is taken from an empty vector. The
    // length must be a multiple of 3, which check_turbid_leaf_rrt_samples has established for both
    // callers.
    for (size_t i = 0; 3 * i < xyz.size(); ++i) std::copy_n(&xyz[3 * i], 3, &out[4 * i]);
    return out;
}

// A missing per-instance array is bound as I + 1 zeros: a length the shader
// never mistakes for a given array of I values.
std::vector<float> per_instance_or_placeholder(const std::vector<float>& values, size_t instances) {
    // With 3 instances a given array binds 12 bytes and the placeholder 16, so the bound length
    // alone tells them apart.
    return values.empty() ? std::vector<float>(instances + 1, 0.0f) : values;
}

}  // namespace

// Validation runs to completion before any buffer is touched, then scene, thermal and sample data
// are uploaded, the work is dispatched, and the results are copied back. The workspace and
// pipeline persist between calls, so a repeated run reuses their allocations.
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
    // The struct holds references to the caller's vectors, not copies, and is filled by position,
    // so this list must follow the member order. It must not outlive this call.
    const TurbidLeafRRTGpuInputs in{positions, normals, medium_ids, instance_ids, active_medium_offsets,
                                    active_medium_ids, active_instance_ids, n_bands, rays_per_sample, max_depth,
                                    sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                                    medium_reflectance, medium_back_reflectance, medium_transmittance,
                                    thermal_mode, instance_lw_radiance, instance_emissivity,
                                    {sun_dir_x, sun_dir_y, sun_dir_z}};
    TurbidLeafRRTGpuResult result;
    const uint64_t n = check_turbid_leaf_rrt_samples(in);
    // A run without samples returns five empty arrays, and the remaining shape and content checks
    // are not reached. Band, ray and depth counts have already been checked, so bad counts still
    // throw here.
    if (n == 0) return result;
    const uint64_t I = instances.size();
    float sun[3];
    // Also writes the normalised sun direction that goes into the push constants below.
    check_turbid_leaf_rrt_inputs(in, I, optical_turbid_media.size(), sun);
    const uint64_t work = turbid_leaf_rrt_work_size(in);
    turbid_leaf_rrt_grid(work);  // refuses work beyond the 32-bit item index

    const RayQuerySceneTables tables = build_ray_query_scene_tables(*this, true);
    const uint64_t B = static_cast<uint64_t>(n_bands), nB = n * B;
    // At least one primitive entry is kept, so the two primitive arrays are not empty for a scene
    // without primitives.
    const size_t P = static_cast<size_t>(std::max(n_primitives(), 1));
    if (!turbid_leaf_rrt_workspace) turbid_leaf_rrt_workspace = std::make_unique<TurbidLeafRRTWorkspace>();
    TurbidLeafRRTWorkspace& ws = *turbid_leaf_rrt_workspace;
    namespace S = TurbidLeafRRTSlot;
    TurbidLeafRRTBindings bound;
    fill_turbid_leaf_rrt_scene(context, ws, tables,
                               {medium_reflectance, medium_back_reflectance, medium_transmittance, sun_irradiance,
                                sky_diffuse_radiance, sky_directional_table},
                               bound);
    // Primitive values are padded or cut to P entries, so a short or empty stored list still gives
    // a value for every primitive index: temperature 0 and the default emissivity.
    fill_turbid_leaf_rrt_thermal(context, ws, per_instance_or_placeholder(instance_lw_radiance, I),
                                 per_instance_or_placeholder(instance_emissivity, I),
                                 resized_values(primitive_temperatures, P, 0.0f),
                                 resized_values(primitive_emissivities, P, kTurbidLeafRRTDefaultEmissivity), bound);
    // Fills first and reads the buffer pointer afterwards, because the fill takes the owning
    // pointer by reference and may replace the buffer when it has to grow. The generic parameter
    // lets one lambda reach both the float and the int32 overload.
    const auto put = [&](size_t slot, std::unique_ptr<Buffer>& buffer, const auto& values) {
        bound.ranges[slot] = fill_turbid_leaf_rrt_slot(context, buffer, values);
        bound.buffers[slot] = buffer.get();
    };
    put(S::sample_positions, ws.sample_positions, xyz0(positions));
    put(S::sample_normals, ws.sample_normals, xyz0(normals));
    put(S::medium_ids, ws.medium_ids, medium_ids);
    put(S::instance_ids, ws.instance_ids, instance_ids);
    put(S::active_medium_offsets, ws.active_medium_offsets, active_medium_offsets);
    put(S::active_medium_ids, ws.active_medium_ids, active_medium_ids);
    put(S::active_instance_ids, ws.active_instance_ids, active_instance_ids);
    // The outputs are accumulated into and their buffers are reused, so they must start from zero
    // or an earlier run's values would be added to this one.
    const std::vector<float> zeros(nB, 0.0f);
    put(S::top, ws.top, zeros);
    put(S::bottom, ws.bottom, zeros);
    put(S::direct_top, ws.direct_top, zeros);
    put(S::direct_bottom, ws.direct_bottom, zeros);
    // This output has one value per sample, not one per sample and band.
    put(S::sunlit_probability, ws.sunlit_probability, std::vector<float>(n, 0.0f));

    // Created on first use and then kept by the scene manager; the resident run tests and uses the
    // same pipeline object.
    if (turbid_leaf_rrt_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_leaf_rrt, turbid_leaf_rrt_pipeline);
    SingleSetPool descriptors(context.device, pipeline_descriptions::turbid_leaf_rrt, turbid_leaf_rrt_pipeline.set_layout);
    write_descriptor_set(context.device, descriptors.set, tlas->handle, bound.buffers, bound.ranges);

    // The values are matched to the struct by position. Narrowing n is lossless because the input
    // check limits it to 2^31 - 1, and the medium count divides exactly: 12 reflectances over 4
    // bands give 3 media. The resident run puts its seed where this one passes 0 after the thermal
    // flag.
    TurbidLeafRRTPush push{static_cast<uint32_t>(n),
                           static_cast<uint32_t>(n_bands),
                           rays_per_sample,
                           max_depth,
                           static_cast<uint32_t>(medium_reflectance.size() / B),
                           tables.material_count,
                           static_cast<uint32_t>(sky_directional_table.size()),
                           sky_directional_table.empty() ? 0u : 1u,
                           {sun[0], sun[1], sun[2]},
                           0u,
                           thermal_mode ? 1u : 0u,
                           0u,
                           surface_window(),
                           0u,
                           0u};
    set_push_tile(push, *this);
    push.scene_top = scene_max.z;
    // Each invocation draws its own stream, so the split does not change what is summed.
    submit_paced_item_dispatches(context, turbid_leaf_rrt_pipeline, descriptors.set, push,
                                 &TurbidLeafRRTPush::groups_x, kTurbidLeafRRTLocalSize, work, kTurbidLeafRRTFirstSubmission);
    // Reads exactly nB values, because the reused buffer may be larger than this run needs. This
    // must follow the dispatches, which write these buffers.
    result.top = download_values<float>(*ws.top, nB);
    result.bottom = download_values<float>(*ws.bottom, nB);
    result.direct_top = download_values<float>(*ws.direct_top, nB);
    result.direct_bottom = download_values<float>(*ws.direct_bottom, nB);
    result.sunlit_probability = download_values<float>(*ws.sunlit_probability, n);
    return result;
}

}  // namespace qaro::vulkan
