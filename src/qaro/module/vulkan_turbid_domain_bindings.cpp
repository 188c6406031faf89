// The nine _vulkan Turbid domain functions: the domain bodies on the Vulkan
// scene with the Vulkan sampler, whose shader file is the `artifact` argument.
#include <pybind11/pybind11.h>

#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_sampler.hpp"

namespace qaro::module {

void bind_vulkan_turbid_domain_functions(py::module_& m) {
    bind_device_turbid_domain_functions<vulkan::VulkanContext, vulkan::VulkanSceneManager,
                                        backend::vulkan_turbid_pool_sampler>(m, "_vulkan", kVulkanTurbidDomainTags);
}

}  // namespace qaro::module
