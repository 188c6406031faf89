// The six _vulkan Turbid field functions: the field bodies on the Vulkan scene,
// whose commit builds each field's tree and bins on the device.
#include <pybind11/pybind11.h>

#include "module/turbid_field_bindings.hpp"
#include "module/turbid_field_bodies.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {

namespace {

constexpr TurbidFieldTags kVulkanFieldTags{"vulkan",
                                           "vulkan.slang.turbid_field",
                                           "vulkan.slang.turbid_thermal_source",
                                           "vulkan.slang.turbid_sif_source",
                                           "vulkan.slang.turbid_field_lookup",
                                           true};

}  // namespace

void bind_vulkan_turbid_field_functions(py::module_& m) {
    bind_turbid_field_functions_of<vulkan::VulkanSceneManager>(m, "_vulkan", kVulkanFieldTags);
}

}  // namespace qaro::module
