// Queries of the Vulkan scene's resident Turbid states: per-owner statistics
// reduced on the device, raw values of chosen samples read back from the state
// Buffer, and the weighted-reduction test of the same kernel on caller data.
// Every query resolves its token against the host tables first and answers only
// from device Buffers.
#include <stdexcept>

#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_planes.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_state_kernel.hpp"

namespace qaro::vulkan {

namespace {

// Both reductions below use this file and the same cached pipeline handles, so whichever runs
// first builds the pipeline for the other.
constexpr const char* kStateKernelFile = "turbid_state.spv";

}  // namespace

// The host tables supply the counts and owner ids, while the statistics come from the device
// buffers found under the state's and its domain's ids. The method is not const because the first
// call may store the pipeline and each completed one raises a counter.
std::vector<backend::TurbidStateAggregate> VulkanSceneManager::aggregate_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields) {
    const backend::OwnedTurbidState& state = turbid_states.resolve(token, turbid_domains);
    // Looked up with find so that a missing state adds no empty entry; null buffers are refused
    // too, since both are dereferenced for the dispatch.
    const auto buffers = turbid_state_buffers.find(token.state_id);
    if (buffers == turbid_state_buffers.end() || !buffers->second.state || !buffers->second.convergence)
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    const backend::TurbidDomainStorage::Resident& resident = turbid_domains.resident(state.domain_id);
    const auto domain = turbid_domain_buffers.find(state.domain_id);
    if (domain == turbid_domain_buffers.end() || !domain->second.owner_offsets)
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    // The pool's owner order must agree with the device owner table, because result k is labelled
    // with owner k below.
    const backend::TurbidSamplingDebugResult& pool = resident.sample_pool;
    std::vector<backend::TurbidStateAggregate> out = backend::aggregate_turbid_state_vulkan(
        context, shader_path_beside(trace_shader, kStateKernelFile), *buffers->second.state,
        *buffers->second.convergence, *domain->second.owner_offsets, static_cast<uint32_t>(pool.samples.size()),
        static_cast<uint32_t>(pool.owners.size()), fields, turbid_state_pipeline.set_layout,
        turbid_state_pipeline.layout, turbid_state_pipeline.pipeline);
    // Checked before the ids and the counter, so a reduction with a non-finite result is neither
    // returned nor counted.
    backend::require_finite_turbid_reduction(out);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k].instance_id = pool.owners[k].instance_id;
        out[k].component_id = pool.owners[k].component_id;
    }
    turbid_state_counters.device_reduction_count += 1;
    return out;
}

// Reads chosen values without a dispatch and leaves the scene unchanged. Convergence flags are not
// read, so only the state buffer has to exist.
backend::TurbidStateSampleDiagnostics VulkanSceneManager::diagnostic_turbid_state_samples(
    const turbid::TurbidStateToken& token, const std::vector<uint64_t>& sample_indices,
    const std::vector<backend::TurbidStateField>& fields) const {
    const backend::OwnedTurbidState& state = turbid_states.resolve(token, turbid_domains);
    const uint64_t n = state.sample_ids.size();
    const auto buffers = turbid_state_buffers.find(token.state_id);
    if (buffers == turbid_state_buffers.end() || !buffers->second.state)
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
    const Buffer& planes = *buffers->second.state;
    // Takes an index in floats, not bytes: index 10 downloads the 4 bytes starting at byte 40. One
    // download per value suits a handful of samples, not whole planes.
    auto value_at = [&](uint64_t float_index) {
        float value = 0.0f;
        planes.download(&value, sizeof(float), float_index * sizeof(float));
        return value;
    };
    return backend::turbid_state_plane_samples(n, sample_indices, fields, value_at);
}

// Packs the caller's values and weights as a temporary state with a single owner and runs the
// resident reduction's kernel on it. No token is resolved, and the scene's state buffers and
// reduction counter stay untouched.
backend::TurbidWeightedReductionResult VulkanSceneManager::test_turbid_weighted_reduction(
    const std::vector<float>& values, const std::vector<float>& weights) {
    // Called for its checks before any buffer is sized from the input; the area it returns is not
    // needed here.
    backend::checked_turbid_weighted_reduction_area(values, weights);
    const size_t n = values.size();
    const backend::PackedTurbidState test = backend::weighted_reduction_test_state(values, weights);
    const std::vector<float>& planes = test.planes;
    // One owner covers samples 0 up to but not including n, so 5 values give {0, 5}. The table
    // uses 64-bit words, 16 bytes in total.
    const uint64_t owner_offsets[2] = {0, n};
    Buffer state(context, 4 * planes.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    Buffer flags(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    Buffer offsets(context, sizeof(owner_offsets), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    state.upload(planes.data(), 4 * planes.size(), 0);
    flags.upload(test.convergence.data(), 4 * n, 0);
    offsets.upload(owner_offsets, sizeof(owner_offsets), 0);
    // One owner and one requested field yield exactly one record, which is why element 0 of each
    // list is read afterwards.
    const std::vector<backend::TurbidStateAggregate> aggregates = backend::aggregate_turbid_state_vulkan(
        context, shader_path_beside(trace_shader, kStateKernelFile), state, flags, offsets, static_cast<uint32_t>(n), 1,
        {backend::TurbidStateField::temperature}, turbid_state_pipeline.set_layout, turbid_state_pipeline.layout,
        turbid_state_pipeline.pipeline);
    backend::require_finite_turbid_reduction(aggregates);
    const backend::TurbidStateFieldStatistics& stats = aggregates.at(0).fields.at(0);
    return {stats.mean, stats.sunlit_mean, stats.shaded_mean, stats.second_moment, stats.variance};
}

}  // namespace qaro::vulkan
