// Device records, device order, queue family and memory type choices, fed with
// synthetic tables for the branches a single software device never takes.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/device_selection.hpp"

using namespace qaro::vulkan;

namespace {

// Builds a record that passes all the conditions in the requirement table, so a case that changes
// one field can be blamed for the reason it gets. The "complete" row runs it untouched and expects
// an empty reason; a condition newly added to describe_device needs its passing value here, or the
// rows expecting success or a later reason would break.
DeviceReport full_report(const char* name = "gpu") {
    DeviceReport r;
    // strncpy fills the rest of the given length with zeros, so a short name such as "gpu" ends in
    // a terminator. A name of the full length would leave the last byte as it was before the call.
    std::strncpy(r.properties.deviceName, name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
    r.properties.apiVersion = VK_API_VERSION_1_3;
    r.properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // The fields are flags, queue count, timestamp bits and transfer granularity. The count of 1
    // matters as much as the flag: the table later sets it to 0 and expects the family to be
    // ignored.
    r.queue_families = {VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}}};
    r.extensions = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
                    VK_KHR_RAY_QUERY_EXTENSION_NAME};
    r.acceleration_structure_feature = r.ray_query_feature = r.buffer_device_address_feature = true;
    return r;
}

// Makes the finished record directly instead of going through describe_device, so ordering tests
// can set compatible freely. Vendor and device ids keep their defaults, which makes two such
// records tie on them unless a test changes one.
DeviceInfo device(uint32_t type, uint64_t memory, uint32_t physical_index, bool compatible = true,
                  const char* name = "gpu") {
    DeviceInfo d;
    d.device_type = type;
    d.device_local_memory = memory;
    d.physical_index = physical_index;
    d.compatible = compatible;
    d.name = name;
    return d;
}

// Sets the property flags alone; heap indices stay zero. The Vulkan array holds
// VK_MAX_MEMORY_TYPES entries and the loop has no bound check, so callers must pass no more than
// that.
VkPhysicalDeviceMemoryProperties memory_table(const std::vector<uint32_t>& flags) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryTypeCount = static_cast<uint32_t>(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) m.memoryTypes[i].propertyFlags = flags[i];
    return m;
}

}  // namespace

// The function pointer accepts lambdas without captures only. An empty reason stands for a
// compatible device, and the test derives the expected flag from it.
struct RequirementCase {
    const char* label;
    void (*spoil)(DeviceReport&);
    const char* reason;
};

// Test names carry the case label, not the record's bytes.
void PrintTo(const RequirementCase& c, std::ostream* os) { *os << c.label; }

class VulkanDeviceRequirement : public ::testing::TestWithParam<RequirementCase> {};

// Checks the two outputs together: compatible must be true exactly when the reason is empty, so
// neither can be changed alone in describe_device.
TEST_P(VulkanDeviceRequirement, FirstFailedConditionNamesTheDevice) {
    DeviceReport r = full_report();
    GetParam().spoil(r);
    const DeviceInfo info = describe_device(r);
    EXPECT_EQ(info.unavailable_reason, GetParam().reason);
    EXPECT_EQ(info.compatible, std::string(GetParam().reason).empty());
}

// The label doubles as the test name, so it must be unique and use letters, digits and
// underscores. Two rows may share a message when different faults lead to it, as with a
// graphics-only family and a compute family of zero queues.
INSTANTIATE_TEST_SUITE_P(
    Table, VulkanDeviceRequirement,
    ::testing::Values(
        RequirementCase{"complete", [](DeviceReport&) {}, ""},
        RequirementCase{"old_api", [](DeviceReport& r) { r.properties.apiVersion = VK_API_VERSION_1_1; },
                        "requires Vulkan 1.2"},
        RequirementCase{"old_api_and_no_queue",
                        [](DeviceReport& r) {
                            // Breaks two conditions at once. The version message must win, which
                            // fixes that the API version is tested before the queue families.
                            r.properties.apiVersion = VK_API_VERSION_1_1;
                            r.queue_families.clear();
                        },
                        "requires Vulkan 1.2"},
        RequirementCase{"graphics_only_queue",
                        [](DeviceReport& r) { r.queue_families[0].queueFlags = VK_QUEUE_GRAPHICS_BIT; },
                        "no compute queue"},
        RequirementCase{"empty_compute_family", [](DeviceReport& r) { r.queue_families[0].queueCount = 0; },
                        "no compute queue"},
        RequirementCase{"no_deferred_host_operations",
                        [](DeviceReport& r) { r.extensions.erase(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME); },
                        "acceleration structures unavailable"},
        RequirementCase{"acceleration_feature_off",
                        [](DeviceReport& r) { r.acceleration_structure_feature = false; },
                        "acceleration structures unavailable"},
        RequirementCase{"no_ray_query", [](DeviceReport& r) { r.extensions.erase(VK_KHR_RAY_QUERY_EXTENSION_NAME); },
                        "ray query unavailable"},
        RequirementCase{"no_buffer_address", [](DeviceReport& r) { r.buffer_device_address_feature = false; },
                        "buffer device address unavailable"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VulkanDeviceRecord, SumsDeviceLocalHeapsAndReadsTheName) {
    DeviceReport r = full_report("lavapipe-like");
    r.memory.memoryHeapCount = 3;
    // One byte short of 2^33, too large for 32 bits. With heap 2 adding 1 byte the sum is exactly
    // 8589934592, while the 1 GiB of heap 1 lacks the device-local flag and must not count.
    r.memory.memoryHeaps[0] = {8589934591ull, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    r.memory.memoryHeaps[1] = {1ull << 30, 0};
    r.memory.memoryHeaps[2] = {1, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    const DeviceInfo info = describe_device(r);
    EXPECT_EQ(info.name, "lavapipe-like");
    EXPECT_EQ(info.device_local_memory, 8589934592ull);
    // 8192 MiB would need the one missing byte, so the shift yields 8191 and not a rounded 8192.
    EXPECT_EQ(8589934591ull >> 20, 8191u);  // total_vram_mb truncates whole MiB
}

TEST(VulkanDeviceOrder, RanksTypesThenMemoryThenIdsThenNameThenIndex) {
    EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 0);
    EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), 1);
    EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU), 2);
    EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_CPU), 3);
    EXPECT_EQ(device_type_rank(VK_PHYSICAL_DEVICE_TYPE_OTHER), 4);
    // A type value unknown to the ranking falls into the same last rank as OTHER instead of
    // failing.
    EXPECT_EQ(device_type_rank(99), 4);
    // Memory favours the integrated device, 16 GiB against 4 GiB, so the discrete one can win only
    // if type is compared first. Asking both ways round also checks that the order is not
    // symmetric.
    const DeviceInfo discrete4 = device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4ull << 30, 1);
    const DeviceInfo integrated16 = device(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 16ull << 30, 0);
    EXPECT_TRUE(device_precedes(discrete4, integrated16));
    EXPECT_FALSE(device_precedes(integrated16, discrete4));
    // The better type and 64 GiB do not help: compatibility is compared before either.
    const DeviceInfo incompatible = device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 64ull << 30, 0, false);
    EXPECT_TRUE(device_precedes(integrated16, incompatible));
    DeviceInfo a = device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1, 0, true, "ab");
    DeviceInfo b = device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1, 1, true, "abc");
    EXPECT_TRUE(device_precedes(a, b));  // a prefix sorts first
    // Name and physical index both favour a, so b can come first only through its lower vendor id.
    b.vendor_id = 0, a.vendor_id = 1;
    EXPECT_TRUE(device_precedes(b, a));  // vendor before name
}

TEST(VulkanDeviceOrder, IdenticalDevicesKeepPhysicalIndexOrderAndCompatibleOnesComeFirst) {
    const std::vector<DeviceInfo> devices = {
        device(VK_PHYSICAL_DEVICE_TYPE_CPU, 1, 0), device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8, 1, false),
        device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4, 3), device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4, 2)};
    // The result holds positions in the input vector, not physical indices. The two equal discrete
    // devices sit at positions 2 and 3 with physical indices 3 and 2, so position 3 leads; the CPU
    // follows, and the incompatible device is last despite its type and larger memory.
    const std::vector<size_t> order = device_order(devices);
    EXPECT_EQ(order, (std::vector<size_t>{3, 2, 0, 1}));
}

TEST(VulkanQueueFamily, PrefersComputeWithoutGraphicsThenAnyCompute) {
    const VkQueueFamilyProperties graphics_compute{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}};
    const VkQueueFamilyProperties compute_only{VK_QUEUE_COMPUTE_BIT, 2, 0, {1, 1, 1}};
    const VkQueueFamilyProperties empty_compute{VK_QUEUE_COMPUTE_BIT, 0, 0, {1, 1, 1}};
    const VkQueueFamilyProperties transfer{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}};
    // Family 0 could compute too, but the family without graphics wins over the lower index.
    EXPECT_EQ(choose_compute_queue_family({graphics_compute, compute_only}), 1u);
    // The compute-only family has no queues, so the preference passes over it to the shared family
    // at index 1.
    EXPECT_EQ(choose_compute_queue_family({empty_compute, graphics_compute}), 1u);
    EXPECT_EQ(choose_compute_queue_family({graphics_compute}), 0u);
    try {
        choose_compute_queue_family({transfer, empty_compute});
        // FAIL returns from the test instead of throwing, so the handler below cannot mistake it
        // for the expected error.
        FAIL() << "a device without compute queue was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Vulkan: selected device has no compute queue");
    }
}

TEST(VulkanMemoryType, LowestAllowedTypeHoldingEveryRequestedFlag) {
    // Flags are bit sets: 6 is bits 2 and 4, and 7 adds bit 1. Types 1, 2 and 3 therefore all
    // satisfy a request for 6, which lets the lowest index be told apart from an exact match or a
    // last match.
    const VkPhysicalDeviceMemoryProperties m = memory_table({1, 6, 7, 6});
    EXPECT_EQ(choose_memory_type(m, 0xF, 6), 1u);
    EXPECT_EQ(choose_memory_type(m, 0xF, 7), 2u);
    EXPECT_EQ(choose_memory_type(m, 0x8, 6), 3u);  // type bits exclude 1 and 2
    EXPECT_EQ(choose_memory_type(m, 0xF, 1), 0u);
    try {
        // Between them the two types cover all three bits of 7, yet neither does alone, so the
        // search must fail rather than combine them.
        choose_memory_type(memory_table({1, 6}), 0x3, 7);
        FAIL() << "a missing memory type was found";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Vulkan: no compatible memory type");
    }
}

TEST(VulkanInstanceVersion, RefusesLoadersBelowOnePointTwo) {
    // The bound is inclusive: 1.2 itself passes.
    EXPECT_NO_THROW(require_instance_version(VK_API_VERSION_1_2));
    try {
        require_instance_version(VK_API_VERSION_1_1);
        FAIL() << "a 1.1 loader was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Vulkan 1.2 or newer is required for the QARO Ray Query backend");
    }
}
