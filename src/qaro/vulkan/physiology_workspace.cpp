/*
 * Runs a physiology solve on the GPU over a fixed set of storage buffers. The constructor sizes
 * the buffers and binds them to one descriptor set; execute() then checks the request against that
 * shape, uploads inputs, zeroes outputs, dispatches and downloads results. A buffer's index is its
 * binding number, so the indices used for upload, zeroing and download must agree with the shader.
 * The first execution also fixes the static inputs and the energy-balance mode for the life of the
 * workspace. solve_physiology_vulkan() builds a workspace for a single solve and drops it
 * afterwards.
 */
#include "vulkan/physiology_workspace.hpp"

#include <stdexcept>

#include "core/checks.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {
namespace {

constexpr uint32_t kPhysiologyBindings = 29;

// Field order and widths must match the shader's push block. Six 4-byte fields give 24 bytes
// without padding, and the two flags travel as 0 or 1.
struct PhysiologyPush {
    uint32_t n_elements;
    uint32_t n_bands;
    int32_t max_iterations;
    float tolerance;
    uint32_t dynamic_energy_balance;
    uint32_t solve_temperature;
};
static_assert(sizeof(PhysiologyPush) == 24, "physiology push block is 24 bytes");

// Must run before the counts are cast to uint64_t, where a negative value would wrap to a huge
// one.
void check_counts(const backend::PhysiologyRequestView& request) {
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    if (request.n_bands <= 0) throw std::invalid_argument("n_bands must be positive");
}

}  // namespace

// Both counts must already be positive. With 1000 elements and 5 bands the result is 5000.
uint64_t physiology_apar_count(const backend::PhysiologyRequestView& request) {
    return backend::checked_element_count(
        {static_cast<uint64_t>(request.n_elements), static_cast<uint64_t>(request.n_bands)}, "APAR");
}

PhysiologyVulkanWorkspace::PhysiologyVulkanWorkspace(VulkanContext& ctx, const PipelineGroup& group,
                                                     uint64_t elements, uint64_t apar_count)
    : context(&ctx),
      set_layout(group.set_layout),
      pipeline_layout(group.layout),
      pipeline(group.pipeline),
      n_elements(elements),
      n_apar(apar_count) {
    backend::require_native_index(n_apar, "physiology APAR array");
    std::vector<uint64_t> counts(kPhysiologyBindings, n_elements);
    // Binding 0 holds one value per element and band; the other 28 bindings hold one per element.
    counts[0] = n_apar;
    buffers = make_element_buffers(ctx, counts);
    descriptors = std::make_unique<SingleSetPool>(
        ctx.device, relabelled(pipeline_descriptions::physiology, "physiology workspace"), set_layout);
    write_descriptor_set(ctx.device, descriptors->set, VK_NULL_HANDLE, buffer_pointers(buffers));
}

PhysiologyVulkanWorkspace::~PhysiologyVulkanWorkspace() {
    // The set refers to the buffers, so it goes before them. The pipeline and its layouts are
    // borrowed and stay alive.
    descriptors.reset();
    while (!buffers.empty()) buffers.pop_back();  // binding 28 down to binding 0
}

void PhysiologyVulkanWorkspace::check_shape(const backend::PhysiologyRequestView& request) const {
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    if (static_cast<uint64_t>(request.n_elements) != n_elements)
        throw std::invalid_argument("physiology workspace shape does not match request");
    if (request.n_bands <= 0) throw std::invalid_argument("n_bands must be positive");
    // With equal element counts, an equal product means equal band counts: 100 elements built for
    // 4 bands expect 400 values, while 5 bands would give 500.
    if (physiology_apar_count(request) != n_apar)
        throw std::invalid_argument("physiology workspace shape does not match request");
}

void PhysiologyVulkanWorkspace::upload_static_inputs(const backend::PhysiologyRequestView& r,
                                                     const std::vector<float>& zeros) {
    const backend::FloatSpan leaf_inputs[] = {r.co2,  r.relative_humidity, r.vcmax25,          r.jmax25,
                                              r.rd25, r.ball_berry_slope,  r.ball_berry_intercept, r.quantum_yield};
    // Fills bindings 2 to 9 in array order; k = 3 puts jmax25 in binding 5.
    for (size_t k = 0; k < 8; ++k) upload_values(buffers[2 + k], leaf_inputs[k].data, n_elements);
    const backend::FloatSpan energy_inputs[] = {r.air_temperature, r.vapor_pressure, r.pressure,   r.wind,
                                                r.emissivity,      r.sidedness,      r.leaf_width, r.stomata_sides};
    // Fills bindings 17 to 24. Without energy balance the request's spans are not read and zeros
    // go up instead.
    for (size_t k = 0; k < 8; ++k)
        upload_values(buffers[17 + k], r.dynamic_energy_balance ? energy_inputs[k].data : zeros.data(), n_elements);
}

backend::PhysiologyResult PhysiologyVulkanWorkspace::execute(const backend::PhysiologyRequestView& r) {
    backend::validate_physiology_request(r);
    check_shape(r);
    upload_values(buffers[0], r.apar.data, n_apar);
    upload_values(buffers[1], r.temperature.data, n_elements);
    const std::vector<float> zeros(n_elements, 0.0f);
    if (!initialised) {
        upload_static_inputs(r, zeros);
        // Set only after the uploads return, so a throw there makes the next call upload them
        // again. From here on static inputs in later requests are ignored: a changed vcmax25 needs
        // a new workspace.
        initialised = true;
        energy_balance_mode = r.dynamic_energy_balance;
    } else if (r.dynamic_energy_balance != energy_balance_mode) {
        // Bindings 17 to 24 were filled for the first mode, so switching energy balance on now
        // would solve with zeros there.
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    const bool energy = r.dynamic_energy_balance;
    upload_values(buffers[15], energy ? r.absorbed_shortwave.data : zeros.data(), n_elements);
    upload_values(buffers[16], energy ? r.absorbed_longwave.data : zeros.data(), n_elements);
    // These are the output bindings, cleared so that no value from the previous execution remains
    // in them.
    for (size_t k : {10, 11, 12, 13, 14, 25, 26, 27, 28}) zero_buffer(buffers[k]);

    const PhysiologyPush push{static_cast<uint32_t>(r.n_elements), static_cast<uint32_t>(r.n_bands),
                              r.max_iterations,                  r.tolerance,
                              energy ? 1u : 0u,                  r.solve_temperature ? 1u : 0u};
    const PipelineGroup group{set_layout, pipeline_layout, pipeline};
    submit_element_dispatch(*context, group, descriptors->set, &push, sizeof(push), n_elements);

    backend::PhysiologyResult result;
    // Convergence flags are downloaded whatever the request asks for. The three heat terms need
    // both energy balance and report_photosynthesis; fields that are skipped keep their defaults.
    result.converged = download_flags(buffers[14], n_elements);
    if (energy) result.temperature = download_values<float>(buffers[25], n_elements);
    if (r.report_photosynthesis) {
        result.an = download_values<float>(buffers[10], n_elements);
        result.gs = download_values<float>(buffers[11], n_elements);
        result.ci = download_values<float>(buffers[12], n_elements);
        result.phi_f = download_values<float>(buffers[13], n_elements);
        if (energy) {
            result.net_radiation = download_values<float>(buffers[26], n_elements);
            result.sensible_heat = download_values<float>(buffers[27], n_elements);
            result.latent_heat = download_values<float>(buffers[28], n_elements);
        }
    }
    result.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::physiology_solver,
                                             "vulkan.slang.physiology_solver");
    return result;
}

backend::PhysiologyResult solve_physiology_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                  const std::string& trace_shader,
                                                  const backend::PhysiologyRequestView& request) {
    backend::validate_physiology_request(request);
    // Must come before the workspace, whose constructor copies the handles out of this group.
    ensure_pipeline(context, pipeline_descriptions::physiology, trace_shader, pipeline);
    check_counts(request);
    PhysiologyVulkanWorkspace workspace(context, pipeline, static_cast<uint64_t>(request.n_elements),
                                        physiology_apar_count(request));
    return workspace.execute(request);
}

}  // namespace qaro::vulkan
