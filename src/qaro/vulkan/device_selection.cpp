/*
 * Turns raw device reports into comparable descriptions, ranks them, and picks the queue family
 * and memory type to use on a device. describe_device fills in the capabilities, and
 * first_unmet_requirement then decides compatibility from them. device_order sorts by
 * device_precedes, which puts compatible devices first. The functions work only on the values
 * passed in and make no Vulkan calls.
 */
#include "vulkan/device_selection.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace qaro::vulkan {

namespace {

// Adds up the device-local heaps only; the second bound keeps a reported count from running past
// the fixed-size array.
uint64_t device_local_bytes(const VkPhysicalDeviceMemoryProperties& memory) {
    uint64_t total = 0;
    for (uint32_t h = 0; h < memory.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h)
        if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) total += memory.memoryHeaps[h].size;
    return total;
}

bool has_compute_family(const std::vector<VkQueueFamilyProperties>& families) {
    for (const VkQueueFamilyProperties& f : families)
        if (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT)) return true;
    return false;
}

}  // namespace

DeviceInfo describe_device(const DeviceReport& r) {
    DeviceInfo info;
    info.physical_index = r.physical_index;
    // strnlen stops at the array's end, so a name that fills it without a terminator is not read
    // beyond it.
    info.name.assign(r.properties.deviceName, strnlen(r.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    info.vendor_id = r.properties.vendorID;
    info.device_id = r.properties.deviceID;
    info.device_type = static_cast<uint32_t>(r.properties.deviceType);
    info.api_version = r.properties.apiVersion;
    info.device_local_memory = device_local_bytes(r.memory);
    info.has_compute_queue = has_compute_family(r.queue_families);
    // An extension being listed and its feature being supported are separate facts, and both are
    // needed. Deferred host operations is included because the acceleration-structure extension
    // depends on it.
    info.has_acceleration_structure = r.extensions.count(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                                      r.extensions.count(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) &&
                                      r.acceleration_structure_feature;
    info.has_ray_query = r.extensions.count(VK_KHR_RAY_QUERY_EXTENSION_NAME) && r.ray_query_feature;
    info.has_buffer_device_address = r.buffer_device_address_feature;
    // Must follow the assignments above, since the check reads those fields. An empty reason is
    // what marks a device as compatible.
    info.unavailable_reason = first_unmet_requirement(info);
    info.compatible = info.unavailable_reason.empty();
    return info;
}

// Reports only the first failure in this order: a Vulkan 1.1 device without ray query gets the
// version message alone.
std::string first_unmet_requirement(const DeviceInfo& info) {
    if (info.api_version < VK_API_VERSION_1_2) return "requires Vulkan 1.2";
    if (!info.has_compute_queue) return "no compute queue";
    if (!info.has_acceleration_structure) return "acceleration structures unavailable";
    if (!info.has_ray_query) return "ray query unavailable";
    if (!info.has_buffer_device_address) return "buffer device address unavailable";
    return "";
}

int device_type_rank(uint32_t device_type) {
    switch (device_type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// Each key counts only when all earlier ones tie, so a compatible integrated GPU precedes an
// incompatible discrete one whatever its memory. The physical index comes last so that otherwise
// identical devices still have a fixed order.
bool device_precedes(const DeviceInfo& a, const DeviceInfo& b) {
    if (a.compatible != b.compatible) return a.compatible;
    const int ra = device_type_rank(a.device_type), rb = device_type_rank(b.device_type);
    if (ra != rb) return ra < rb;
    if (a.device_local_memory != b.device_local_memory) return a.device_local_memory > b.device_local_memory;
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return a.name < b.name;  // std::string compares bytes; a prefix sorts first
    return a.physical_index < b.physical_index;
}

// Returns positions in `devices`, not physical indices: {2, 0, 1} means that devices[2] ranks
// first. Incompatible devices stay in the list, at its end.
std::vector<size_t> device_order(const std::vector<DeviceInfo>& devices) {
    std::vector<size_t> order(devices.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return device_precedes(devices[a], devices[b]); });
    return order;
}

// Prefers a compute family without graphics, then takes any with compute. Families {graphics +
// compute, compute} give 1; {graphics + compute} alone gives 0.
uint32_t choose_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families) {
    for (uint32_t i = 0; i < families.size(); ++i) {
        const VkQueueFamilyProperties& f = families[i];
        if (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT) && !(f.queueFlags & VK_QUEUE_GRAPHICS_BIT))
            return i;
    }
    for (uint32_t i = 0; i < families.size(); ++i)
        if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) return i;
    throw std::runtime_error("Vulkan: selected device has no compute queue");
}

uint32_t choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                            uint32_t properties) {
    // Bit i of type_bits allows type i. With type_bits 0b110, type 0 is skipped even if its flags
    // fit, and the lowest allowed type having all wanted flags wins; extra flags do no harm.
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i)
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & properties) == properties) return i;
    throw std::runtime_error("Vulkan: no compatible memory type");
}

void require_instance_version(uint32_t version) {
    // Packed versions hold the major number above the minor and the minor above the patch, so a
    // plain integer comparison orders them.
    if (version < VK_API_VERSION_1_2)
        throw std::runtime_error("Vulkan 1.2 or newer is required for the QARO Ray Query backend");
}

}  // namespace qaro::vulkan
