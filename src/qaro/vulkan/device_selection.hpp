#pragma once
// Device records and the choices made from them: compatibility, device order,
// compute queue family and memory type. Pure functions over plain tables, so the
// branches a single software device never takes are testable with synthetic
// device, queue and memory tables.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qaro::vulkan {

struct DeviceInfo {
    uint32_t physical_index = 0;
    std::string name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t device_type = 0;  // VkPhysicalDeviceType
    uint32_t api_version = 0;
    uint64_t device_local_memory = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

// What the driver reports of one physical device, gathered before any judgement.
struct DeviceReport {
    uint32_t physical_index = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::vector<VkQueueFamilyProperties> queue_families;
    std::set<std::string> extensions;
    bool acceleration_structure_feature = false;
    bool ray_query_feature = false;
    bool buffer_device_address_feature = false;
};

// The device record of a report, with its compatibility judged.
DeviceInfo describe_device(const DeviceReport& report);

// The first failed requirement in the order the backend checks them, or "".
std::string first_unmet_requirement(const DeviceInfo& info);

// Discrete 0, integrated 1, virtual 2, CPU 3, anything else 4.
int device_type_rank(uint32_t device_type);

// Compatible first, then type rank, more device-local memory, vendor id,
// device id, name (byte-wise) and physical index.
bool device_precedes(const DeviceInfo& a, const DeviceInfo& b);

// Stable sort by device_precedes; the permutation applied is returned so that
// callers can carry handles along.
std::vector<size_t> device_order(const std::vector<DeviceInfo>& devices);

// A compute family without graphics first, else any compute family.
uint32_t choose_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families);

// Lowest memory type allowed by `type_bits` whose flags hold every bit of `properties`.
uint32_t choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                            uint32_t properties);

// The loader's instance version must be 1.2 or newer.
void require_instance_version(uint32_t version);

}  // namespace qaro::vulkan
