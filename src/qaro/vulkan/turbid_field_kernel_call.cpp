/*
 * Assembles everything one field kernel dispatch needs, and turns a failed Vulkan call into an
 * exception that names the step. Layouts are made first because the pipeline and the descriptor
 * set are both created against them. The buffers are written into the set last, after which
 * binding() hands out handles that a dispatch can record.
 */
#include "vulkan/turbid_field_kernel_call.hpp"

#include <stdexcept>

#include "vulkan/turbid_artifacts.hpp"
#include "vulkan/turbid_field_kernels.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

void check_turbid_field_vk(VkResult result, const char* label) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid field: ") + label + " failed");
}

}  // namespace qaro::backend

namespace qaro::vulkan {

namespace {

constexpr TurbidKernelLabels kFieldLabels{"descriptor layout", "pipeline layout", "shader module",
                                          "compute pipeline",  "descriptor pool", "descriptor set"};

}  // namespace

// If a step throws, objects_ is already constructed, so its destructor still releases the handles
// made up to then.
TurbidFieldKernelCall::TurbidFieldKernelCall(VulkanContext& context, const std::string& path, const char* artifact,
                                             const char* digest, uint32_t push_bytes,
                                             const std::vector<const Buffer*>& buffers)
    : objects_(context.device) {
    // A buffer's place in the list is its binding number: four buffers give bindings 0 to 3.
    const uint32_t bindings = static_cast<uint32_t>(buffers.size());
    create_turbid_layouts(objects_, bindings, push_bytes, backend::check_turbid_field_vk, kFieldLabels);
    const std::vector<uint32_t> words = backend::read_verified_turbid_spirv(path, artifact, digest);
    create_turbid_pipeline(context, objects_, words, backend::check_turbid_field_vk, kFieldLabels);
    set_ = create_turbid_descriptor_set(objects_, objects_.set_layout, bindings, backend::check_turbid_field_vk,
                                        kFieldLabels);
    write_storage_buffer_descriptors(context.device, set_, buffers);
}

}  // namespace qaro::vulkan
