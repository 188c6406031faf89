#pragma once
// One call of a pinned field kernel: the pipeline objects built from its
// verified SPIR-V file, a descriptor pool with one set that binds buffer i at
// binding i (whole buffer), all destroyed when the call object goes.
#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_kernels.hpp"

namespace qaro::vulkan {

class VulkanContext;

class TurbidFieldKernelCall {
public:
    TurbidFieldKernelCall(VulkanContext& context, const std::string& path, const char* artifact, const char* digest,
                          uint32_t push_bytes, const std::vector<const Buffer*>& buffers);

    TurbidKernelBinding binding() const { return {objects_.pipeline, objects_.layout, set_}; }

private:
    TurbidKernelObjects objects_;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

}  // namespace qaro::vulkan
