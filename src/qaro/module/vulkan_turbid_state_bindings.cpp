// The four _vulkan Turbid state functions: the state bodies on the Vulkan scene,
// whose states live in device Buffers and are reduced by the pinned kernel.
#include <pybind11/stl.h>

#include "module/turbid_state_bindings.hpp"
#include "module/turbid_state_bodies.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {

namespace {

constexpr TurbidStateTags kVulkanStateTags{"vulkan", "vulkan.slang.turbid_state", "vulkan.slang.turbid_state_reduction",
                                           "vulkan.slang.turbid_state_weighted_test"};

}  // namespace

void bind_vulkan_turbid_state_functions(py::module_& m) {
    bind_turbid_state_functions_of<vulkan::VulkanSceneManager, kVulkanStateTags>(m, "_vulkan");
}

}  // namespace qaro::module
