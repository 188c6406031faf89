// Python class VulkanContext and the module function list_vulkan_devices.
#include <pybind11/pybind11.h>

#include "module/vulkan_bindings.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::module {

namespace py = pybind11;
using vulkan::DeviceInfo;
using vulkan::VulkanContext;

namespace {

// The caller supplies device_index because it depends on the position among the other devices,
// which the info record alone does not give.
py::dict device_dict(const DeviceInfo& info, int device_index) {
    py::dict d;
    d["device_index"] = device_index;
    d["physical_index"] = info.physical_index;
    d["name"] = info.name;
    d["vendor_id"] = info.vendor_id;
    d["device_id"] = info.device_id;
    d["device_type"] = info.device_type;
    d["is_discrete"] = info.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    d["api_version"] = info.api_version;
    // Shifting by 20 divides by 1048576 and rounds down: 8589934592 becomes 8192.
    d["device_local_memory_mb"] = info.device_local_memory >> 20;
    d["has_compute_queue"] = info.has_compute_queue;
    d["has_acceleration_structure"] = info.has_acceleration_structure;
    d["has_ray_query"] = info.has_ray_query;
    d["has_buffer_device_address"] = info.has_buffer_device_address;
    d["compatible"] = info.compatible;
    d["unavailable_reason"] = info.unavailable_reason;
    return d;
}

// Compatible devices are numbered in list order: the index VulkanContext takes.
py::list list_vulkan_devices() {
    // Incompatible devices stay in the list with index -1 and do not use up a number. Compatible,
    // incompatible, compatible gives 0, -1, 1, so the index can differ from the position in the
    // list.
    py::list out;
    int next_compatible = 0;
    for (const DeviceInfo& info : VulkanContext::enumerate_devices())
        out.append(device_dict(info, info.compatible ? next_compatible++ : -1));
    return out;
}

}  // namespace

void bind_vulkan_context_class(py::module_& m) {
    py::class_<VulkanContext> c(m, "VulkanContext");
    c.def(py::init<int>(), py::arg("device") = 0);
    c.def("device_name", &VulkanContext::device_name);
    c.def("device_index", &VulkanContext::device_index_value);
    c.def("physical_device_index", &VulkanContext::physical_device_index);
    c.def("total_vram_mb", &VulkanContext::total_vram_mb);
    c.def("api_version", &VulkanContext::api_version);
    // queue_family_index is a data member, so a lambda wraps it to make it a method call in Python
    // like the other accessors.
    c.def("queue_family_index", [](const VulkanContext& c) { return c.queue_family_index; });
}

void bind_list_vulkan_devices(py::module_& m) { m.def("list_vulkan_devices", &list_vulkan_devices); }

}  // namespace qaro::module
