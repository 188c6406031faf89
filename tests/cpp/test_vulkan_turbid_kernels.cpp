// The resident Turbid kernels of the Vulkan backend: the SHA-256 that pins them,
// the digests the build compiled in against the installed files, the dispatch
// split beyond the workgroup limit, and split runs of the state reduction and
// the sampler equal to unsplit ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "turbid/turbid_sha256.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_kernel_digests.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_sampler.hpp"
#include "vulkan/turbid_state_kernel.hpp"
#include "vulkan_fixture.hpp"

namespace {

using namespace qaro::vulkan;
using qaro::backend::turbid_sha256;

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A file that cannot be opened gives an empty vector, not an exception, so the caller has to check
// the size. Binary mode keeps the bytes as stored on platforms that translate line ends.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct DigestCase {
    std::string message;
    const char* digest;
};

// Test names carry the case, not the record's bytes.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.message.size() << " bytes"; }

class TurbidSha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(TurbidSha256, MatchesTheFipsDigest) {
    EXPECT_EQ(turbid_sha256(bytes_of(GetParam().message)), GetParam().digest);
}

// The three FIPS 180-4 examples, then lengths either side of the padding's
// one- and two-block boundaries.
INSTANTIATE_TEST_SUITE_P(
    Vectors, TurbidSha256,
    ::testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        DigestCase{std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        DigestCase{std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"}));

// Hashes turbid_state.spv in the build and install directories against the digest compiled into
// the program, so a kernel that changed in either place without the digest changing too fails
// here.
TEST(TurbidKernelPins, CompiledDigestsEqualTheBuiltAndInstalledFiles) {
    const std::string pinned = turbid_kernel_digests::turbid_state;
    ASSERT_EQ(pinned.size(), 64u);
    for (const std::string dir : {std::string(QARO_TEST_SHADER_DIR), std::string(QARO_TEST_INSTALLED_SHADER_DIR)}) {
        const std::vector<uint8_t> bytes = file_bytes(dir + "/turbid_state.spv");
        // A missing file reads as zero bytes and stops here with its directory named, rather than
        // showing up as a digest mismatch.
        ASSERT_GE(bytes.size(), 20u) << dir;
        EXPECT_EQ(turbid_sha256(bytes), pinned) << dir;
    }
}

struct SplitCase {
    uint64_t items;
    uint32_t limit;
    uint32_t x, y;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.items << " items, limit " << c.limit; }

class VulkanTurbidDispatchSplit : public ::testing::TestWithParam<SplitCase> {};

// One group takes 128 items, rounded up, and groups beyond the limit go on further rows. For 1,400
// items at a limit of 2 that is 11 groups, laid out as 6 rows of 2 with one group to spare.
TEST_P(VulkanTurbidDispatchSplit, RowsOf128InvocationGroups) {
    const SplitCase c = GetParam();
    // The guard has to be a named local made before the grid is computed: an unnamed temporary
    // would end, and put the limit back, on this same line.
    ScopedTurbidGroupLimit limit(c.limit);
    const DispatchGrid grid = turbid_dispatch_grid(c.items);
    EXPECT_EQ(grid.groups_x, c.x);
    EXPECT_EQ(grid.groups_y, c.y);
    // The width counts the invocations of a full row, not groups: 2 groups make 256, even where
    // the last row has less work.
    EXPECT_EQ(grid.width, c.x * kTurbidLocalSize);
}

// Zero items still give a 1 by 1 grid. 65535 groups of 128 hold 8,388,480 items, so one item more
// opens a second row; likewise 384 items fill a row of 3 groups and 385 need a fourth group.
INSTANTIATE_TEST_SUITE_P(Table, VulkanTurbidDispatchSplit,
                         ::testing::Values(SplitCase{0, 65535, 1, 1}, SplitCase{128, 65535, 1, 1},
                                           SplitCase{129, 65535, 2, 1}, SplitCase{8388480, 65535, 65535, 1},
                                           SplitCase{8388481, 65535, 65535, 2}, SplitCase{1400, 2, 2, 6},
                                           SplitCase{384, 3, 3, 1}, SplitCase{385, 3, 3, 2}));

// Run alone this reads the default; run after the cases above it also shows that their guards put
// the limit back.
TEST(VulkanTurbidDispatchSplit, LimitIsRestoredAfterTheTest) { EXPECT_EQ(turbid_group_limit(), 65535u); }

// A state of `owners` runs of varied length with random values in the plane layout.
struct SyntheticState {
    uint32_t samples = 0;
    // Thirty planes of `samples` floats laid end to end: the value of plane p for sample i is at p
    // * samples + i.
    std::vector<float> planes;
    std::vector<uint32_t> convergence;
    // Starts with 0 and gains one entry per owner, so owner o has the samples from offsets[o] up
    // to but not including offsets[o + 1].
    std::vector<uint64_t> offsets{0};
};

// Run lengths are 1 + (7 * o) % 23, so they vary between 1 and 23 and no owner is empty: the first
// five are 1, 8, 15, 22 and 6. The fixed seed gives the same state on repeated runs.
SyntheticState synthetic_state(uint32_t owners) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-50.0f, 300.0f), unit(0.0f, 1.0f), area(0.01f, 2.0f);
    SyntheticState s;
    for (uint32_t o = 0; o < owners; ++o) s.offsets.push_back(s.offsets.back() + 1 + (o * 7) % 23);
    s.samples = static_cast<uint32_t>(s.offsets.back());
    const uint32_t n = s.samples;
    s.planes.resize(30ull * n);
    for (uint32_t i = 0; i < n; ++i) {
        s.planes[i] = unit(rng);
        for (uint32_t p = 1; p < 29; ++p) s.planes[p * n + i] = value(rng);
        s.planes[29ull * n + i] = area(rng);
        s.convergence.push_back(i % 4);
    }
    return s;
}

// Uploads the state and runs one reduction under the group limit in force at the call. The
// pipeline group stays with the caller, who passes the same one to both runs and destroys it
// afterwards.
std::vector<qaro::backend::TurbidStateAggregate> reduce(VulkanContext& ctx, const SyntheticState& s, uint32_t owners,
                                                        PipelineGroup& group) {
    const uint32_t usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer planes(ctx, 4 * s.planes.size(), usage, kHostVisibleCoherent);
    Buffer flags(ctx, 4 * s.convergence.size(), usage, kHostVisibleCoherent);
    Buffer offsets(ctx, 8 * s.offsets.size(), usage, kHostVisibleCoherent);
    planes.upload(s.planes.data(), planes.size);
    flags.upload(s.convergence.data(), flags.size);
    offsets.upload(s.offsets.data(), offsets.size);
    std::vector<qaro::backend::TurbidStateField> fields;
    for (uint8_t q = 0; q < 14; ++q) fields.push_back(static_cast<qaro::backend::TurbidStateField>(13 - q));
    return qaro::backend::aggregate_turbid_state_vulkan(ctx, std::string(QARO_TEST_SHADER_DIR) + "/turbid_state.spv",
                                                        planes, flags, offsets, s.samples, owners, fields,
                                                        group.set_layout, group.layout, group.pipeline);
}

TEST(VulkanTurbidDispatchSplitOnDevice, StateReductionOverSeveralRowsEqualsOneRow) {
    VulkanContext& ctx = qaro::test::vulkan_test_context();
    const uint32_t owners = 100;  // 1,400 owner-field pairs: 11 groups
    const SyntheticState s = synthetic_state(owners);
    PipelineGroup group;
    const auto whole = reduce(ctx, s, owners, group);
    std::vector<qaro::backend::TurbidStateAggregate> split;
    {
        ScopedTurbidGroupLimit limit(2);  // 6 rows of at most 2 groups
        split = reduce(ctx, s, owners, group);
    }
    // Done before the checks, because a failed ASSERT returns from the test and would skip it.
    destroy_pipeline_group(ctx.device, group);
    ASSERT_EQ(split.size(), owners);
    for (uint32_t o = 0; o < owners; ++o) {
        // Compared with the input offsets, not with the other run, so a count that is wrong in
        // both runs still shows.
        EXPECT_EQ(split[o].support, s.offsets[o + 1] - s.offsets[o]);
        EXPECT_EQ(split[o].leaf_area, whole[o].leaf_area);
        EXPECT_EQ(split[o].converged, whole[o].converged);
        ASSERT_EQ(split[o].fields.size(), 14u);
        for (size_t f = 0; f < 14; ++f) {
            EXPECT_EQ(split[o].fields[f].field, whole[o].fields[f].field);
            // Exact equality holds because the split changes how the owner-field pairs are spread
            // over rows, not the arithmetic for a pair.
            EXPECT_EQ(split[o].fields[f].mean, whole[o].fields[f].mean) << o << " " << f;
            EXPECT_EQ(split[o].fields[f].second_moment, whole[o].fields[f].second_moment);
        }
    }
}

TEST(VulkanTurbidDispatchSplitOnDevice, SamplerBatchOverSeveralRowsEqualsOneRowAndTheCpu) {
    VulkanContext& ctx = qaro::test::vulkan_test_context();
    qaro::backend::OwnedTurbidDomain d = turbid_fixtures::tetra_domain(2);
    d.view.config.sample_budget = 300;  // batches of 1,200 candidates: 10 groups
    d.view.config.seed = 5;
    d.rebind_view();
    const std::string shader = std::string(QARO_TEST_SHADER_DIR) + "/turbid_sampling.spv";
    const auto whole = qaro::backend::debug_turbid_samples_vulkan(ctx, shader, d.view);
    qaro::backend::TurbidSamplingDebugResult split;
    {
        ScopedTurbidGroupLimit limit(3);  // 4 rows of at most 3 groups
        split = qaro::backend::debug_turbid_samples_vulkan(ctx, shader, d.view);
    }
    const auto cpu = qaro::backend::debug_turbid_samples_embree(d.view);
    // Without this fixed count, three empty results would pass as equal.
    ASSERT_EQ(split.samples.size(), 600u);
    for (const auto* other : {&whole, &cpu}) {
        ASSERT_EQ(other->samples.size(), split.samples.size());
        EXPECT_EQ(other->owner_offsets, split.owner_offsets);
        EXPECT_EQ(other->candidates_tested, split.candidates_tested);
        for (size_t i = 0; i < split.samples.size(); ++i) {
            EXPECT_EQ(other->samples[i].sample_id, split.samples[i].sample_id) << i;
            // Compares the bits of three floats, 12 bytes, so even 0 and -0 count as different.
            EXPECT_EQ(std::memcmp(other->samples[i].position, split.samples[i].position, 12), 0) << i;
        }
    }
}

}  // namespace
