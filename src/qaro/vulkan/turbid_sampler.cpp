/*
 * Draws candidate samples on the device for the backend's sampling loop. A shader file is loaded
 * as words and checked against a fixed set of five storage buffers before a pipeline is built from
 * it. Each sampling call builds its own pipeline and hands the loop a launcher, which splits a
 * batch into paced submissions and copies positions, normals, ids and status back into host
 * candidates. The debug entry point loads the shader on each call, while the pool sampler loads it
 * once and reuses those words.
 */
#include "vulkan/turbid_sampler.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "vulkan/buffer.hpp"
#include "vulkan/spirv_interface.hpp"
#include "vulkan/submission_pacing.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_kernels.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

namespace {

using vulkan::Buffer;
using vulkan::TurbidKernelObjects;

constexpr uint32_t kSamplingBindings = 5;
// Names passed to check_vk_sampling, so that an error tells which Vulkan call failed.
constexpr vulkan::TurbidKernelLabels kSamplingLabels{"vkCreateDescriptorSetLayout", "vkCreatePipelineLayout",
                                                     "vkCreateShaderModule",        "vkCreateComputePipelines",
                                                     "vkCreateDescriptorPool",      "vkAllocateDescriptorSets"};

// The shader's push-constant block (64 bytes; the reserved words stay zero).
struct TurbidSamplingPushConstants {
    uint32_t triangle_count = 0;
    uint32_t stream_key = 0;
    uint32_t leaf_angle_distribution = 0;
    int32_t closed_orientation = 0;
    uint32_t first_index = 0;
    uint32_t count = 0;
    // These two words put bounds_min at byte 32, and reserved1 puts bounds_max at byte 48, so both
    // vectors start on 16-byte boundaries. Moving a field breaks the match with the shader even if
    // the total stays 64.
    uint32_t reserved0[2] = {0, 0};
    float bounds_min[3] = {0.0f, 0.0f, 0.0f};
    uint32_t reserved1 = 0;
    float bounds_max[3] = {0.0f, 0.0f, 0.0f};
    uint32_t reserved2 = 0;
};
static_assert(sizeof(TurbidSamplingPushConstants) == 64);

TurbidSamplingPushConstants sampling_push(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                                          uint32_t count) {
    const TurbidPlacedComponent& c = owner.component;
    TurbidSamplingPushConstants push;
    // Three consecutive entries form one triangle, so 36 entries give 12 triangles.
    push.triangle_count = static_cast<uint32_t>(owner.closed_triangles.size() / 3);
    push.stream_key = owner.stream_key;
    push.leaf_angle_distribution = c.leaf_angle_distribution;
    push.closed_orientation = c.closed_orientation;
    push.first_index = first_index;
    push.count = count;
    for (int a = 0; a < 3; ++a) {
        push.bounds_min[a] = c.bounds_min[a];
        push.bounds_max[a] = c.bounds_max[a];
    }
    return push;
}

// Never returns, which the switch in read_sampling_shader relies on. The problem text has to end
// with its own separator, as the path is appended directly.
[[noreturn]] void refuse_sampling_shader(const char* problem, const std::string& path) {
    throw std::runtime_error(std::string("Vulkan Turbid sampling shader ") + problem + path +
                             ". No fallback was performed.");
}

// What the sampler binds: set 0, five storage buffers, the element size of each.
struct SamplerBinding {
    const char* name;
    uint32_t element_bytes;
    bool written;
};
// The array index is the binding number, and the order matches the buffer list written in draw.
// The element sizes also have to agree with the 16 * n and 4 * n byte counts there.
constexpr SamplerBinding kSamplerBindings[kSamplingBindings] = {
    {"triangles", 16, false}, {"positions", 16, true}, {"normals", 16, true}, {"ids", 4, true}, {"status", 4, true}};

[[noreturn]] void refuse_interface(const std::string& reason, const std::string& path) {
    refuse_sampling_shader(("does not match the sampler's interface (" + reason + "): ").c_str(), path);
}

// The sampler's buffers may be bound only to a compute shader entered at "main"
// that declares each of them as the storage buffer the sampler fills or reads,
// and nothing else.
void check_sampler_interface(const std::vector<uint32_t>& words, const std::string& path) {
    vulkan::SpirvInterface module;
    if (!vulkan::read_spirv_interface(words, module)) refuse_sampling_shader("is invalid: ", path);
    bool entry = false;
    // One matching entry point is enough; further ones in the module are tolerated.
    for (const vulkan::SpirvEntryPoint& e : module.entry_points)
        entry = entry || (e.execution_model == vulkan::kSpirvGLCompute && e.name == "main");
    if (!entry) refuse_interface("no compute entry point \"main\"", path);
    // Records which bindings were seen. The first loop refuses unexpected or unsuitable bindings,
    // the second refuses absent ones, and only both together prove that the interface matches.
    bool declared[kSamplingBindings] = {};
    for (const vulkan::SpirvDescriptorBinding& b : module.bindings) {
        const std::string where = "set " + std::to_string(b.set) + " binding " + std::to_string(b.binding);
        // Has to come before the table lookup below, which a binding of 5 or more would index out
        // of range.
        if (b.set != 0 || b.binding >= kSamplingBindings) refuse_interface(where + " is not a sampler buffer", path);
        const SamplerBinding& expected = kSamplerBindings[b.binding];
        const std::string what = "binding " + std::to_string(b.binding) + " (" + expected.name + ")";
        if (!b.storage_buffer) refuse_interface(what + " is not a storage buffer", path);
        // Checked only for outputs; the triangles may be declared writable or read-only.
        if (expected.written && !b.writable) refuse_interface(what + " is read-only", path);
        // The stride decides where the shader finds element i. Positions with a 12-byte stride,
        // for instance, would be refused, because the host reads them back as 16-byte elements.
        if (b.runtime_array_stride != expected.element_bytes)
            refuse_interface(what + " does not hold " + std::to_string(expected.element_bytes) + "-byte elements",
                             path);
        declared[b.binding] = true;
    }
    for (uint32_t k = 0; k < kSamplingBindings; ++k)
        if (!declared[k])
            refuse_interface("binding " + std::to_string(k) + " (" + kSamplerBindings[k].name + ") is not declared",
                             path);
}

// The shader file as words, checked before anything runs: the sampler's own
// messages for a missing or malformed file, then its interface.
std::vector<uint32_t> read_sampling_shader(const std::string& path) {
    std::vector<uint8_t> bytes;
    // The two failing cases need no break because the refusal throws.
    switch (vulkan::read_spirv_file(path, bytes)) {
        case vulkan::SpirvFileStatus::missing:
            refuse_sampling_shader("is missing: ", path);
        case vulkan::SpirvFileStatus::invalid:
            refuse_sampling_shader("is invalid: ", path);
        case vulkan::SpirvFileStatus::valid:
            break;
    }
    std::vector<uint32_t> words = vulkan::spirv_words(bytes);
    // Done before the words are returned, so both entry points fail here and not during pipeline
    // creation or a dispatch.
    check_sampler_interface(words, path);
    return words;
}

// One batch of candidates per call on the pipeline of the running sampler, in
// paced submissions so that an interrupt is seen within about a second even
// in the largest batches. A candidate depends only on its index, so the split
// changes no candidate.
class VulkanCandidateLauncher {
public:
    VulkanCandidateLauncher(vulkan::VulkanContext& context, const TurbidKernelObjects& pipeline)
        : context_(context), pipeline_(pipeline) {}

    void operator()(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                    TurbidCandidateBatch& batch) const {
        const uint64_t triangle_bytes = sizeof(TurbidSamplingFloat4) * owner.closed_triangles.size();
        // Made once per batch and shared by its submissions, since the owner's geometry is the
        // same for each of them.
        Buffer triangles(context_, triangle_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vulkan::kHostVisibleCoherent);
        triangles.upload(owner.closed_triangles.data(), triangle_bytes, 0);
        vulkan::SubmissionPacer pacer(kFirstCandidateSubmission, batch.size());
        vulkan::run_paced_submissions(batch.size(), pacer, [&](uint64_t first, uint64_t count) {
            // The pacer counts from 0 within the batch, the shader from the start of the owner's
            // candidates. With first_index 1,000, a submission starting at 65,536 draws candidate
            // 66,536 into batch[65536].
            draw(owner, triangles, first_index + static_cast<uint32_t>(first), &batch[first], count);
        });
    }

private:
    static constexpr uint64_t kFirstCandidateSubmission = 1 << 16;

    // Candidates first_index .. first_index + n - 1 into out[0 .. n - 1].
    void draw(const PreparedTurbidSamplingOwner& owner, const Buffer& triangles, uint32_t first_index,
              TurbidSamplingCandidate* out, uint64_t n) const {
        const uint32_t usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // The output buffers are sized for this submission and live only until draw returns. They
        // are host-visible and coherent, so the results can be downloaded without a staging copy.
        Buffer positions(context_, 16 * n, usage, vulkan::kHostVisibleCoherent);
        Buffer normals(context_, 16 * n, usage, vulkan::kHostVisibleCoherent);
        Buffer ids(context_, 4 * n, usage, vulkan::kHostVisibleCoherent);
        Buffer status(context_, 4 * n, usage, vulkan::kHostVisibleCoherent);

        // Kept apart from pipeline_, whose layout it borrows: the pool goes with this call while
        // the pipeline serves the next one.
        TurbidKernelObjects call(context_.device);  // the submission's descriptor pool
        const VkDescriptorSet set = vulkan::create_turbid_descriptor_set(call, pipeline_.set_layout, kSamplingBindings,
                                                                         check_vk_sampling, kSamplingLabels);
        // The list order gives bindings 0 to 4, as in kSamplerBindings.
        vulkan::write_storage_buffer_descriptors(context_.device, set,
                                                 {&triangles, &positions, &normals, &ids, &status});
        const TurbidSamplingPushConstants push = sampling_push(owner, first_index, static_cast<uint32_t>(n));
        const vulkan::TurbidKernelBinding kernel{pipeline_.pipeline, pipeline_.layout, set};
        auto record_turbid_sampling_dispatch = [&](VkCommandBuffer cmd) {
            // The barrier makes the shader's writes visible to the host, which reads the four
            // output buffers right after the submission.
            vulkan::record_turbid_dispatch(cmd, kernel, &push, sizeof(push), n, vulkan::TurbidBarrier::compute_to_host);
        };
        // The downloads below and the release of the local buffers both require that the device
        // has finished when this returns.
        context_.immediate_submit(record_turbid_sampling_dispatch);

        std::vector<TurbidSamplingFloat4> position_values(n, TurbidSamplingFloat4{0, 0, 0, 0});
        std::vector<TurbidSamplingFloat4> normal_values(n, TurbidSamplingFloat4{0, 0, 0, 0});
        std::vector<uint32_t> id_values(n, 0), status_values(n, 0);
        positions.download(position_values.data(), 16 * n, 0);
        normals.download(normal_values.data(), 16 * n, 0);
        ids.download(id_values.data(), 4 * n, 0);
        status.download(status_values.data(), 4 * n, 0);
        for (uint64_t i = 0; i < n; ++i) {
            TurbidSamplingCandidate& c = out[i];
            // Only x, y and z are kept; the fourth component exists to fill the 16-byte element.
            c.position[0] = position_values[i].x;
            c.position[1] = position_values[i].y;
            c.position[2] = position_values[i].z;
            c.normal[0] = normal_values[i].x;
            c.normal[1] = normal_values[i].y;
            c.normal[2] = normal_values[i].z;
            // The index is the one the shader reported, not one computed from first_index + i.
            c.index = id_values[i];
            c.status = status_values[i];
        }
    }

    // Both members are references, so the launcher must not outlive the context or the pipeline it
    // was built with.
    vulkan::VulkanContext& context_;
    const TurbidKernelObjects& pipeline_;
};

}  // namespace

void check_vk_sampling(VkResult result, const char* label) {
    // Anything but VK_SUCCESS throws, including positive status codes. Running out of device
    // memory while creating the pipeline reads "Vulkan Turbid sampling: vkCreateComputePipelines
    // failed (-2)".
    if (result != VK_SUCCESS)
        throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + label + " failed (" +
                                 std::to_string(static_cast<int32_t>(result)) + ")");
}

namespace {

// The sampling loop on a pipeline of the checked shader words.
TurbidSamplingDebugResult sample_with_shader(vulkan::VulkanContext& context, const std::vector<uint32_t>& words,
                                             const TurbidSamplingDebugRequest& request) {
    TurbidKernelObjects pipeline(context.device);
    // The layouts come first because the pipeline is created against them. The push size given
    // here has to equal the one each dispatch pushes.
    vulkan::create_turbid_layouts(pipeline, kSamplingBindings, sizeof(TurbidSamplingPushConstants), check_vk_sampling,
                                  kSamplingLabels);
    vulkan::create_turbid_pipeline(context, pipeline, words, check_vk_sampling, kSamplingLabels);
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{1, "vulkan.slang.turbid_sampling", true};
    // The launcher is a temporary that refers to the local pipeline, so it is valid for this call
    // only; the loop has to be done with it before returning.
    return execute_turbid_sampling_debug(request, identity, VulkanCandidateLauncher(context, pipeline));
}

}  // namespace

TurbidSamplingDebugResult debug_turbid_samples_vulkan(vulkan::VulkanContext& context, const std::string& shader_path,
                                                      const TurbidSamplingDebugRequest& request) {
    return sample_with_shader(context, read_sampling_shader(shader_path), request);
}

TurbidPoolSampler vulkan_turbid_pool_sampler(vulkan::VulkanContext& context, const std::string& shader_path) {
    // Read and checked when the call starts, also when it draws nothing; the
    // words checked are the words run.
    auto words = std::make_shared<const std::vector<uint32_t>>(read_sampling_shader(shader_path));
    // Copies of the sampler share one immutable word vector, so changing the file later has no
    // effect on them. The context is captured by reference and has to outlive each copy.
    return [&context, words](const TurbidSamplingDebugRequest& request) {
        return sample_with_shader(context, *words, request);
    };
}

}  // namespace qaro::backend
