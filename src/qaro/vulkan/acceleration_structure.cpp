/*
 * Builds Vulkan acceleration structures on the device: a bottom level from one triangle mesh and a
 * top level from a buffer of instance records. Both builders only describe their geometry and
 * leave sizing, allocation, the build and the address query to one shared helper. A bottom level's
 * device address goes into the instance record, so it must be built before the records are written
 * and the top level is built from them. The result owns its handle and storage and keeps a pointer
 * to the context, which must outlive it.
 */
#include "vulkan/acceleration_structure.hpp"

#include <stdexcept>
#include <string>

#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

namespace {

constexpr uint32_t kStorageUsage =
    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
constexpr uint32_t kScratchUsage = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// Sizes, storage, handle, one device build with temporary scratch, address.
std::unique_ptr<AccelerationStructure> build_structure(VulkanContext& context,
                                                       VkAccelerationStructureBuildGeometryInfoKHR& build,
                                                       uint32_t primitive_count, const char* create_label) {
    // The size query depends on the type, flags and geometry already set in build; the destination
    // and scratch address are not needed until later.
    auto sizes = vk_struct<VkAccelerationStructureBuildSizesInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR);
    context.vkGetAccelerationStructureBuildSizesKHR(context.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                    &build, &primitive_count, &sizes);
    // The owning object exists before the Vulkan handle, so if a later step throws, its destructor
    // releases whatever has been made up to then.
    auto as = std::make_unique<AccelerationStructure>();
    as->context = &context;
    as->storage = std::make_unique<Buffer>(context, sizes.accelerationStructureSize, kStorageUsage,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    auto create = vk_struct<VkAccelerationStructureCreateInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR);
    create.buffer = as->storage->buffer;
    create.offset = 0;
    create.size = sizes.accelerationStructureSize;
    create.type = build.type;
    vk_check(context.vkCreateAccelerationStructureKHR(context.device, &create, nullptr, &as->handle), create_label);
    // Scratch must be at least one byte; the driver may report 0 for tiny inputs.
    Buffer scratch(context, sizes.buildScratchSize > 0 ? sizes.buildScratchSize : 1, kScratchUsage,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    build.dstAccelerationStructure = as->handle;
    build.scratchData.deviceAddress = scratch.device_address();
    // The three zeros are the primitive offset, first vertex and transform offset: the build
    // starts at the beginning of its input.
    VkAccelerationStructureBuildRangeInfoKHR range{primitive_count, 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    // The scratch buffer is freed when this function returns, so the submit must not return before
    // the device has finished the build.
    context.immediate_submit([&](VkCommandBuffer cmd) {
        context.vkCmdBuildAccelerationStructuresKHR(cmd, 1, &build, &ranges);
    });
    auto address = vk_struct<VkAccelerationStructureDeviceAddressInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR);
    address.accelerationStructure = as->handle;
    as->device_address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device, &address);
    return as;
}

}  // namespace

// Exactly the limit is allowed, because ids start at 0: 16777216 instances use ids up to 16777215,
// the largest 24-bit value.
void require_instance_count(uint64_t count) {
    if (count > kMaxInstances)
        throw std::length_error("Vulkan: a scene holds at most 16777216 instances (the ray-query instance index has "
                                "24 bits); this scene has " +
                                std::to_string(count));
}

AccelerationStructure::~AccelerationStructure() {
    // The handle goes before its storage, since the structure lives inside that buffer. An object
    // whose handle was never created skips the call.
    if (context != nullptr && handle != VK_NULL_HANDLE)
        context->vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    storage.reset();
}

std::unique_ptr<AccelerationStructure> build_bottom_level(VulkanContext& context, const Buffer& vertices,
                                                          uint32_t vertex_count, const Buffer& indices,
                                                          uint32_t triangle_count) {
    auto geometry = vk_struct<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque triangles are accepted as hits without any-hit handling, so a ray query need not
    // confirm them as candidates.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    VkAccelerationStructureGeometryTrianglesDataKHR& t = geometry.geometry.triangles;
    t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    t.vertexData.deviceAddress = vertices.device_address();
    // Three 4-byte floats per vertex, tightly packed.
    t.vertexStride = 12;
    // This is the highest vertex index, not a count: 8 vertices give 7. The caller must pass at
    // least one vertex, as 0 would wrap around.
    t.maxVertex = vertex_count - 1;
    t.indexType = VK_INDEX_TYPE_UINT32;
    t.indexData.deviceAddress = indices.device_address();
    auto build = vk_struct<VkAccelerationStructureBuildGeometryInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR);
    build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    // Updates are not enabled at this level, so a changed mesh needs a new build.
    build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;
    return build_structure(context, build, triangle_count, "vkCreateAccelerationStructureKHR(BLAS)");
}

VkAccelerationStructureInstanceKHR top_level_record(const backend::SceneInstance& instance, uint32_t instance_id,
                                                    uint64_t blas_address) {
    VkAccelerationStructureInstanceKHR r{};
    // The source is row-major with four values per row: row 1, column 3, the y translation, comes
    // from transform[7]. Only the first twelve values are read.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) r.transform.matrix[row][col] = instance.transform[4 * row + col];
    // The field has 24 bits. An id of 16777216 would be cut to 0 and alias the first instance,
    // which require_instance_count prevents by limiting the scene.
    r.instanceCustomIndex = instance_id & 0xFFFFFFu;
    // All mask bits are set, so any ray with a non-zero cull mask can see the instance.
    r.mask = 0xFF;
    r.instanceShaderBindingTableRecordOffset = 0;
    // Triangles can be hit from both sides, even if a ray asks for facing culling.
    r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
    // Stores only an address, so the bottom level must stay alive while a top level refers to it.
    r.accelerationStructureReference = blas_address;
    return r;
}

std::unique_ptr<AccelerationStructure> build_top_level(VulkanContext& context, const Buffer& instance_buffer,
                                                       uint32_t instance_count) {
    auto geometry = vk_struct<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.flags = 0;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    // The buffer holds the instance records themselves back to back, not pointers to them, and
    // must be filled before the build runs.
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = instance_buffer.device_address();
    auto build = vk_struct<VkAccelerationStructureBuildGeometryInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR);
    build.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    // Allows a later update of this structure in place, for example after instances move; the
    // build done here is still a full one.
    build.flags = VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR |
                  VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;
    return build_structure(context, build, instance_count, "vkCreateAccelerationStructureKHR(TLAS)");
}


}  // namespace qaro::vulkan
