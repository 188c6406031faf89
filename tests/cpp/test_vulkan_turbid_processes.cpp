// The Vulkan Turbid processes' fixed host pieces (workspace growth, the leaf
// RRT's dispatch geometry and seed, the device records) and the shared model
// headers built as GLSL, run on the device case by case against their C++ build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/physiology/joint_element_step.hpp"
#include "core/physiology/turbid_leaf_energy.hpp"
#include "core/shared/periodic_tile.h"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/turbid_process_records.hpp"
#include "vulkan/turbid_workspaces.hpp"
#include "vulkan_fixture.hpp"

namespace {

using namespace qaro::vulkan;
namespace physiology = qaro::physiology;

struct Growth {
    uint64_t held;  // 0: an empty slot
    uint64_t asked;
    uint64_t size;
};

class VulkanTurbidWorkspaceGrowth : public ::testing::TestWithParam<Growth> {};

// In the table the new size is the smallest power of two that holds the request and is at least
// 256, and a buffer that is already large enough keeps its size. A request for 5000 on a buffer of
// 256 passes 512, 1024, 2048 and 4096 and ends at 8192.
TEST_P(VulkanTurbidWorkspaceGrowth, DoublesFrom256Or512) {
    VulkanContext& ctx = qaro::test::vulkan_test_context();
    std::unique_ptr<Buffer> slot;
    if (GetParam().held > 0) ensure_turbid_buffer_capacity(slot, ctx, GetParam().held);
    // The held size has to be one that growth itself produces, such as 256 or 1024; otherwise the
    // slot would not start at the size in the table.
    ASSERT_EQ(slot ? slot->size : 0, GetParam().held);
    const Buffer& grown = ensure_turbid_buffer_capacity(slot, ctx, GetParam().asked);
    EXPECT_EQ(grown.size, GetParam().size);
    // The returned reference is to the buffer the slot owns, so it is good only while the slot
    // keeps that buffer.
    EXPECT_EQ(slot.get(), &grown);
}

INSTANTIATE_TEST_SUITE_P(Table, VulkanTurbidWorkspaceGrowth,
                         ::testing::Values(Growth{0, 1, 256}, Growth{0, 256, 256}, Growth{0, 257, 512},
                                           Growth{0, 513, 1024}, Growth{1024, 1024, 1024},
                                           Growth{1024, 1025, 2048}, Growth{256, 5000, 8192}));

// A request for 700 gives a buffer of 1024, so 1024 fits exactly and 3 must not shrink it.
// Addresses are compared because a replacement of the same size would pass a size check.
TEST(VulkanTurbidWorkspaceGrowthOnDevice, KeepsALargeEnoughBuffer) {
    VulkanContext& ctx = qaro::test::vulkan_test_context();
    std::unique_ptr<Buffer> slot;
    const Buffer* first = &ensure_turbid_buffer_capacity(slot, ctx, 700);
    EXPECT_EQ(&ensure_turbid_buffer_capacity(slot, ctx, 1024), first);
    EXPECT_EQ(&ensure_turbid_buffer_capacity(slot, ctx, 3), first);
}

struct RrtGrid {
    uint64_t items;
    uint32_t x, y;
};

class VulkanTurbidLeafRRTGrid : public ::testing::TestWithParam<RrtGrid> {};

// A group takes 64 items, rounded up, and a row takes up to 65535 groups. 65535 * 64 = 4,194,240
// items fill one row, and one item more opens a second.
TEST_P(VulkanTurbidLeafRRTGrid, SixtyFourPerGroupInRowsOf65535) {
    const DispatchGrid grid = turbid_leaf_rrt_grid(GetParam().items);
    EXPECT_EQ(grid.groups_x, GetParam().x);
    EXPECT_EQ(grid.groups_y, GetParam().y);
}

// The largest count, 2^32 - 1, needs 67,108,864 groups: 1,024 full rows hold 67,107,840 of them,
// and the 1,024 left over go on row 1,025.
INSTANTIATE_TEST_SUITE_P(Table, VulkanTurbidLeafRRTGrid,
                         ::testing::Values(RrtGrid{1, 1, 1}, RrtGrid{64, 1, 1}, RrtGrid{65, 2, 1},
                                           RrtGrid{4194240, 65535, 1}, RrtGrid{4194241, 65535, 2},
                                           RrtGrid{4294967295ull, 65535, 1025}));

// Item indices have 32 bits, so 2^32 is the first count refused. The all-ones count would wrap to
// a small number if 63 were added for rounding up before the range check.
TEST(VulkanTurbidLeafRRTGrid, RefusesWorkBeyondTheItemIndex) {
    EXPECT_THROW(turbid_leaf_rrt_grid(uint64_t{1} << 32), std::overflow_error);
    EXPECT_THROW(turbid_leaf_rrt_grid(~uint64_t{0}), std::overflow_error);
}

// The finaliser maps 0 to 0, and the fold XORs the two halves of its result: seed 1 mixes to
// 0x5692161d100b05e5, and 0x5692161d ^ 0x100b05e5 = 0x469913f8.
TEST(VulkanTurbidRadiationSeed, SplitMix64FinaliserFoldedTo32Bits) {
    const std::pair<uint64_t, uint32_t> table[] = {{0, 0u},
                                                   {1, 0x469913f8u},
                                                   {5, 0x080424e1u},
                                                   {0xFFFFFFFFFFFFFFFFull, 0x461be887u},
                                                   {0x0123456789ABCDEFull, 0x597549c8u}};
    for (const auto& [seed, folded] : table) EXPECT_EQ(turbid_radiation_seed(seed), folded) << seed;
}

// The kernels read these records by byte offset, so a field that is moved, widened or padded on
// the host would make a shader read a different field without any error. The sizes matter too, as
// they set array strides and push ranges.
TEST(VulkanTurbidProcessRecords, SizesAndOffsetsTheKernelsRead) {
    EXPECT_EQ(sizeof(TurbidLeafRRTPush), 84u);
    EXPECT_EQ(pipeline_descriptions::turbid_leaf_rrt.push_bytes, sizeof(TurbidLeafRRTPush));
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, scene_top), 80u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, first_item), 60u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, tile_x), 68u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, sun), 32u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, groups_x), 44u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, seed), 52u);
    EXPECT_EQ(offsetof(TurbidLeafRRTPush, surface_window), 56u);
    EXPECT_EQ(sizeof(TurbidRadiationAssemblePush), 16u);
    EXPECT_EQ(sizeof(TurbidRadiationGroupRecord), 24u);
    EXPECT_EQ(offsetof(TurbidRadiationGroupRecord, support), 16u);
    EXPECT_EQ(sizeof(TurbidPhysiologyOwnerRecord), 40u);
    EXPECT_EQ(offsetof(TurbidPhysiologyOwnerRecord, active), 24u);
    EXPECT_EQ(offsetof(TurbidPhysiologyOwnerRecord, temperature_shaded), 36u);
    EXPECT_EQ(sizeof(TurbidPhysiologyPush), 20u);
    EXPECT_EQ(offsetof(TurbidPhysiologyPush, resume), 16u);
    EXPECT_EQ(sizeof(TurbidEnergyBalanceOwnerRecord), 40u);
    EXPECT_EQ(offsetof(TurbidEnergyBalanceOwnerRecord, emissivity), 12u);
    EXPECT_EQ(offsetof(TurbidEnergyBalanceOwnerRecord, ground_heat), 36u);
    EXPECT_EQ(sizeof(TurbidEnergyBalancePush), 36u);
    EXPECT_EQ(offsetof(TurbidEnergyBalancePush, mode), 8u);
    EXPECT_EQ(offsetof(TurbidEnergyBalancePush, convergence_tolerance), 32u);
    EXPECT_EQ(sizeof(JointElementDeviceRecord), 16u);
    EXPECT_EQ(sizeof(JointThermoPhysiologyPush), 64u);
    EXPECT_EQ(offsetof(JointThermoPhysiologyPush, value_planes), 24u);
    EXPECT_EQ(offsetof(JointThermoPhysiologyPush, air_temperature), 32u);
    EXPECT_EQ(offsetof(JointThermoPhysiologyPush, damping), 56u);
    EXPECT_EQ(sizeof(JointStatusRecord), 16u);
    qaro::turbid::TurbidStaticPhysiologyOwnerParameters p;
    p.active = 1;
    // The 7 has to arrive as 1 in the record, which shows that a nonzero flag is normalised rather
    // than copied.
    p.fluorescent = 7;
    p.temperature_shaded = 290.0f;
    const TurbidPhysiologyOwnerRecord record = turbid_physiology_owner_record(p);
    EXPECT_EQ(record.active, 1u);
    EXPECT_EQ(record.fluorescent, 1u);
    EXPECT_EQ(record.temperature_shaded, 290.0f);
}

// --- the GLSL models against their C++ build ---

constexpr uint32_t kWords = 32;
using Case = std::vector<float>;

// Copies the bits instead of converting the value, so an integer can travel in a float buffer: 50u
// stays 0x00000032, where a cast would store 50.0, which is 0x42480000.
float bits_as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Runs `kind` on the device over the cases; one 32-float result row per case.
std::vector<std::vector<float>> run_probe(uint32_t kind, const std::vector<Case>& cases) {
    VulkanContext& ctx = qaro::test::vulkan_test_context();
    // The 2 and the 8 must match the two storage buffers bound and the two 32-bit words pushed
    // below.
    constexpr PipelineDescription probe{"", "model probe", "main", false, 2, 8};
    const uint32_t n = static_cast<uint32_t>(cases.size());
    // A case gets a row of 32 floats, with zeros after its own values. A longer case would spill
    // into the next row, or past the end of the vector if it is the last.
    std::vector<float> in(kWords * n, 0.0f);
    for (uint32_t c = 0; c < n; ++c) std::copy(cases[c].begin(), cases[c].end(), in.begin() + kWords * c);
    Buffer input(ctx, 4 * in.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    Buffer output(ctx, 4 * in.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    input.upload(in.data(), 4 * in.size(), 0);
    PipelineGroup group;
    create_pipeline_group(ctx, probe, "", group, QARO_TEST_MODEL_SHADER);
    {
        // This block ends after the submission and before the group is destroyed, so the set's
        // pool goes while the set layout still exists.
        SingleSetPool set(ctx.device, probe, group.set_layout);
        write_descriptor_set(ctx.device, set.set, VK_NULL_HANDLE, {&input, &output});
        const uint32_t push[2] = {kind, n};
        ctx.immediate_submit([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &set.set, 0, nullptr);
            vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), push);
            // Starts one workgroup per case. The list of cases must not be empty, as n = 0 would
            // already ask for buffers of size zero above.
            vkCmdDispatch(cmd, n, 1, 1);
            // Makes the shader's writes visible to the host before the download; coherent memory
            // spares a flush, not this barrier.
            record_compute_to_host_barrier(cmd);
        });
    }
    destroy_pipeline_group(ctx.device, group);
    std::vector<float> out(in.size());
    output.download(out.data(), 4 * out.size(), 0);
    std::vector<std::vector<float>> rows(n);
    for (uint32_t c = 0; c < n; ++c) rows[c].assign(out.begin() + kWords * c, out.begin() + kWords * (c + 1));
    return rows;
}

// The device's exp and pow differ from the host's in the last bits; Newton
// solves then end within their tolerance of each other.
void expect_close(const std::vector<float>& device, const std::vector<float>& host, const char* what, size_t c) {
    // Runs over the host values, so later words of the device row are not compared. The tolerance
    // is relative above 1 and absolute below: a value of 650 may differ by 0.13, and one of 0.01
    // by 0.0002.
    for (size_t k = 0; k < host.size(); ++k)
        EXPECT_NEAR(device[k], host[k], 2e-4f * std::max(1.0f, std::fabs(host[k])))
            << what << " case " << c << " value " << k;
}

// Takes six consecutive values from k, in the order vcmax25, jmax25, rd25, slope, intercept, qy,
// so k + 5 must lie within the case.
physiology::LeafParameters leaf(const Case& c, size_t k) {
    return {c[k], c[k + 1], c[k + 2], c[k + 3], c[k + 4], c[k + 5]};
}

TEST(VulkanTurbidModelsOnDevice, LeafPhotosynthesisWithAnUnsignedBudget) {
    // T, APAR, vcmax25, jmax25, rd25, slope, intercept, qy, Ca, h, budget, tolerance
    const std::vector<Case> cases = {
        {298.15f, 0.0f, 60.0f, 110.0f, 1.3f, 9.0f, 0.03f, 0.6f, 410.0f, 0.5f, bits_as_float(50u), 0.01f},
        {300.0f, 800.0f, 60.0f, 110.0f, 1.0f, 9.0f, 0.01f, 0.5f, 400.0f, 0.6f, bits_as_float(50u), 0.01f},
        {310.0f, 200.0f, 40.0f, 80.0f, 0.8f, 7.0f, 0.02f, 0.0f, 380.0f, 0.3f, bits_as_float(1u), 0.01f},
        // A budget of 2^31 and more runs in full: the solve converges.
        {295.0f, 500.0f, 50.0f, 90.0f, 1.0f, 9.0f, 0.02f, 0.5f, 400.0f, 0.6f, bits_as_float(0x80000000u), 0.01f},
    };
    const std::vector<std::vector<float>> device = run_probe(0, cases);
    for (size_t c = 0; c < cases.size(); ++c) {
        // Word 10 holds the bits of an integer, so it is copied back, not converted. It has to
        // stay unsigned: 0x80000000 read as a signed int is negative, and a loop counting up to it
        // would not run.
        uint32_t budget;
        std::memcpy(&budget, &cases[c][10], 4);
        const physiology::LeafPhotosynthesis p = physiology::leaf_photosynthesis(
            cases[c][0], cases[c][1], leaf(cases[c], 2), cases[c][8], cases[c][9], budget, cases[c][11]);
        expect_close(device[c], {p.an, p.gs, p.ci, p.phi_f, p.converged ? 1.0f : 0.0f}, "leaf", c);
    }
    // Fixes the converged flag of the 2^31 case outright, since two builds that both stopped early
    // could still agree.
    EXPECT_EQ(device[3][4], 1.0f);
    // With no APAR there is no assimilation to offset respiration, and at 298.15 K respiration is
    // rd25 itself, 1.3.
    EXPECT_NEAR(device[0][0], -1.3f, 1e-5f);  // dark respiration at 25 degC
}

// The host first takes a damped update of both leaf temperatures, then works out fluxes and
// emission from the result, so a wrong update on one side also shows in the later values.
TEST(VulkanTurbidModelsOnDevice, TurbidLeafEnergyBalance) {
    // owner (eps, sides, h, Lc, G), climate (Ta, ea, Newton budget, tolerance, damping),
    // Ts, Tsh, absorbed longwave, sunlit and shaded shortwave, p_sun, leaf area
    const std::vector<Case> cases = {
        // a radiation-stage start at 0 K
        {0.97f, 2.0f, 10.0f, 0.0f, 0.0f, 290.0f, 1000.0f, 50.0f, 0.001f, 1.0f, 0.0f, 0.0f, 700.0f, 300.0f, 50.0f,
         0.6f, 0.01f},
        {0.95f, 2.0f, 12.0f, 0.02f, 5.0f, 295.0f, 1500.0f, 50.0f, 0.001f, 0.5f, 300.0f, 296.0f, 760.0f, 250.0f, 40.0f,
         0.3f, 0.02f},
        {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 300.0f, 0.0f, 1.0f, 0.001f, 0.8f, 280.0f, 320.0f, 459.3f, 0.0f, 0.0f, 0.0f,
         0.5f},
    };
    const std::vector<std::vector<float>> device = run_probe(1, cases);
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& x = cases[c];
        const physiology::TurbidLeafEnergyOwner owner{x[0], x[1], x[2], x[3], x[4]};
        // The Newton budget is stored as an ordinary float here, so a cast recovers it, unlike the
        // bit copy in the photosynthesis cases.
        const physiology::TurbidLeafEnergyClimate climate{x[5], x[6], static_cast<int>(x[7]), x[8], x[9]};
        const physiology::TurbidLeafUpdate u =
            physiology::turbid_leaf_damped_update(owner, climate, x[10], x[11], x[12], x[13], x[14]);
        // Uses the updated temperatures, not the starting ones in x[10] and x[11], which are 0 K
        // in the first case.
        const physiology::TurbidLeafFluxes f =
            physiology::turbid_leaf_fluxes(owner, climate, x[15], u.sunlit, u.shaded, x[12], x[13], x[14]);
        const float emission =
            static_cast<float>(physiology::turbid_sample_emission<double>(x[16], x[0], x[15], u.sunlit, u.shaded));
        expect_close(device[c],
                     {u.sunlit, u.shaded, u.change, u.newton_converged ? 1.0f : 0.0f, f.sensible, f.latent,
                      f.emitted, f.net_radiation, f.emitted_sunlit, f.latent_shaded, emission},
                     "Turbid leaf", c);
    }
}

TEST(VulkanTurbidModelsOnDevice, JointBranchStep) {
    // Builds a case of 27 words from the eight inputs that vary; the others are the same in the
    // four cases. The positions have to match the reads of x[0] to x[26] below.
    const auto branch = [](float farquhar, float t, float sw, float lw, float apar, float damping, float an,
                           float gs) {
        Case c = {farquhar, t,     sw,    lw,    apar,  0.96f, 2.0f,  10.0f, 0.01f, 5.0f,  0.05f, 1.0f,   60.0f, 110.0f,
                  1.0f,     9.0f,  0.01f, 0.0f,  293.0f, 1500.0f, 400.0f, 0.5f,  101.325f, 1.0f, damping, an, gs};
        return c;
    };
    const std::vector<Case> cases = {
        branch(0.0f, 295.0f, 300.0f, 650.0f, 0.0f, 1.0f, 0.0f, 0.0f),
        branch(0.0f, 280.0f, 0.0f, 600.0f, 0.0f, 0.5f, 0.0f, 0.0f),
        branch(1.0f, 295.0f, 300.0f, 650.0f, 1000.0f, 1.0f, 0.0f, 0.0f),
        branch(1.0f, 298.0f, 120.0f, 640.0f, 200.0f, 0.8f, 5.0f, 0.1f),
    };
    const std::vector<std::vector<float>> device = run_probe(2, cases);
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& x = cases[c];
        physiology::JointBranchInputs in;
        in.farquhar = x[0] != 0.0f;
        in.temperature = x[1];
        in.absorbed_shortwave = x[2];
        in.absorbed_longwave = x[3];
        in.apar = x[4];
        in.emissivity = x[5];
        in.sidedness = x[6];
        in.sensible_derivative = x[7];
        in.latent_coefficient = x[8];
        in.ground_heat = x[9];
        in.leaf_width = x[10];
        in.stomata_sides = x[11];
        // The leaf takes words 12 to 17, so the climate values go on at 18.
        in.leaf = leaf(x, 12);
        in.air_temperature = x[18];
        in.vapor_pressure = x[19];
        in.co2 = x[20];
        in.relative_humidity = x[21];
        in.pressure = x[22];
        in.wind = x[23];
        in.damping = x[24];
        // The step takes pointers to an and gs, so the values of the const case are first copied
        // into locals.
        float an = x[25], gs = x[26];
        const physiology::JointBranchResult r = physiology::joint_element_step(in, {&an, &gs});
        expect_close(device[c],
                     {r.temperature, r.an, r.gs, r.net_radiation, r.sensible_heat, r.latent_heat,
                      r.temperature_change, r.energy_residual, r.physiology_change, r.converged ? 1.0f : 0.0f},
                     "joint branch", c);
    }
    EXPECT_NEAR(device[2][8], 1.0f, 1e-6f);  // a Farquhar branch's first iteration changes by 100 %
}

}  // namespace

// Host and device are both held to a fixed table rather than to each other, so an error common to
// the two builds still shows.
TEST(VulkanSharedModelsOnDevice, TileWallCrossingInBothDirections) {
    // p, d, X, Y: a ray leaves the tile through the far wall of each axis and
    // moves by one tile to the opposite wall (a start already past that wall
    // moves by whole tiles at once); a ray on the wall it enters through stays.
    const std::vector<Case> cases = {
        {9.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.5f, 10.0f, 10.0f},     // leaves through x = X
        {1.0f, 5.0f, 1.0f, -1.0f, 0.0f, 0.0f, 10.0f, 10.0f},    // leaves through x = 0
        {0.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f, 10.0f, 10.0f},     // enters through x = 0
        {10.0f, 5.0f, 1.0f, -1.0f, 0.0f, 0.0f, 10.0f, 10.0f},   // enters through x = X
        {-2.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f, 10.0f, 10.0f},    // from outside, across the tile
        {12.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f, 10.0f, 10.0f},    // already past x = X
        {5.0f, 10.0f, 1.0f, 0.0f, -1.0f, 0.0f, 10.0f, 10.0f},   // enters through y = Y
        {5.0f, 9.5f, 1.0f, 0.2f, 1.0f, 0.0f, 10.0f, 10.0f},     // leaves through y = Y
    };
    // wall distance, axis, point after the crossing (x, y, z), p crossing a wall of that axis (x, y)
    const float expected[][7] = {{1, 0, 0, 5, 1.5f, 0, 5},  {1, 0, 10, 5, 1, 10, 5},  {10, 0, 0, 5, 1, 0, 5},
                                 {10, 0, 10, 5, 1, 10, 5},  {12, 0, 0, 5, 1, -2, 5},  {0, 0, 2, 5, 1, 2, 5},
                                 {10, 1, 5, 10, 1, 5, 10},  {0.5f, 1, 5.1f, 0, 1, 5, 0}};
    const std::vector<std::vector<float>> device = run_probe(3, cases);
    for (size_t c = 0; c < cases.size(); ++c) {
        const ::float3 p{cases[c][0], cases[c][1], cases[c][2]}, d{cases[c][3], cases[c][4], cases[c][5]};
        // wall.x is the distance to the exit wall and wall.y the axis as a float, 0 for x and 1
        // for y. From x = 9 along +x in a tile of 10, the distance is 1.
        const ::float2 wall = qaro::shared::periodic_tile_exit(p, d, 10.0f, 10.0f);
        // This is the point on the exit wall, before wrapping. Its z moves with the ray and the
        // wrap leaves it alone: 1 + 1 * 0.5 = 1.5 in the first case.
        const ::float3 at{p.x + wall.x * d.x, p.y + wall.x * d.y, p.z + wall.x * d.z};
        const ::float3 q = qaro::shared::wrap_to_opposite_wall(at, d, static_cast<int>(wall.y), 10.0f, 10.0f);
        // Wraps the start itself on the same axis, without moving to the wall first: going in +x,
        // a start at 12 lands on 2, while one at -2 stays there.
        const ::float3 s = qaro::shared::wrap_to_opposite_wall(p, d, static_cast<int>(wall.y), 10.0f, 10.0f);
        const float host[7] = {wall.x, wall.y, q.x, q.y, q.z, s.x, s.y};
        for (int k = 0; k < 7; ++k) {
            EXPECT_NEAR(host[k], expected[c][k], 1e-5f) << "case " << c << " value " << k;
            EXPECT_NEAR(device[c][k], expected[c][k], 1e-5f) << "device case " << c << " value " << k;
        }
    }
}
