// The _vulkan Turbid process functions and the Vulkan joint solve: the process
// bodies on the Vulkan scene, which stages and commits on the device itself.
#include "module/turbid_process_bodies.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {

namespace {

constexpr TurbidProcessTags kVulkanProcessTags{"vulkan",
                                               "vulkan.cpp.passive_source_contract",
                                               "vulkan.slang.turbid_radiation",
                                               "vulkan.slang.turbid_static_physiology",
                                               "vulkan.slang.turbid_energy_balance",
                                               "vulkan.slang.joint_thermo_physiology"};

}  // namespace

void bind_vulkan_turbid_process_functions(py::module_& m) {
    bind_turbid_process_functions_of<vulkan::VulkanSceneManager, kVulkanProcessTags>(m, "_vulkan");
}

void bind_vulkan_joint_thermo_physiology_functions(py::module_& m) {
    bind_joint_thermo_physiology_function_of<vulkan::VulkanSceneManager, kVulkanProcessTags>(m, "_vulkan");
}

}  // namespace qaro::module
