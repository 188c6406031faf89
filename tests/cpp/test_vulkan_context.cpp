// The Vulkan context, buffers, dispatch geometry and shader loader on the
// machine's real device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/buffer.hpp"
#include "vulkan/dispatch.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan_fixture.hpp"

using namespace qaro::vulkan;
using qaro::test::vulkan_test_context;

namespace {

// Runs the Vulkan wrapper on a real device, from device selection and error text through one-off
// submissions, buffers and dispatch sizes to shader loading. Refusals are mostly checked through a
// helper that compares the whole message, and GPU writes are checked by reading host-visible
// memory back. The last test joins the parts: it sizes a dispatch, builds a pipeline, binds a
// buffer, submits, and counts what reached memory.
constexpr uint32_t kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// E is named by the caller and F is deduced. A callable that returns normally is recorded as a
// failure, and an exception unrelated to E escapes to the test. Because E is caught by reference,
// a type derived from it is accepted too.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Fills the buffer with `value` on the GPU and reads the first word back.
uint32_t fill_and_read(VulkanContext& ctx, Buffer& b, uint32_t value) {
    ctx.immediate_submit([&](VkCommandBuffer cmd) {
        // Filling needs the transfer destination usage, which is why kStorage includes that flag.
        vkCmdFillBuffer(cmd, b.buffer, 0, VK_WHOLE_SIZE, value);
        // Coherent memory removes the need for manual flushes, but the transfer write must still
        // be made visible to host reads by this barrier.
        auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    uint32_t word = 0;
    // Reading here relies on immediate_submit returning only once the GPU work has finished.
    b.download(&word, 4, 0);
    return word;
}

}  // namespace

TEST(VulkanContextDevice, OpensTheFirstCompatibleDeviceAndRefusesBadIndices) {
    VulkanContext& ctx = vulkan_test_context();
    EXPECT_FALSE(ctx.device_name().empty());
    EXPECT_EQ(ctx.device_index_value(), 0);
    EXPECT_GE(ctx.api_version(), VK_API_VERSION_1_2);
    EXPECT_TRUE(ctx.selected_device_info.compatible);
    expect_error<std::out_of_range>([] { VulkanContext bad(-1); }, "Vulkan device index must be non-negative");
    // The constructor's index counts compatible devices, so incompatible ones must not raise the
    // limit. With two compatible devices, index 2 is the first bad one and the message ends in
    // "[0, 2)".
    size_t compatible = 0;
    for (const DeviceInfo& d : VulkanContext::enumerate_devices()) compatible += d.compatible ? 1 : 0;
    const int past = static_cast<int>(compatible);
    expect_error<std::out_of_range>([&] { VulkanContext bad(past); },
                                    "Vulkan compatible device index " + std::to_string(past) + " is outside [0, " +
                                        std::to_string(compatible) + ")");
}

TEST(VulkanContextDevice, VkCheckReportsLabelAndSignedResult) {
    expect_error<std::runtime_error>([] { vk_check(VK_ERROR_INITIALIZATION_FAILED, "vkCreateDevice"); },
                                     "Vulkan: vkCreateDevice failed (-3)");
    // VK_INCOMPLETE is a positive status, yet it is refused as well: anything tested here other
    // than VK_SUCCESS throws.
    expect_error<std::runtime_error>([] { vk_check(VK_INCOMPLETE, "vkEnumeratePhysicalDevices"); },
                                     "Vulkan: vkEnumeratePhysicalDevices failed (5)");
    EXPECT_NO_THROW(vk_check(VK_SUCCESS, "x"));
}

TEST(VulkanImmediateSubmit, RecoversAfterAThrowingOrEmptyRecorder) {
    VulkanContext& ctx = vulkan_test_context();
    Buffer b(ctx, 64, kStorage, kHostVisibleCoherent);
    EXPECT_EQ(fill_and_read(ctx, b, 7u), 7u);
    // The exception must reach the caller without leaving the context unusable. A fence left
    // unsignalled would block a later wait on it.
    EXPECT_THROW(ctx.immediate_submit([](VkCommandBuffer) { throw std::runtime_error("recorder failed"); }),
                 std::runtime_error);
    EXPECT_EQ(vkGetFenceStatus(ctx.device, ctx.fence), VK_SUCCESS);  // signalled again
    // A value different from the earlier 7 shows that this submission really ran and that the read
    // is not stale.
    EXPECT_EQ(fill_and_read(ctx, b, 11u), 11u);
    // Calling an empty std::function throws too, so it must recover in the same way.
    EXPECT_THROW(ctx.immediate_submit(std::function<void(VkCommandBuffer)>()), std::bad_function_call);
    EXPECT_EQ(fill_and_read(ctx, b, 13u), 13u);
    EXPECT_EQ(vkGetFenceStatus(ctx.device, ctx.fence), VK_SUCCESS);
}

TEST(VulkanBuffer, TransfersInsideTheAllocationOnly) {
    VulkanContext& ctx = vulkan_test_context();
    expect_error<std::invalid_argument>([&] { Buffer b(ctx, 0, kStorage, kHostVisibleCoherent); },
                                        "Vulkan buffer size must be non-zero");
    Buffer b(ctx, 64, kStorage, kHostVisibleCoherent, kDeviceLocalHostVisibleCoherent);
    // Which of the two property sets is used depends on the device's memory types, so either is
    // accepted.
    EXPECT_TRUE(b.memory_properties == kHostVisibleCoherent || b.memory_properties == kDeviceLocalHostVisibleCoherent);
    const std::vector<float> four = {1, 2, 3, 4};
    // Offset 48 plus 16 bytes ends exactly at 64, the last range that fits; offset 49 below would
    // end at 65.
    b.upload(four.data(), 16, 48);
    std::vector<float> back(4);
    b.download(back.data(), 16, 48);
    EXPECT_EQ(back, four);
    expect_error<std::out_of_range>([&] { b.upload(four.data(), 16, 49); }, "Vulkan: buffer upload is outside allocation");
    expect_error<std::out_of_range>([&] { b.download(back.data(), 65, 0); },
                                    "Vulkan: buffer download is outside allocation");
    // A null pointer is refused even for zero bytes, with the same message as a bad range.
    expect_error<std::out_of_range>([&] { b.upload(nullptr, 0, 0); }, "Vulkan: buffer upload is outside allocation");
    expect_error<std::out_of_range>([&] { b.download(nullptr, 0, 0); },
                                    "Vulkan: buffer download is outside allocation");
    // Zero bytes from a real pointer map nothing and change nothing.
    EXPECT_NO_THROW(b.upload(four.data(), 0, 64));
    EXPECT_NO_THROW(b.download(back.data(), 0, 0));
    // The offset is checked even when no bytes are copied: 64, the end of the buffer, is accepted
    // and 65 is not.
    expect_error<std::out_of_range>([&] { b.upload(four.data(), 0, 65); }, "Vulkan: buffer upload is outside allocation");
    Buffer device_only(ctx, 64, kStorage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // The range fits, so the refusal comes from the memory type and has a different exception
    // type.
    expect_error<std::runtime_error>([&] { device_only.download(back.data(), 4, 0); },
                                     "Vulkan: buffer memory is not host visible");
}

TEST(VulkanBuffer, MovesLeaveTheSourceEmptyAndAddressesAreReported) {
    VulkanContext& ctx = vulkan_test_context();
    // Vulkan allows an address query only for a buffer created with the device address usage flag.
    Buffer a(ctx, 256, kStorage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, kHostVisibleCoherent);
    EXPECT_NE(a.device_address(), 0u);
    Buffer b(std::move(a));
    // The source must give up its handle, or two destructors would free the same buffer.
    EXPECT_EQ(a.context, nullptr);
    EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(b.size, 256u);
    Buffer c;
    c = std::move(b);
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(c.size, 256u);
    // Self-assignment must keep the buffer; releasing the target first would destroy the very
    // handle being moved.
    c = std::move(c);
    EXPECT_EQ(c.size, 256u);
    a.release();  // releasing an empty buffer does nothing
}

TEST(VulkanBufferGrowth, DoublesFrom256OrFromTheCurrentSize) {
    // Pairs of needed bytes and expected size for a slot with no buffer yet. For 5000 the size
    // doubles from 256 through 512, 1024, 2048 and 4096 to 8192.
    const std::vector<std::pair<uint64_t, uint64_t>> empty_slot = {{0, 256},   {256, 256},  {257, 512},
                                                                   {512, 512}, {513, 1024}, {5000, 8192}};
    for (const auto& [needed, size] : empty_slot) EXPECT_EQ(grown_buffer_size(0, needed), size) << needed;
    EXPECT_EQ(grown_buffer_size(1024, 3000), 4096u);
    // A smaller request does not shrink the buffer.
    EXPECT_EQ(grown_buffer_size(1024, 1000), 1024u);
    VulkanContext& ctx = vulkan_test_context();
    std::unique_ptr<Buffer> slot;
    EXPECT_EQ(ensure_buffer_capacity(ctx, kStorage, slot, 5000).size, 8192u);
    Buffer* kept = slot.get();
    // 8000 bytes fit in 8192, so the same object must come back; one byte over 8192 then doubles
    // it.
    EXPECT_EQ(&ensure_buffer_capacity(ctx, kStorage, slot, 8000), kept);
    EXPECT_EQ(ensure_buffer_capacity(ctx, kStorage, slot, 8193, 0).size, 16384u);
    EXPECT_EQ(slot->memory_properties, kHostVisibleCoherent);
}

// An item count and the workgroup counts expected for it at 64 items per group.
struct GridCase {
    uint64_t items;
    uint32_t x, y;
};

// Test names carry the case label, not the record's bytes.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.items; }

class VulkanDispatchGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(VulkanDispatchGrid, SplitsBeyond65535WorkgroupsOverY) {
    const GridCase c = GetParam();
    const DispatchGrid g = dispatch_grid(c.items, 64);
    EXPECT_EQ(g.groups_x, c.x);
    EXPECT_EQ(g.groups_y, c.y);
    // The width counts invocations in a row, not groups: 65 items need 2 groups and give a width
    // of 128.
    EXPECT_EQ(g.width, c.x * 64u);
    // Every item has an invocation and no more than one row of 65,535 groups is wasted.
    EXPECT_GE(uint64_t{g.groups_x} * g.groups_y * 64, c.items);
}

// The rows sit on the edges. 65535 * 64 items fill one row exactly, and one more needs a second.
// 2^32 - 1 items need 67,108,864 groups, which is just over 1024 rows and so takes 1025. Zero
// items give an empty grid.
INSTANTIATE_TEST_SUITE_P(Table, VulkanDispatchGrid,
                         ::testing::Values(GridCase{0, 0, 0}, GridCase{1, 1, 1}, GridCase{65, 2, 1},
                                           GridCase{65535ull * 64, 65535, 1}, GridCase{65535ull * 64 + 1, 65535, 2},
                                           GridCase{(1ull << 32) - 1, 65535, 1025}));

TEST(VulkanDispatchGridLimit, RefusesWorkOf2To32ItemsOrMore) {
    EXPECT_THROW(dispatch_grid(1ull << 32, 64), std::invalid_argument);
    // Rounding this count up to whole groups by adding 63 would wrap round to a tiny number, so
    // the limit has to apply before such arithmetic.
    EXPECT_THROW(dispatch_grid(~0ull, 64), std::invalid_argument);
}

TEST(VulkanShaderFiles, LoaderRefusesMissingEmptyAndRaggedFiles) {
    const std::string dir = ::testing::TempDir();
    const std::string missing = dir + "/qaro_missing.spv", empty = dir + "/qaro_empty.spv",
                      ragged = dir + "/qaro_ragged.spv", good = dir + "/qaro_good.spv";
    // Clears a leftover from an earlier run so that the path really is missing.
    std::remove(missing.c_str());
    std::ofstream(empty, std::ios::binary).close();
    // SPIR-V is made of 32-bit words, so six bytes cannot be a whole module. The temporary stream
    // closes at the end of the statement, before the file is loaded.
    std::ofstream(ragged, std::ios::binary) << "abcdef";
    std::ofstream(good, std::ios::binary) << "abcdefgh";
    expect_error<std::runtime_error>([&] { load_spirv(missing); }, "Vulkan shader not found: " + missing);
    expect_error<std::runtime_error>([&] { load_spirv(empty); }, "Invalid SPIR-V shader: " + empty);
    expect_error<std::runtime_error>([&] { load_spirv(ragged); }, "Invalid SPIR-V shader: " + ragged);
    // Eight bytes make two words. The text is not real SPIR-V, so the loader is checking size here
    // and not content.
    EXPECT_EQ(load_spirv(good).size(), 2u);
    // The second name replaces the file part and keeps the directory; a path without a directory
    // yields the bare name.
    EXPECT_EQ(shader_path_beside("shaders/trace.spv", "physiology.spv"), "shaders/physiology.spv");
    EXPECT_EQ(shader_path_beside("trace.spv", "forward_flux.spv"), "forward_flux.spv");
    EXPECT_EQ(vk_label("vkCreatePipelineLayout", "flux"), "vkCreatePipelineLayout(flux)");
    EXPECT_EQ(vk_label("vkCreatePipelineLayout", ""), "vkCreatePipelineLayout");
}

TEST(VulkanDispatchGridOnDevice, ReachesEveryItemOnceBeyond65535Workgroups) {
    VulkanContext& ctx = vulkan_test_context();
    constexpr PipelineDescription probe{"", "probe", "main", false, 1, 4};
    // The 65,605 items need two rows of 65,535 groups, or 131,070 invocations, so 65,465 of them
    // have no item and must leave the buffer alone.
    const uint32_t items = 65535 + 70;  // one invocation per workgroup: two rows of workgroups
    const DispatchGrid grid = dispatch_grid(items, 1);
    // A single row would not exercise the split, so the test stops here if the grid is wrong.
    ASSERT_EQ(grid.groups_y, 2u);
    PipelineGroup group;
    create_pipeline_group(ctx, probe, "", group, QARO_TEST_PROBE_SHADER);
    Buffer marks(ctx, 4ull * (items + 64), kStorage, kHostVisibleCoherent);
    // New buffer memory has no defined contents, so it is zeroed first. The 64 extra words are
    // guards against writes just past the last item.
    const std::vector<uint32_t> zeros(items + 64, 0);
    marks.upload(zeros.data(), 4ull * zeros.size(), 0);
    {
        // The inner scope ends the descriptor pool's life after the submission and before the
        // pipeline group is destroyed.
        SingleSetPool descriptors(ctx.device, probe, group.set_layout);
        write_descriptor_set(ctx.device, descriptors.set, VK_NULL_HANDLE, {&marks});
        ctx.immediate_submit([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &descriptors.set, 0,
                                    nullptr);
            vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &items);
            record_dispatch(cmd, grid);
            // Makes the shader's writes visible to the download that follows the submission.
            record_compute_to_host_barrier(cmd);
        });
    }
    std::vector<uint32_t> seen(items + 64);
    marks.download(seen.data(), 4ull * seen.size(), 0);
    // Destroyed before the checks, since a failing ASSERT leaves the test at once and would skip
    // the cleanup.
    destroy_pipeline_group(ctx.device, group);
    // A missed item would still read 0, so the exact value is required.
    for (uint32_t i = 0; i < items; ++i) ASSERT_EQ(seen[i], 1u) << "item " << i;
    for (uint32_t i = items; i < items + 64; ++i) ASSERT_EQ(seen[i], 0u) << "past the end " << i;
}
