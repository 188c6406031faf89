// The leaf reverse transport over a resident Turbid domain: the samples never
// come to the host. One submission clears the five outputs, one unpacks the
// domain's 96-byte samples and owner maps into the per-sample arrays the
// leaf-RRT shader reads (pass 0 of turbid_radiation_assemble), one traces them.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vulkan/element_runs.hpp"
#include "vulkan/paced_dispatch.hpp"
#include "vulkan/periodic_images.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_leaf_rrt_tables.hpp"
#include "vulkan/turbid_process_records.hpp"

namespace qaro::vulkan {

namespace {

// Directional sky values per band, so a run with 3 bands needs 1536 of them.
constexpr uint64_t kSkyTableValues = 16 * 32;

// Mirrors the host-array checks for the arrays that still come from the host. Zero samples or
// owners is an error here, whereas the host-array run returns an empty result. The band test must
// come first because B is a divisor further down.
void check_run_shape(int n_bands, int rays_per_sample, int max_depth, uint32_t samples, uint32_t owners,
                     const std::vector<float>& sun, const std::vector<float>& sky,
                     const backend::TurbidRadiationOwnerTransport& t, const std::vector<float>& sky_directional) {
    if (n_bands < 1 || n_bands > 32) throw std::invalid_argument("Vulkan turbid leaf RRT supports 1 to 32 bands");
    if (rays_per_sample < 1) throw std::invalid_argument("Vulkan turbid leaf RRT rays_per_sample must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan turbid leaf RRT max_depth must be positive");
    if (owners == 0 || samples == 0) throw std::invalid_argument("Vulkan turbid leaf RRT requires samples and owners");
    const uint64_t B = static_cast<uint64_t>(n_bands);
    if (sun.size() != B || sky.size() != B)
        throw std::invalid_argument("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const uint64_t optics = t.medium_reflectance.size();
    // The length need not match a known medium count; it only has to split evenly into bands, and
    // the quotient is later pushed as the number of media.
    if (optics % B != 0 || t.medium_back_reflectance.size() != optics || t.medium_transmittance.size() != optics)
        throw std::invalid_argument("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    if (!sky_directional.empty() && sky_directional.size() != B * kSkyTableValues)
        throw std::invalid_argument("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
}

// Every owner's transport instance exists and its mesh's material maps to the
// owner's transport medium.
void check_owner_residency(const VulkanSceneManager& scene, const backend::TurbidRadiationOwnerTransport& t,
                           uint32_t owners) {
    // Follows owner to instance to mesh to material to medium, and the end of that chain must
    // equal the medium the transport lists for the owner. If owner 0 has instance 2, whose mesh
    // has material 5, then entry 5 of this table must be owner_medium_ids[0].
    const std::vector<int32_t>& medium_of_material = scene.material_medium_ids();
    for (uint32_t o = 0; o < owners; ++o) {
        // The checked at() turns an owner list shorter than the owner count into an exception
        // instead of a read past its end.
        const int32_t instance = t.owner_instance_ids.at(o);
        if (instance < 0 || static_cast<size_t>(instance) >= scene.instances.size())
            throw std::invalid_argument("Vulkan Turbid radiation owner instance is not resident");
        const int32_t mesh = scene.instances[static_cast<size_t>(instance)].mesh_id;
        // A mesh index out of range becomes material -1, which the next test refuses, so no mesh
        // is read through a bad index.
        const int32_t material =
            mesh >= 0 && static_cast<size_t>(mesh) < scene.meshes.size() ? scene.meshes[mesh].material_id : -1;
        if (material < 0 || static_cast<size_t>(material) >= medium_of_material.size() ||
            medium_of_material[static_cast<size_t>(material)] != t.owner_medium_ids.at(o))
            throw std::invalid_argument("Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
    }
}

template <typename T>
void upload_vector(Buffer& buffer, const std::vector<T>& values) {
    // An empty list leaves the slot's old contents in place; the slot itself still exists because
    // its size is kept at 4 bytes or more.
    if (!values.empty()) buffer.upload(values.data(), sizeof(T) * values.size(), 0);
}

// A resident buffer bound for `count` floats; the shader reads its array length.
void bind_resident(TurbidLeafRRTBindings& bound, size_t slot, const Buffer* buffer, uint64_t count) {
    bound.buffers[slot] = buffer;
    bound.ranges[slot] = 4 * count;
}

}  // namespace

// Two workspaces take part: ws, given by the caller, holds the per-sample arrays, the outputs and
// the owner maps, while the scene manager's own workspace holds the scene, light and host thermal
// tables. Everything is checked and sized first, then bound, and then the clear, the unpack and
// the trace are submitted in that order. The outputs stay on the device, and the caller receives
// pointers to them.
TurbidLeafRRTResidentOutputs VulkanSceneManager::run_turbid_leaf_rrt_gpu_resident_impl(
    TurbidRadiationWorkspace& ws, const Buffer& samples, const Buffer& owner_offsets,
    const backend::TurbidRadiationOwnerTransport& transport, uint32_t n, uint32_t owners,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
    const std::vector<float>& sky_directional, int n_bands, int rays_per_sample, int max_depth, float sun_x,
    float sun_y, float sun_z, uint32_t seed, bool thermal_mode, const std::vector<float>* instance_lw_radiance,
    const std::vector<float>* instance_emissivity, const Buffer* resident_instance_lw_radiance,
    const Buffer* resident_instance_emissivity, const Buffer* resident_primitive_temperatures,
    const Buffer* resident_primitive_emissivities) {
    if (!built || !tlas) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    check_run_shape(n_bands, rays_per_sample, max_depth, n, owners, sun_irradiance, sky_radiance, transport,
                    sky_directional);
    const float length = std::sqrt(sun_x * sun_x + sun_y * sun_y + sun_z * sun_z);
    // The negated test refuses a NaN length as well as zero; the division by this length happens
    // only when the push constants are built.
    if (!(length > 0.0f)) throw std::invalid_argument("Vulkan turbid leaf RRT sun direction must be non-zero");
    const uint64_t B = static_cast<uint64_t>(n_bands), nB = uint64_t{n} * B;
    // The kernel's item index is 32-bit: refused before anything is uploaded.
    const uint64_t work_items = static_cast<uint64_t>(rays_per_sample) * nB;
    // Called for its exception only; the returned grid is not needed here.
    turbid_leaf_rrt_grid(work_items);
    check_owner_residency(*this, transport, owners);

    const RayQuerySceneTables tables = build_ray_query_scene_tables(*this, true);
    const uint64_t I = instances.size(), O = owners;
    const uint64_t P = static_cast<uint64_t>(std::max(n_primitives(), 1));
    // The host-array run fills this same workspace, so either kind of run overwrites the tables
    // the other one left and has to upload its own again.
    if (!turbid_leaf_rrt_workspace) turbid_leaf_rrt_workspace = std::make_unique<TurbidLeafRRTWorkspace>();
    TurbidLeafRRTWorkspace& shared = *turbid_leaf_rrt_workspace;
    // Length of the per-sample active lists after expansion, kept at 1 or more so that slots 6 and
    // 7 are not zero-sized.
    const uint64_t A = std::max<uint64_t>(transport.expanded_active_count, 1);
    // Byte sizes of slots 1 to 21, with slot k at index k - 1: per-sample arrays in 1 to 7,
    // outputs in 8 to 12, owner maps in 13 to 17, and per-owner and per-band storage in 18 to 21.
    // With n = 100 and B = 4, slot 1 takes 1600 bytes, slot 5 takes 404, slot 8 takes 1600 and
    // slot 12 takes 400. The order is relied on by the bindings, uploads and clears below.
    const uint64_t sizes[21] = {16 * uint64_t{n}, 16 * uint64_t{n}, 4 * uint64_t{n}, 4 * uint64_t{n},
                                4 * (uint64_t{n} + 1), 4 * A, 4 * A, 4 * nB, 4 * nB, 4 * nB, 4 * nB,
                                4 * uint64_t{n}, 4 * O, 4 * O, 4 * (O + 1),
                                std::max<uint64_t>(4 * transport.active_medium_ids.size(), 4),
                                std::max<uint64_t>(4 * transport.active_instance_ids.size(), 4), 4 * O * B,
                                4 * O * B, 4 * O * B, 4 * B};
    // Must run before a slot's address is taken with ws.at, as growing a slot can replace its
    // buffer.
    for (int k = 1; k <= 21; ++k) ensure_turbid_buffer_capacity(ws.slot(k), context, sizes[k - 1]);

    namespace S = TurbidLeafRRTSlot;
    TurbidLeafRRTBindings bound;
    fill_turbid_leaf_rrt_scene(context, shared, tables,
                               {transport.medium_reflectance, transport.medium_back_reflectance,
                                transport.medium_transmittance, sun_irradiance, sky_radiance, sky_directional},
                               bound);
    // Thermal inputs per instance: resident buffers, else the host lists, else zeros.
    const uint64_t instance_count = std::max<uint64_t>(I, 1);
    // The resident path counts only when both buffers are given; with just one of them, a thermal
    // run still demands both host lists.
    const bool resident_instances = resident_instance_lw_radiance != nullptr && resident_instance_emissivity != nullptr;
    std::vector<float> lw(instance_count, 0.0f), emissivity(instance_count, 0.0f);
    if (thermal_mode && resident_instances) {
        // The ranges bound below span 4 * instance_count bytes, so a smaller buffer would be bound
        // past its end.
        if (resident_instance_lw_radiance->size < 4 * instance_count ||
            resident_instance_emissivity->size < 4 * instance_count)
            throw std::invalid_argument("Vulkan resident instance longwave buffers are too small");
    } else if (thermal_mode) {
        if (instance_lw_radiance == nullptr || instance_emissivity == nullptr || instance_lw_radiance->size() != I ||
            instance_emissivity->size() != I)
            throw std::invalid_argument(
                "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
        // Without instances the host lists are empty, and the single zero set up above is kept.
        if (I > 0) {
            lw = *instance_lw_radiance;
            emissivity = *instance_emissivity;
        }
    } else {
        // Outside thermal mode one zero is enough to give the slot something to bind.
        lw.assign(1, 0.0f);
        emissivity.assign(1, 0.0f);
    }
    // All four thermal slots are filled from the host first, even when a resident buffer is about
    // to take the place of one.
    fill_turbid_leaf_rrt_thermal(context, shared, lw, emissivity, resized_values(primitive_temperatures, P, 0.0f),
                                 resized_values(primitive_emissivities, P, kTurbidLeafRRTDefaultEmissivity), bound);
    // These rebinds must come after the host fill, which writes the same slots of bound; in the
    // other order the host arrays would win. Only the binding changes, and the uploaded host
    // buffer stays in the shared workspace.
    if (resident_instance_lw_radiance != nullptr)
        bind_resident(bound, S::instance_lw_radiance, resident_instance_lw_radiance, instance_count);
    if (resident_instance_emissivity != nullptr)
        bind_resident(bound, S::instance_emissivity, resident_instance_emissivity, instance_count);
    if (resident_primitive_temperatures != nullptr)
        bind_resident(bound, S::primitive_temperatures, resident_primitive_temperatures, P);
    if (resident_primitive_emissivities != nullptr)
        bind_resident(bound, S::primitive_emissivities, resident_primitive_emissivities, P);

    // The per-sample arrays (unpacked below) and the outputs live in the workspace.
    const size_t per_sample[7] = {S::sample_positions,      S::sample_normals,    S::medium_ids,
                                  S::instance_ids,          S::active_medium_offsets, S::active_medium_ids,
                                  S::active_instance_ids};
    // Listed in the order of workspace slots 8 to 12, which is also the order of the returned
    // outputs.
    const size_t outputs[5] = {S::top, S::bottom, S::direct_top, S::direct_bottom, S::sunlit_probability};
    // Ranges come from this run's sizes and not from the buffers, which may be larger after an
    // earlier run. Division by 4 turns bytes into the element count that bind_resident expects.
    for (int k = 0; k < 7; ++k) bind_resident(bound, per_sample[k], &ws.at(k + 1), sizes[k] / 4);
    for (int k = 0; k < 5; ++k) bind_resident(bound, outputs[k], &ws.at(k + 8), sizes[k + 7] / 4);

    // Owner maps stay compact, one entry per owner or per listed id; the unpack pass spreads them
    // over the samples.
    upload_vector(ws.at(13), transport.owner_medium_ids);
    upload_vector(ws.at(14), transport.owner_instance_ids);
    upload_vector(ws.at(15), transport.owner_active_offsets);
    upload_vector(ws.at(16), transport.active_medium_ids);
    upload_vector(ws.at(17), transport.active_instance_ids);

    // The trace adds to the outputs and the slots are reused, so they are zeroed on the device in
    // place of the zero vectors the host-array run uploads. Only the part this run uses is filled:
    // 4 * nB bytes for the four banded outputs and 4 * n for the sunlit one.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
        for (int k = 8; k <= 11; ++k) vkCmdFillBuffer(cmd, ws.at(k).buffer, 0, 4 * nB, 0);
        vkCmdFillBuffer(cmd, ws.at(12).buffer, 0, 4 * uint64_t{n}, 0);
    });

    if (turbid_leaf_rrt_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_leaf_rrt, turbid_leaf_rrt_pipeline);
    // Same layout and pipeline as the host-array run, only under another label. The set must stay
    // alive until the paced trace at the end has finished with it.
    SingleSetPool rrt_set(context.device, relabelled(pipeline_descriptions::turbid_leaf_rrt, "turbid leaf rrt resident"),
                          turbid_leaf_rrt_pipeline.set_layout);
    write_descriptor_set(context.device, rrt_set.set, tlas->handle, bound.buffers, bound.ranges);
    if (turbid_radiation_assemble_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_radiation_assemble, turbid_radiation_assemble_pipeline);
    {
        SingleSetPool unpack_set(context.device,
                                 relabelled(pipeline_descriptions::turbid_radiation_assemble, "turbid radiation unpack"),
                                 turbid_radiation_assemble_pipeline.set_layout);
        // The position in this list is the binding number: the two domain buffers take 0 and 1,
        // the outputs 2 to 6, the fillers 7 to 15, the owner maps 16 to 20 and the per-sample
        // arrays 21 to 27. Adding or dropping an entry shifts all bindings after it.
        std::vector<const Buffer*> unpack_buffers = {&samples, &owner_offsets};
        for (int k = 8; k <= 12; ++k) unpack_buffers.push_back(&ws.at(k));
        for (int k = 0; k < 9; ++k) unpack_buffers.push_back(&ws.at(8));  // bindings 7 to 15: not read here
        for (int k = 13; k <= 17; ++k) unpack_buffers.push_back(&ws.at(k));
        for (int k = 1; k <= 7; ++k) unpack_buffers.push_back(&ws.at(k));
        // This kernel traces no rays, so it gets no acceleration structure.
        write_descriptor_set(context.device, unpack_set.set, VK_NULL_HANDLE, unpack_buffers);
        const TurbidRadiationAssemblePush push{n, owners, static_cast<uint32_t>(B), 0};
        const TurbidKernelBinding kernel{turbid_radiation_assemble_pipeline.pipeline,
                                         turbid_radiation_assemble_pipeline.layout, unpack_set.set};
        // Has to be submitted before the trace, which reads slots 1 to 7 that this pass writes;
        // the barrier orders those writes before later compute reads.
        submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
            record_turbid_dispatch(cmd, kernel, &push, sizeof(push), n, TurbidBarrier::compute_to_compute);
        });
    }

    // Filled by position, like the push block of the host-array run, but with the caller's seed
    // and with the sun direction normalised here. The directional table's length and its presence
    // flag are separate values, so an empty table gives 0 and 0.
    TurbidLeafRRTPush push{n,
                           static_cast<uint32_t>(n_bands),
                           rays_per_sample,
                           max_depth,
                           static_cast<uint32_t>(transport.medium_reflectance.size() / B),
                           tables.material_count,
                           static_cast<uint32_t>(sky_directional.size()),
                           sky_directional.empty() ? 0u : 1u,
                           {sun_x / length, sun_y / length, sun_z / length},
                           0u,
                           thermal_mode ? 1u : 0u,
                           seed,
                           surface_window(),
                           0u,
                           0u};
    set_push_tile(push, *this);
    push.scene_top = scene_max.z;
    // Paced like the host-array run, so Ctrl-C reaches a long resident run too.
    submit_paced_item_dispatches(context, turbid_leaf_rrt_pipeline, rrt_set.set, push, &TurbidLeafRRTPush::groups_x,
                                 kTurbidLeafRRTLocalSize, work_items, kTurbidLeafRRTFirstSubmission);
    // These point into the caller's workspace and own nothing. The next run on the same workspace
    // clears the slots and may replace them with larger ones, so results must be used or copied
    // before that.
    return {&ws.at(8), &ws.at(9), &ws.at(10), &ws.at(11), &ws.at(12)};
}

}  // namespace qaro::vulkan
