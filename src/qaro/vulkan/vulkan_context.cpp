/*
 * Opens one Vulkan device for compute and ray queries and runs short command recordings on it
 * synchronously. Opening goes from instance to device choice, logical device, queue, extension
 * entry points and command objects, each step using handles from the ones before; destroy releases
 * them in reverse and copes with a partly opened context. Submissions share one command buffer and
 * one fence, which is signalled whenever no submission is under way. That resting state lets the
 * next call start, so failed recordings have to restore it.
 */
#include "vulkan/vulkan_context.hpp"

#include <stdexcept>
#include <utility>

#include "vulkan/pipeline_compile.hpp"

namespace qaro::vulkan {

namespace {

VkInstance create_instance() {
    uint32_t version = VK_API_VERSION_1_0;
    vk_check(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    // The loader's version is checked before an instance is requested with it.
    require_instance_version(version);
    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "QAROPRO";
    app.applicationVersion = 0x3002;
    app.pEngineName = "QAROPRO";
    app.engineVersion = 0x3002;
    // Version 1.2 has buffer device addresses in core, so the device setup enables them through a
    // feature record without listing an extension.
    app.apiVersion = VK_API_VERSION_1_2;
    auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    vk_check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

// Uses Vulkan's two-call pattern: the first call gets the count, the second fills the array. The
// final resize drops entries the second call did not fill, should it report fewer devices.
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    uint32_t count = 0;
    vk_check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    vk_check(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    devices.resize(count);
    return devices;
}

// Gathers raw facts about a device without judging them; describe_device turns the report into the
// compatibility flag that open filters on.
DeviceReport report_device(VkPhysicalDevice device, uint32_t index) {
    DeviceReport r;
    r.physical_index = index;
    vkGetPhysicalDeviceProperties(device, &r.properties);
    vkGetPhysicalDeviceMemoryProperties(device, &r.memory);
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
    r.queue_families.resize(families);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, r.queue_families.data());
    uint32_t count = 0;
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> extensions(count);
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()),
             "vkEnumerateDeviceExtensionProperties");
    // Stops at the count written by the second call, which may be lower than the vector's size.
    for (uint32_t i = 0; i < count; ++i) r.extensions.insert(extensions[i].extensionName);
    auto ray_query = vk_struct<VkPhysicalDeviceRayQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR);
    auto accel = vk_struct<VkPhysicalDeviceAccelerationStructureFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR);
    auto address = vk_struct<VkPhysicalDeviceBufferDeviceAddressFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES);
    auto features = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // The records form one chain, features to address to accel to ray_query, so a single query
    // fills them all. They start zeroed, so a record the driver does not recognise reads as an
    // unsupported feature.
    features.pNext = &address;
    address.pNext = &accel;
    accel.pNext = &ray_query;
    vkGetPhysicalDeviceFeatures2(device, &features);
    r.acceleration_structure_feature = accel.accelerationStructure == VK_TRUE;
    r.ray_query_feature = ray_query.rayQuery == VK_TRUE;
    r.buffer_device_address_feature = address.bufferDeviceAddress == VK_TRUE;
    return r;
}

// Destroys the instance unless released, also when an exception leaves the scope.
struct InstanceGuard {
    VkInstance instance;
    ~InstanceGuard() {
        if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    }
};

}  // namespace

// Lists devices through a temporary instance that the guard destroys on return or on an exception.
// Incompatible devices stay in the list, whereas the constructor's index counts compatible ones
// only.
std::vector<DeviceInfo> VulkanContext::enumerate_devices() {
    InstanceGuard guard{create_instance()};
    const std::vector<VkPhysicalDevice> physical = enumerate_physical_devices(guard.instance);
    std::vector<DeviceInfo> infos;
    for (uint32_t i = 0; i < physical.size(); ++i) infos.push_back(describe_device(report_device(physical[i], i)));
    std::vector<DeviceInfo> sorted;
    // Moving out of infos relies on the order naming each index at most once.
    for (size_t k : device_order(infos)) sorted.push_back(std::move(infos[k]));
    return sorted;
}

VulkanContext::VulkanContext(int device) {
    // Rejected before anything is created, and it keeps the later cast to size_t from turning a
    // negative index into a huge one.
    if (device < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    try {
        open(device);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever open had
        // created is released here.
        destroy();
        throw;
    }
}

VulkanContext::~VulkanContext() { destroy(); }

// Compatible devices are collected first and sorted afterwards, so `requested` is a position in
// the sorted compatible list, not a physical device index.
void VulkanContext::open(int requested) {
    device_index = requested;
    instance = create_instance();
    const std::vector<VkPhysicalDevice> physical = enumerate_physical_devices(instance);
    std::vector<VkPhysicalDevice> handles;
    std::vector<DeviceInfo> infos;
    for (uint32_t i = 0; i < physical.size(); ++i) {
        DeviceInfo info = describe_device(report_device(physical[i], i));
        if (!info.compatible) continue;
        handles.push_back(physical[i]);
        infos.push_back(std::move(info));
    }
    if (infos.empty()) throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
    const std::vector<size_t> order = device_order(infos);
    // Must precede the lookups below, which index the order without a bounds check.
    if (static_cast<size_t>(requested) >= infos.size())
        throw std::out_of_range("Vulkan compatible device index " + std::to_string(requested) + " is outside [0, " +
                                std::to_string(infos.size()) + ")");
    // The order holds positions in the filtered lists. If physical devices 0 and 2 are compatible
    // and the order is {1, 0}, request 0 takes handles[1], which is physical device 2.
    physical_device = handles[order[requested]];
    selected_device_info = infos[order[requested]];
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family_table(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &families, family_table.data());
    queue_family_index = choose_compute_queue_family(family_table);
    create_logical_device();
    // Index 0 is the sole queue requested from this family. Queues belong to the device and are
    // not destroyed separately.
    vkGetDeviceQueue(device, queue_family_index, 0, &queue);
    load_entry_points();
    create_command_objects();
}

void VulkanContext::create_logical_device() {
    const float priority = 1.0f;
    auto queue_info = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = queue_family_index;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // The acceleration structure extension depends on deferred host operations, so that one is
    // enabled as well although nothing here calls it. The count set below must match this array.
    const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
    // Support reported by a device does not switch a feature on; it must be requested at creation.
    // The records are linked from the tail, and all of them, like the priority, must stay alive
    // until vkCreateDevice returns.
    auto ray_query = vk_struct<VkPhysicalDeviceRayQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR);
    ray_query.rayQuery = VK_TRUE;
    auto accel = vk_struct<VkPhysicalDeviceAccelerationStructureFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR);
    accel.accelerationStructure = VK_TRUE;
    accel.pNext = &ray_query;
    auto address = vk_struct<VkPhysicalDeviceBufferDeviceAddressFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES);
    address.bufferDeviceAddress = VK_TRUE;
    address.pNext = &accel;
    auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &address;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = 3;
    info.ppEnabledExtensionNames = extensions;
    vk_check(vkCreateDevice(physical_device, &info, nullptr, &device), "vkCreateDevice");
}

// Extension commands are fetched from the device at run time, so this needs the logical device
// with its extensions enabled. The pointers are valid for this device only, and a missing one
// stops the opening with its name.
void VulkanContext::load_entry_points() {
    auto load = [this](const char* name) {
        PFN_vkVoidFunction f = vkGetDeviceProcAddr(device, name);
        if (f == nullptr) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
        return f;
    };
    vkCreateAccelerationStructureKHR =
        reinterpret_cast<PFN_vkCreateAccelerationStructureKHR>(load("vkCreateAccelerationStructureKHR"));
    vkDestroyAccelerationStructureKHR =
        reinterpret_cast<PFN_vkDestroyAccelerationStructureKHR>(load("vkDestroyAccelerationStructureKHR"));
    vkGetAccelerationStructureBuildSizesKHR =
        reinterpret_cast<PFN_vkGetAccelerationStructureBuildSizesKHR>(load("vkGetAccelerationStructureBuildSizesKHR"));
    vkCmdBuildAccelerationStructuresKHR =
        reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(load("vkCmdBuildAccelerationStructuresKHR"));
    vkGetAccelerationStructureDeviceAddressKHR = reinterpret_cast<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
        load("vkGetAccelerationStructureDeviceAddressKHR"));
}

void VulkanContext::create_command_objects() {
    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // The reset flag is what permits resetting the command buffer on its own, as each immediate
    // submission does.
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = queue_family_index;
    vk_check(vkCreateCommandPool(device, &pool, nullptr, &command_pool), "vkCreateCommandPool");
    auto alloc = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vk_check(vkAllocateCommandBuffers(device, &alloc, &command_buffer), "vkAllocateCommandBuffers(immediate)");
    auto fence_info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    // Created signalled because immediate_submit waits before it records; an unsignalled fence
    // would block the first call forever.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vk_check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence(immediate)");
}

// Null checks let this run after an opening that stopped at any step, and clearing the handles
// makes a second call harmless.
void VulkanContext::destroy() {
    if (device != VK_NULL_HANDLE) {
        // Pipeline compiles use the device, so they must end before it goes; the idle wait then
        // covers submitted work before the fence and pool are destroyed.
        finish_pipeline_compiles(device);
        vkDeviceWaitIdle(device);
        if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
        // Destroying the pool also frees its command buffer.
        if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    fence = VK_NULL_HANDLE;
    command_pool = VK_NULL_HANDLE;
    command_buffer = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
}

// Records, submits and waits, so the work has finished when this returns normally. `record` must
// not call this method again: the inner call would wait forever on the fence reset here. No lock
// is taken, so calls on one context must not overlap.
void VulkanContext::immediate_submit(const std::function<void(VkCommandBuffer)>& record) const {
    await_abandoned_pipeline_warm_ups(device);
    vk_check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate)");
    vk_check(vkResetFences(device, 1, &fence), "vkResetFences(immediate)");
    // From the reset until a successful submit nothing will signal the fence. An exception in
    // between, including one from `record`, would leave the next call waiting forever unless the
    // fence is restored.
    try {
        vk_check(vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer(immediate)");
        auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(command_buffer, &begin), "vkBeginCommandBuffer");
        record(command_buffer);  // an empty function raises std::bad_function_call
        vk_check(vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer;
        vk_check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
    } catch (...) {
        restore_after_failed_submit();
        throw;
    }
    // Kept outside the try block because the work may now be in flight, and the restore step
    // assumes it was never submitted.
    vk_check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate completion)");
}

// Nothing of the failed call is in flight (it was never submitted), so the
// command buffer can be reset; a fresh fence created signalled replaces the
// unsignalled one. Failures here are ignored: the original error is reported.
void VulkanContext::restore_after_failed_submit() const {
    vkDeviceWaitIdle(device);
    vkResetCommandBuffer(command_buffer, 0);
    auto info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence replacement = VK_NULL_HANDLE;
    // The old fence is destroyed only once its replacement exists, so the member keeps a valid
    // handle either way.
    if (vkCreateFence(device, &info, nullptr, &replacement) == VK_SUCCESS) {
        vkDestroyFence(device, fence, nullptr);
        fence = replacement;
        return;
    }
    vkQueueSubmit(queue, 0, nullptr, fence);  // an empty batch still signals the fence
}

uint32_t VulkanContext::find_memory_type(uint32_t type_bits, uint32_t properties) const {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    return choose_memory_type(memory, type_bits, properties);
}

uint32_t VulkanContext::memory_type_flags(uint32_t type) const {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    // Entries past memoryTypeCount carry no meaning, so an index out of range reports no flags
    // instead of reading one.
    return type < memory.memoryTypeCount ? memory.memoryTypes[type].propertyFlags : 0u;
}

}  // namespace qaro::vulkan
