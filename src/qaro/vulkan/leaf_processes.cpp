/*
 * Runs three compute kernels on plain arrays: photosynthesis, SIF finalization and SIF source
 * assembly. Each function validates its request, makes sure the pipeline exists, creates one
 * buffer per binding, uploads inputs, clears outputs, dispatches and downloads. A buffer's
 * position in the count list is its binding number, so the count list, the upload and download
 * indices and the kernel must change together. The pipeline group outlives the call, while buffers
 * and descriptor set do not. Assembly differs in recording four dependent passes in one
 * submission.
 */
#include "vulkan/leaf_processes.hpp"

#include <stdexcept>

#include "core/checks.hpp"
#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {
namespace {

// The kernel reads this block by byte position, so the order and type of the fields matter. The
// size assertion below would not notice two swapped fields of 4 bytes.
struct PhotosynthesisPush {
    uint32_t n_elements;
    uint32_t n_bands;
    int32_t max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
};
static_assert(sizeof(PhotosynthesisPush) == 24, "photosynthesis push block is 24 bytes");

struct SifPush {
    uint32_t n_elements;
    uint32_t n_bands;
    uint32_t n_selected_bands;
    // 1 when buffer 5 holds a yield per element, 0 when it was merely filled with zeros.
    uint32_t element_phi_f_given;
};
static_assert(sizeof(SifPush) == 16, "SIF push block is 16 bytes");

struct SifAssemblyPush {
    // Rewritten before each of the four dispatches; the other fields stay the same for all of
    // them.
    uint32_t pass;
    int32_t n_instances;
    int32_t n_samples;
    int32_t n_bands;
    int32_t cell_stride;
    int32_t theta_bins;
    int32_t phi_bins;
};
static_assert(sizeof(SifAssemblyPush) == 28, "SIF assembly push block is 28 bytes");

// A negative count would wrap to a huge one, -1 to 2^64 - 1, so the sign has to be settled before
// the converted value is used as a size.
uint64_t u64(int32_t v) { return static_cast<uint64_t>(v); }

}  // namespace

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_vulkan(
    VulkanContext& context, PipelineGroup& pipeline, const std::string& trace_shader,
    const backend::PhotosynthesisProcessRequestView& r) {
    backend::validate_photosynthesis_process_request(r);
    ensure_pipeline(context, pipeline_descriptions::photosynthesis_process, trace_shader, pipeline);
    if (r.n_elements <= 0) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (r.n_bands <= 0) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (r.n_materials <= 0) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const uint64_t n = u64(r.n_elements), b = u64(r.n_bands), m = u64(r.n_materials);
    // The product is checked for overflow first, and the second test then keeps it within the
    // index range the device code can address.
    const uint64_t spectrum = backend::checked_element_count({n, b}, "photosynthesis spectrum");
    backend::require_native_index(spectrum, "photosynthesis spectrum");

    // Inputs in binding order: three absorbed spectra (0 to 2), wavelengths (3), two element
    // arrays (4, 5), two material flags (6, 7), element temperature (8) and six material tables (9
    // to 14).
    std::vector<uint64_t> counts = {spectrum, spectrum, spectrum, b, n, n, m, m, n, m, m, m, m, m, m};
    counts.insert(counts.end(), 14, n);  // outputs 15 to 28
    counts.push_back(n);                 // shaded temperatures, binding 29
    std::vector<Buffer> buffers = make_element_buffers(context, counts);
    upload_values(buffers[0], r.absorbed_top.data, spectrum);
    upload_values(buffers[1], r.absorbed_bottom.data, spectrum);
    upload_values(buffers[2], r.absorbed_direct.data, spectrum);
    upload_values(buffers[3], r.wavelengths.data, b);
    upload_values(buffers[4], r.sunlit_fraction.data, n);
    upload_values(buffers[5], r.material_ids.data, n);
    // The request holds the flags as bytes. They are widened so that each one fills a whole device
    // element, like the other arrays of m values.
    upload_values(buffers[6], widen_bytes(r.material_active.data, m));
    upload_values(buffers[7], widen_bytes(r.material_fluorescent.data, m));
    upload_values(buffers[8], r.element_temperature.data, n);
    // Binding 29 is an input that sits behind the outputs, so it has its own upload and the
    // clearing loop must stop at 28.
    upload_values(buffers[29], r.element_temperature_shaded.data, n);
    const backend::FloatSpan tables[] = {r.vcmax25,          r.jmax25,               r.rd25,
                                         r.ball_berry_slope, r.ball_berry_intercept, r.quantum_yield};
    // The table order fixes the bindings: vcmax25 goes to 9 and quantum_yield to 14.
    for (size_t k = 0; k < 6; ++k) upload_values(buffers[9 + k], tables[k].data, m);
    // New buffers have undefined contents. Clearing them means that an element the kernel leaves
    // alone reads back as 0.
    for (size_t k = 15; k <= 28; ++k) zero_buffer(buffers[k]);

    SingleSetPool descriptors(context.device, pipeline_descriptions::photosynthesis_process, pipeline.set_layout);
    write_descriptor_set(context.device, descriptors.set, VK_NULL_HANDLE, buffer_pointers(buffers));
    const PhotosynthesisPush push{static_cast<uint32_t>(n), static_cast<uint32_t>(b), r.max_iterations,
                                  r.tolerance,              r.co2,                    r.relative_humidity};
    // The work count is the number of elements, not elements times bands, so the kernel has to go
    // through the bands itself.
    submit_element_dispatch(context, pipeline, descriptors.set, &push, sizeof(push), n);

    backend::PhotosynthesisProcessResult out;
    // The order follows bindings 15 to 19. These arrays have equal lengths, so a swapped pair
    // would raise no error and just exchange two results.
    std::vector<float>* const float_outputs[] = {&out.temperature, &out.an, &out.gs, &out.phi_f, &out.apar};
    for (size_t k = 0; k < 5; ++k) *float_outputs[k] = download_values<float>(buffers[15 + k], n);
    out.active_mask = download_flags(buffers[20], n);
    out.converged = download_flags(buffers[21], n);
    // The sunlit and shaded values continue at binding 22, after the two flag arrays at 20 and 21,
    // and end at 28.
    std::vector<float>* const split_outputs[] = {&out.temperature_sunlit, &out.temperature_shaded,
                                                 &out.sunlit_fraction,    &out.apar_sunlit,
                                                 &out.apar_shaded,        &out.an_sunlit,
                                                 &out.an_shaded};
    for (size_t k = 0; k < 7; ++k) *split_outputs[k] = download_values<float>(buffers[22 + k], n);
    out.identity = backend::make_identity(backend::NativeBackend::vulkan,
                                          backend::NativeWorkflow::photosynthesis_process_static,
                                          "vulkan.slang.photosynthesis_process_static");
    return out;
}

backend::SifProcessResult finalize_sif_process_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                      const std::string& trace_shader,
                                                      const backend::SifProcessRequestView& r) {
    backend::validate_sif_process_request(r);
    ensure_pipeline(context, pipeline_descriptions::sif_process, trace_shader, pipeline);
    if (r.n_elements <= 0) throw std::invalid_argument("SIF n_elements must be positive");
    if (r.n_bands <= 0) throw std::invalid_argument("SIF n_bands must be positive");
    const uint64_t n = u64(r.n_elements), b = u64(r.n_bands);
    const uint64_t spectrum = backend::checked_element_count({n, b}, "SIF process spectrum");
    // At least one band must be selected and no more than exist. The check comes before the
    // conversion, so s is known to be positive when the sizes are computed.
    if (r.n_selected_bands > r.n_bands || r.n_selected_bands <= 0)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const uint64_t s = u64(r.n_selected_bands);
    const uint64_t selected = backend::checked_element_count({n, s}, "SIF selected spectrum");
    if (r.n_materials <= 0) throw std::invalid_argument("SIF n_materials must be positive");
    // Checking the full spectrum covers the selected one too, because s <= b. For 1000 elements,
    // 200 bands and 50 selected bands the sizes are 200000 and 50000.
    backend::require_native_index(spectrum, "SIF process spectrum");
    const bool element_yield = r.element_phi_f.given();

    std::vector<Buffer> buffers =
        make_element_buffers(context, {spectrum, spectrum, n, u64(r.n_materials), s, n, n, selected, selected});
    upload_values(buffers[0], r.absorbed_top.data, spectrum);
    upload_values(buffers[1], r.absorbed_bottom.data, spectrum);
    upload_values(buffers[2], r.material_ids.data, n);
    upload_values(buffers[3], r.material_phi_f.data, u64(r.n_materials));
    upload_values(buffers[4], r.selected_band_indices.data, s);
    // The descriptor set needs a buffer at binding 5 either way. Without yields per element it is
    // cleared, and the push flag tells the kernel not to take the zeros for real yields.
    if (element_yield)
        upload_values(buffers[5], r.element_phi_f.data, n);
    else
        zero_buffer(buffers[5]);
    for (size_t k = 6; k <= 8; ++k) zero_buffer(buffers[k]);

    SingleSetPool descriptors(context.device, pipeline_descriptions::sif_process, pipeline.set_layout);
    write_descriptor_set(context.device, descriptors.set, VK_NULL_HANDLE, buffer_pointers(buffers));
    const SifPush push{static_cast<uint32_t>(n), static_cast<uint32_t>(b), static_cast<uint32_t>(s),
                       element_yield ? 1u : 0u};
    submit_element_dispatch(context, pipeline, descriptors.set, &push, sizeof(push), n);

    backend::SifProcessResult out;
    out.phi_f = download_values<float>(buffers[6], n);
    out.absorbed_top = download_values<float>(buffers[7], selected);
    out.absorbed_bottom = download_values<float>(buffers[8], selected);
    out.identity = backend::make_identity(backend::NativeBackend::vulkan,
                                          backend::NativeWorkflow::sif_process_finalization,
                                          "vulkan.slang.sif_process_finalization");
    return out;
}

backend::SifSourceAssemblyResult assemble_sif_source_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                            const std::string& trace_shader,
                                                            const backend::SifSourceAssemblyRequestView& r) {
    backend::validate_sif_source_assembly_request(r);
    ensure_pipeline(context, pipeline_descriptions::sif_source_assembly, trace_shader, pipeline);
    if (r.n_instances <= 0) throw std::invalid_argument("n_instances must be positive");
    if (r.cell_stride <= 0) throw std::invalid_argument("SIF cell_stride must be positive");
    if (r.phi_bins <= 0 || r.theta_bins <= 0) throw std::invalid_argument("SIF orientation dimensions must be positive");
    // The orientation bins are the product of both angles: 9 theta bins and 18 phi bins make 162.
    const uint64_t O = backend::checked_element_count({u64(r.theta_bins), u64(r.phi_bins)}, "SIF orientation");
    if (r.n_bands <= 0) throw std::invalid_argument("n_bands must be positive");
    const uint64_t I = u64(r.n_instances), C = u64(r.cell_stride), B = u64(r.n_bands), S = u64(r.n_samples);
    // One value for each instance, cell, orientation bin and band. 2 instances, 8 cells, 162 bins
    // and 3 bands give 7776. Every instance gets cell_stride cell slots, whatever its own grid
    // dimensions are.
    const uint64_t J = backend::checked_element_count({I, C, O, B}, "SIF joint field");
    backend::require_native_index(J, "SIF joint field");
    backend::require_native_index(backend::checked_element_count({B, S}, "SIF source"), "SIF source");
    // Plain products are enough here. The dimensions left out are at least 1, so neither result
    // can exceed the checked J: in the example above they are 48 and 972.
    const uint64_t spatial = I * C * B, orientation = I * O * B;

    // Bindings 0 to 7 are inputs, 8 to 11 the fields and 14 to 16 the counts. 12, 13 and 17 are
    // cleared and bound but not downloaded, so they serve the kernel alone.
    std::vector<Buffer> buffers = make_element_buffers(
        context, {3 * S, 3 * S, S, 3 * I, B * S, B * S, 3 * I, 3 * I, spatial, orientation, J, J, I * B, I * B, I * C,
                  I * O, I * C * O, I});
    upload_values(buffers[0], r.positions.data, 3 * S);
    upload_values(buffers[1], r.normals.data, 3 * S);
    upload_values(buffers[2], r.instance_ids.data, S);
    upload_values(buffers[3], r.grid_dims.data, 3 * I);
    upload_values(buffers[4], r.source_band_major.data, B * S);
    upload_values(buffers[5], r.direct_source_band_major.data, B * S);
    upload_values(buffers[6], r.bounds_min.data, 3 * I);
    upload_values(buffers[7], r.bounds_max.data, 3 * I);
    // All fields, counts and working buffers must start from 0, since a new buffer has undefined
    // contents.
    for (size_t k = 8; k <= 17; ++k) zero_buffer(buffers[k]);

    SingleSetPool descriptors(context.device, pipeline_descriptions::sif_source_assembly, pipeline.set_layout);
    write_descriptor_set(context.device, descriptors.set, VK_NULL_HANDLE, buffer_pointers(buffers));
    SifAssemblyPush push{0, r.n_instances, r.n_samples, r.n_bands, r.cell_stride, r.theta_bins, r.phi_bins};
    // Pass 0 runs over the samples, and passes 1 to 3 over the values of the spatial, orientation
    // and joint fields. The order matches the pass number in the push block.
    const uint64_t pass_items[4] = {S, spatial, orientation, J};
    context.immediate_submit([&](VkCommandBuffer cmd) {
        for (uint32_t pass = 0; pass < 4; ++pass) {
            // Push constants are copied into the command buffer as they are recorded, so one
            // struct can be reused for all four passes.
            push.pass = pass;
            record_element_dispatch(cmd, pipeline, descriptors.set, &push, sizeof(push), pass_items[pass]);
            // Each pass must see the finished writes of the one before it. The last pass needs no
            // such barrier, because the one towards the host follows it.
            if (pass < 3) record_compute_to_compute_barrier(cmd);
        }
        // Makes the kernel's writes visible to the host, which the downloads below depend on.
        record_compute_to_host_barrier(cmd);
    });

    backend::SifSourceAssemblyResult out;
    out.spatial_field = download_values<float>(buffers[8], spatial);
    out.orientation_field = download_values<float>(buffers[9], orientation);
    out.joint_field = download_values<float>(buffers[10], J);
    out.direct_joint_field = download_values<float>(buffers[11], J);
    // Counts are integers and carry no band dimension: a sample counts once for its cell or bin,
    // however many bands there are.
    out.spatial_counts = download_values<uint32_t>(buffers[14], I * C);
    out.orientation_counts = download_values<uint32_t>(buffers[15], I * O);
    out.joint_counts = download_values<uint32_t>(buffers[16], I * C * O);
    out.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::sif_source_assembly,
                                          "vulkan.slang.sif_source_assembly");
    return out;
}

}  // namespace qaro::vulkan
