// Turbid fields built by the Vulkan device next to the host's build of the same
// samples and state: the same tree cell for cell (samples placed on and beside
// the quantisation boundaries of bounds that are no power of two), the same
// bins, lookups and thermal and SIF source spectra; the commit's numbered
// checkpoints over two fields; the device assembly's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sensor.hpp"
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_layout.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_field_kernels.hpp"
#include "vulkan/turbid_observation_fields.hpp"
#include "vulkan_turbid_field_fixture.hpp"

namespace {

using namespace qaro::backend;
using qaro::turbid::TurbidLeafAreaSample;
using turbid_field_fixtures::FieldScene;
using vulkan_field_fixtures::VulkanFieldScene;

// The z extent is only 0.15 at an offset near -7, where neighbouring floats lie about 4.8e-7
// apart. One step of a 1024-step grid is there about 1.5e-4, some 300 ulps, so a shift of one ulp
// crosses one grid line and never reaches the next.
const TurbidFieldOwnerBounds kBounds{{-0.3f, 0.1f, -7.1f}, {0.7f, 1.3f, -6.95f}};

// Moves v by a signed number of representable floats. At most one of the two loops runs: -1 skips
// the first and takes one step down in the second, and 0 returns v unchanged.
float step_ulps(float v, int ulps) {
    for (; ulps > 0; --ulps) v = std::nextafter(v, std::numeric_limits<float>::infinity());
    for (; ulps < 0; ++ulps) v = std::nextafter(v, -std::numeric_limits<float>::infinity());
    return v;
}

// Coordinate of grid line k, for k from 0 to 1024, on one axis of kBounds. Indexing from x relies
// on x, y and z lying next to each other in memory. k / 1024 is exact in float, so rounding enters
// only through the extent, the product and the sum; boundary(0, 512) is about -0.3 + 0.5 * 1.0 =
// 0.2.
float boundary(int axis, int k) {
    const float lo = (&kBounds.bounds_min.x)[axis], hi = (&kBounds.bounds_max.x)[axis];
    return lo + static_cast<float>(k) / 1024.0f * (hi - lo);
}

// Pairs of samples one ulp either side of the same quantisation boundaries (a
// leaf cap of 1 splits them down to depth 10), random unit normals.
void place_on_boundaries(size_t i, TurbidLeafAreaSample& s) {
    // Seeding with i / 2 gives both members of a pair the same three grid lines: samples 6 and 7
    // both seed with 3 * 7919 + 1 = 23758.
    std::mt19937 pair_rng(static_cast<uint32_t>(i / 2) * 7919u + 1u);
    std::uniform_int_distribution<int> step(0, 1024);
    // The even member goes one ulp below the line and the odd one above it. When the drawn step is
    // 0, the even member therefore lies just outside the lower bound.
    const int side = i % 2 == 0 ? -1 : 1;
    for (int a = 0; a < 3; ++a) s.position[a] = step_ulps(boundary(a, step(pair_rng)), side);
    // This second generator is seeded with i itself, so the two members of a pair share their grid
    // lines but draw their own normals.
    std::mt19937 rng(static_cast<uint32_t>(i) * 104729u + 3u);
    std::normal_distribution<float> g;
    const float n[3] = {g(rng), g(rng), g(rng)};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int a = 0; a < 3; ++a) s.normal[a] = n[a] / len;
    // Weights run from 0.5 to 0.66 and repeat after 17 samples. Because they are unequal, a
    // weighted mean differs in general from a plain one, and a bin that ignored the weights would
    // show up.
    s.weight = 0.5f + 0.01f * static_cast<float>(i % 17);
}

// Compares cells by index, so both builds must also emit them in the same order. Integers and
// probe coordinates must match exactly; bin contents are left to the callers, which allow a
// relative error. A failed ASSERT returns from this helper only, and the calling test goes on.
void expect_same_tree(const OwnedTurbidField& device, const OwnedTurbidField& host) {
    // Has to stop here on a mismatch, because the loop indexes both vectors up to the host's
    // count.
    ASSERT_EQ(device.cells.size(), host.cells.size());
    EXPECT_EQ(device.owner_cell_offsets, host.owner_cell_offsets);
    for (size_t c = 0; c < host.cells.size(); ++c) {
        const TurbidFieldCell &d = device.cells[c], &h = host.cells[c];
        // Once the codes differ, the two lists are out of step and the later comparisons would
        // only repeat the same failure, so this ends the helper.
        ASSERT_EQ(d.morton_code, h.morton_code) << c;
        EXPECT_EQ(d.path, h.path) << c;
        EXPECT_EQ(d.parent_index, h.parent_index) << c;
        EXPECT_EQ(d.owner_index, h.owner_index) << c;
        EXPECT_EQ(d.depth, h.depth) << c;
        EXPECT_EQ(d.sample_count, h.sample_count) << c;
        EXPECT_EQ(d.leaf, h.leaf) << c;
    }
    EXPECT_EQ(device.max_leaf_samples, host.max_leaf_samples);
    EXPECT_EQ(device.ancestor_fallback_count, host.ancestor_fallback_count);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ((&device.fallback_probe_position.x)[a], (&host.fallback_probe_position.x)[a]);
        EXPECT_EQ((&device.fallback_probe_normal.x)[a], (&host.fallback_probe_normal.x)[a]);
    }
}

// Relative comparison with a floor on the scale: a host value of 2 with rel 1e-5 allows 2e-5,
// while a host value of 0 with rel 1e-6 allows just 1e-36, which in practice demands a zero from
// the device.
void expect_near_rel(double device, double host, double rel, const std::string& what) {
    EXPECT_NEAR(device, host, rel * std::max(std::fabs(host), 1e-30)) << what;
}

// The parameter is the leaf sample cap, which sets how deep the tree has to split.
class VulkanFieldTree : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VulkanFieldTree, IsTheHostTreeWithTheHostBins) {
    const uint32_t cap = GetParam();
    VulkanFieldScene s(3, 120, place_on_boundaries, cap, &kBounds);
    const TurbidFieldToken token = s.commit_field(1ull << 30, FieldScene::plain_channels());
    const OwnedTurbidField& host = s.host_field(1ull << 30, FieldScene::plain_channels());
    const OwnedTurbidField& device = s.device_field(token);
    expect_same_tree(device, host);
    // With a cap of 1, the close pairs must push at least one cell down to depth 10, or the
    // deepest level would go untested. The code keeps the depth in its low six bits with the path
    // above them: path 5 at depth 10 gives 5 * 64 + 10 = 330.
    if (cap == 1) EXPECT_GT(std::count_if(host.cells.begin(), host.cells.end(), [](const TurbidFieldCell& c) {
                                return c.depth == 10 && c.morton_code == ((c.path << 6) | 10);
                            }),
                            0);
    EXPECT_EQ(device.topology_source, "vulkan.slang.device");
    EXPECT_FALSE(device.device_topology);
    // Three owners of 120 samples make 360, one classification for each sample.
    EXPECT_EQ(device.device_classify_invocation_count, 360u);
    // The fill runs 32 times per cell, once for each bin.
    EXPECT_EQ(device.device_fill_invocation_count, 32 * host.cells.size());

    const qaro::vulkan::TurbidFieldBuffers& b = s.buffers(token);
    EXPECT_EQ(b.cell_count, host.cells.size());
    // The device keeps its bins in one flat array, cell by cell, so bin k of cell c sits at c *
    // kTurbidBinsPerCell + k.
    std::vector<DeviceTurbidFieldBin> bins(host.cells.size() * kTurbidBinsPerCell);
    b.bins->download(bins.data(), bins.size() * sizeof(DeviceTurbidFieldBin));
    for (size_t c = 0; c < host.cells.size(); ++c)
        for (uint32_t k = 0; k < kTurbidBinsPerCell; ++k) {
            const TurbidFieldBin& h = host.cells[c].bins[k];
            const DeviceTurbidFieldBin& d = bins[c * kTurbidBinsPerCell + k];
            const std::string at = "cell " + std::to_string(c) + " bin " + std::to_string(k);
            expect_near_rel(d.weight, h.weight_sum, 1e-6, at);
            // The weight is compared even for an empty bin, but such a bin has no mean, and the
            // divisions below would be by zero.
            if (!(h.weight_sum > 0.0)) continue;
            // The host stores weighted sums and the device stores means, so the host's sums are
            // divided first. Two samples with weights 0.5 and 0.6 and values 2 and 4 sum to 3.4,
            // and the device should hold 3.4 / 1.1, about 3.09.
            expect_near_rel(d.source_value, h.source_sum / h.weight_sum, 1e-5, at);
            expect_near_rel(turbid_bin_value(d, 1), h.direct_sum / h.weight_sum, 1e-5, at);
            expect_near_rel(turbid_bin_value(d, 2), h.diffuse_sum / h.weight_sum, 1e-5, at);
            expect_near_rel(turbid_bin_weight_sum(d), h.weight_sum, 1e-6, at);
        }
    expect_near_rel(s.scene.turbid_field_integrated_source(token), host.integrated_source, 1e-5, "integrated");
}

INSTANTIATE_TEST_SUITE_P(LeafCaps, VulkanFieldTree, ::testing::Values(1u, 3u, 16u));

TEST(VulkanFieldTree, DepthTenCannotHoldMoreThanTheCap) {
    // 65 samples on one point with the default cap of 64.
    VulkanFieldScene s(1, 65, [](size_t, TurbidLeafAreaSample& t) { t.position[0] = t.position[1] = t.position[2] = 0.25f; });
    // No split can part samples that share one point, so all 65 stay together down to the depth
    // limit, one more than the cap allows, and the commit has to throw.
    EXPECT_EQ(turbid_fixtures::message_of([&] { s.commit_field(1ull << 26, FieldScene::plain_channels()); }),
              "Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    // The refused commit must leave no entry behind.
    EXPECT_TRUE(s.scene.turbid_field_buffers.empty());
}

// Asks both lookups the same 24 questions. Either both answer, with equal depths and nearly equal
// values, or both refuse, each with its own message.
TEST(VulkanFieldLookup, AnswersAsTheHostAtBoundaryPointsAndEdgeNormals) {
    VulkanFieldScene s(2, 100, place_on_boundaries, 2, &kBounds);
    const TurbidFieldToken token = s.commit_field(1ull << 28, FieldScene::plain_channels());
    const OwnedTurbidField& host = s.host_field(1ull << 28, FieldScene::plain_channels());
    const qaro::vulkan::TurbidFieldBuffers& b = s.buffers(token);
    const std::string path = qaro::vulkan::shader_path_beside(s.scene.trace_shader, "turbid_field_lookup.spv");
    std::mt19937 rng(9);
    // An ulp offset of 0 is possible here, so queries can also fall exactly on a grid line, which
    // the placed samples do not aim for.
    std::uniform_int_distribution<int> step(0, 1024), ulp(-1, 1);
    // Several of these are not unit length, (1, 1, 1) for one, and both lookups receive them as
    // written.
    const float normals[][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {1, 1, 1}, {0.3f, -0.8f, -0.2f}, {-1, 0.2f, 0.4f}};
    int compared = 0;
    for (int q = 0; q < 24; ++q) {
        float p[3];
        for (int a = 0; a < 3; ++a) p[a] = step_ulps(boundary(a, step(rng)), ulp(rng));
        // Each fourth query sits exactly on a resident sample instead of near a random grid line.
        if (q % 4 == 0) std::copy(s.tables.resident().sample_pool.samples[q].position,
                                  s.tables.resident().sample_pool.samples[q].position + 3, p);
        // Owner, normal and kind all follow from q % 6, so the 24 queries are six fixed
        // combinations, each tried at four points.
        const uint32_t owner = static_cast<uint32_t>(q % 2);
        const float* n = normals[q % 6];
        const auto kind = static_cast<TurbidFieldSourceKind>(q % 3);
        std::string host_error, device_error;
        TurbidFieldLookupResult h, d;
        // Host and device run in separate try blocks, so that a refusal by the host does not keep
        // the device from being asked.
        try {
            h = lookup_in_turbid_field_owner(host, owner, p, n, kind);
        } catch (const std::invalid_argument& e) {
            host_error = e.what();
        }
        try {
            d = lookup_turbid_field_vulkan(s.scene.context, path, *b.cells, *b.bounds, *b.bins, b.owner_count,
                                           b.cell_count, owner, p, n, kind);
        } catch (const std::invalid_argument& e) {
            device_error = e.what();
        }
        // When the host finds no populated ancestor, the device must refuse as well. There are
        // then no results to compare, and h and d must not be read.
        if (!host_error.empty()) {
            EXPECT_EQ(host_error, "Turbid field orientation has no populated ancestor");
            EXPECT_EQ(device_error, "Turbid field lookup has no populated spatial/orientation ancestor");
            continue;
        }
        ASSERT_EQ(device_error, "");
        EXPECT_EQ(d.matched_depth, h.matched_depth) << q;
        EXPECT_EQ(d.fallback_depth, h.fallback_depth) << q;
        expect_near_rel(d.value, h.value, 1e-5, "query " + std::to_string(q));
        ++compared;
    }
    // Requires at least 13 answered queries, so that the test cannot pass on matching refusals
    // alone.
    EXPECT_GT(compared, 12);
}

// Leaves at 300 K in both classes (FieldScene's values) and varied p_sun.
TEST(VulkanFieldSources, ThermalSpectraArePlanckTimesEmissivityAndTheHostChains) {
    VulkanFieldScene s(2, 80, place_on_boundaries, 4, &kBounds);
    TurbidSpectralInputs thermal;
    thermal.kind = TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {8000.0f, 10000.0f, 12500.0f};
    // A single emissivity serves all three wavelengths. At 1.0 the expected spectrum is the Planck
    // radiance itself, which gives a reference independent of the host's chain.
    thermal.emissivity = {1.0f};
    const TurbidFieldToken token = s.commit_field(1ull << 28, FieldScene::plain_channels(), thermal);
    const OwnedTurbidField& host = s.host_field(1ull << 28, FieldScene::plain_channels(), thermal);
    const TurbidFieldSpectraDiagnostic spectra = s.scene.diagnostic_turbid_field_spectra(token);
    ASSERT_EQ(spectra.front.size(), host.spectral_source_front.size());
    EXPECT_EQ(spectra.front.size(), host.cells.size() * 32 * 3);
    size_t populated = 0;
    for (size_t i = 0; i < spectra.front.size(); ++i) {
        // Slots run by cell, then bin, then wavelength, with 32 * 3 = 96 slots per cell. Slot 100
        // is cell 1, bin 33 % 32 = 1, wavelength 1.
        const TurbidFieldBin& bin = host.cells[i / 96].bins[(i / 3) % 32];
        // Thermal emission is the same on both leaf sides, so the two spectra must be equal bit
        // for bit.
        EXPECT_EQ(spectra.front[i], spectra.back[i]);
        if (!(bin.weight_sum > 0.0)) {
            EXPECT_EQ(spectra.front[i], 0.0f) << i;
            continue;
        }
        ++populated;
        // Wavelengths are given in nanometres and the Planck function takes metres, so 10000
        // becomes 1e-5. With every leaf at 300 K, neither the sample weights nor the sunlit share
        // changes the mean.
        const double planck = qaro::planck_radiance_f64(thermal.wavelengths[i % 3] * 1e-9, 300.0);
        expect_near_rel(spectra.front[i], planck, 1e-5, "slot " + std::to_string(i));
        expect_near_rel(spectra.front[i], host.spectral_source_front[i], 1e-5, "slot " + std::to_string(i));
    }
    // Counts slots, not bins: with three slots per bin, more than 96 means that more than 32 bins
    // hold leaf area.
    EXPECT_GT(populated, 3 * 32u);
}

// Dispatches beyond the group limit wrap into rows; a limit of 2 groups splits
// every assembly and source pass of this field.
TEST(VulkanFieldSources, SplitDispatchesBuildTheSameFieldAndSpectra) {
    // Declared before the scene, so it is destroyed after it and covers every dispatch in the
    // test.
    const qaro::vulkan::ScopedTurbidGroupLimit limit(2);
    VulkanFieldScene s(2, 150, place_on_boundaries, 2, &kBounds);
    TurbidSpectralInputs thermal;
    thermal.kind = TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {9000.0f, 11000.0f};
    thermal.emissivity = {0.98f, 0.96f};
    const TurbidFieldToken token = s.commit_field(1ull << 30, FieldScene::plain_channels(), thermal);
    const OwnedTurbidField& host = s.host_field(1ull << 30, FieldScene::plain_channels(), thermal);
    expect_same_tree(s.device_field(token), host);
    // Makes sure the field is large enough to need splitting. A cell has 64 slots here, so the
    // threshold of 256 is passed from five cells on.
    ASSERT_GT(host.cells.size() * 32 * 2, 2u * 128u);
    const TurbidFieldSpectraDiagnostic spectra = s.scene.diagnostic_turbid_field_spectra(token);
    ASSERT_EQ(spectra.front.size(), host.spectral_source_front.size());
    for (size_t i = 0; i < spectra.front.size(); ++i)
        expect_near_rel(spectra.front[i], host.spectral_source_front[i], 1e-5, "slot " + std::to_string(i));
}

TEST(VulkanFieldSources, SifSpectraAreTheHostChainsAndZeroMatricesGiveZero) {
    VulkanFieldScene s(2, 60, place_on_boundaries, 4, &kBounds);
    TurbidStateSoA v = FieldScene::values(120);
    v.spectrum = turbid_state_fixtures::radiation_spectrum(120, 2);
    // The spectra hold two excitation bands per sample, at 2 * i and 2 * i + 1. The cycles of 7, 5
    // and 11 repeat together only after 385 samples, so no two of the 120 share the same three
    // values.
    for (size_t i = 0; i < 120; ++i) {
        v.spectrum.direct_spectrum[2 * i] = 1.0f + 0.1f * static_cast<float>(i % 7);
        v.spectrum.diffuse_spectrum[2 * i + 1] = 0.5f + 0.05f * static_cast<float>(i % 5);
        v.sunlit[TurbidStateField::phi_f][i] = 0.02f + 0.001f * static_cast<float>(i % 11);
        v.shaded[TurbidStateField::phi_f][i] = 0.03f;
    }
    // The changed state replaces the fixture's token and must be made resident again before a
    // commit can use it.
    s.tables.state = s.tables.states.upsert_host_state(s.tables.resident(), std::move(v));
    s.make_resident();
    TurbidSpectralInputs sif;
    sif.kind = TurbidObservationSourceKind::sif_emission;
    sif.wavelengths = {690.0f, 740.0f, 760.0f};
    sif.excitation_wavelengths = {450.0f, 550.0f};
    // Six entries are three emission wavelengths times two excitation wavelengths. The forward and
    // backward matrices differ, so swapping front and back would show.
    sif.sif_forward_matrix = {0.5f, 0.25f, 0.1f, 0.2f, 0.0f, 0.3f};
    sif.sif_backward_matrix = {0.05f, 0.5f, 0.2f, 0.1f, 0.3f, 0.0f};
    // The same commit is tried before and after the state's spectra are uploaded: the first must
    // throw and not fall back to another path, the second must succeed.
    EXPECT_EQ(turbid_fixtures::message_of<std::runtime_error>(
                  [&] { s.commit_field(1ull << 28, FieldScene::plain_channels(), sif); }),
              "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    s.upload_state_spectra(s.tables.state);
    const TurbidFieldToken token = s.commit_field(1ull << 28, FieldScene::plain_channels(), sif);
    const OwnedTurbidField& host = s.host_field(1ull << 28, FieldScene::plain_channels(), sif);
    const TurbidFieldSpectraDiagnostic spectra = s.scene.diagnostic_turbid_field_spectra(token);
    ASSERT_EQ(spectra.front.size(), host.spectral_source_front.size());
    for (size_t i = 0; i < spectra.front.size(); ++i) {
        expect_near_rel(spectra.front[i], host.spectral_source_front[i], 1e-5, "front " + std::to_string(i));
        expect_near_rel(spectra.back[i], host.spectral_source_back[i], 1e-5, "back " + std::to_string(i));
    }

    // The matrices keep their six entries, since an empty one would be refused for its size and
    // would not give a zero spectrum.
    sif.sif_forward_matrix.assign(6, 0.0f);
    sif.sif_backward_matrix.assign(6, 0.0f);
    const TurbidFieldToken zero = s.commit_field(1ull << 28, FieldScene::plain_channels(), sif);
    // Committing again for the same state advances the field's revision by exactly one.
    EXPECT_EQ(zero.field_revision, token.field_revision + 1);
    for (float value : s.scene.diagnostic_turbid_field_spectra(zero).front) EXPECT_EQ(value, 0.0f);
    EXPECT_GT(s.scene.turbid_field_integrated_source(zero), 0.0);  // the bins keep their leaf area
}

TEST(VulkanFieldSources, RefusedInputs) {
    qaro::vulkan::VulkanContext& context = qaro::test::vulkan_test_context();
    // One 64-byte buffer stands in for every buffer argument, and the shader path names no real
    // shader, so each expected refusal has to come before either is put to use.
    const qaro::vulkan::Buffer any(context, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, qaro::vulkan::kHostVisibleCoherent);
    const auto source = [&](TurbidObservationSourceKind kind, std::vector<float> wavelengths,
                            std::vector<float> emissivity, std::vector<float> excitation, std::vector<float> matrix) {
        return turbid_fixtures::message_of([&] {
            assemble_turbid_observation_source_vulkan(context, "unused", any, any, any, any, any, any, any, any, any,
                                                      any, 1, 1, kind, wavelengths, emissivity, excitation, matrix,
                                                      matrix);
        });
    };
    using K = TurbidObservationSourceKind;
    EXPECT_EQ(source(K::none, {700}, {1}, {}, {}), "invalid Vulkan Turbid observation source");
    EXPECT_EQ(source(K::thermal_emission, {}, {1}, {}, {}), "invalid Vulkan Turbid observation source");
    // Two emissivities fit neither accepted shape, which is one for all wavelengths or one for
    // each of the three.
    EXPECT_EQ(source(K::thermal_emission, {8000, 9000, 10000}, {0.9f, 0.95f}, {}, {}),
              "invalid Vulkan thermal emissivity");
    // Three wavelengths times two excitations need six entries, and five are given.
    EXPECT_EQ(source(K::sif_emission, {690, 740, 760}, {}, {450, 550}, std::vector<float>(5, 0.1f)),
              "invalid Vulkan SIF source matrices");
    // With no excitation wavelengths an empty matrix would match the product 1 * 0, so a size
    // check alone would let this through.
    EXPECT_EQ(source(K::sif_emission, {690}, {}, {}, {}), "invalid Vulkan SIF source matrices");

    const auto assemble = [&](std::vector<uint64_t> offsets, uint32_t samples, uint32_t owners, uint32_t capacity) {
        return turbid_fixtures::message_of([&] {
            assemble_turbid_field_vulkan(context, "unused", any, any, any, any, any, any, any, offsets, samples, owners,
                                         capacity, 64, TurbidFieldChannels{});
        });
    };
    const char* inconsistent = "Vulkan Turbid field owner topology contract is inconsistent";
    // The four cases break one rule each: offsets start at 0, they end at the sample count, there
    // is one more offset than owners, and there is at least one owner.
    EXPECT_EQ(assemble({1, 4}, 4, 1, 8), inconsistent);
    EXPECT_EQ(assemble({0, 3}, 4, 1, 8), inconsistent);
    EXPECT_EQ(assemble({0, 4}, 4, 2, 8), inconsistent);
    EXPECT_EQ(assemble({0}, 0, 0, 8), inconsistent);
    // The capacity is 2^27 cells, and times 32 bins that is 2^32, one more than a 32-bit count can
    // hold. This refusal has its own exception type.
    EXPECT_EQ(turbid_fixtures::message_of<std::overflow_error>(
                  [&] {
                      assemble_turbid_field_vulkan(context, "unused", any, any, any, any, any, any, any, {0, 4}, 4, 1,
                                                   134217728, 64, TurbidFieldChannels{});
                  }),
              "Vulkan Turbid field reduction dispatch product overflow");
    // These offsets are consistent and the capacity is small, so the call passes the earlier
    // checks and stops at the size of the shared buffer.
    EXPECT_EQ(assemble({0, 4}, 4, 1, 8), "Vulkan Turbid field owner-range buffer has the wrong size");
}

// Two domains whose fields are committed together in a scene of one instance:
// each field allocates cells, bounds, bins and its instance map and uploads
// bounds, owner ranges and the map, the indices running on across fields.
TEST(VulkanFieldCommit, TwoFieldsPassTheirNumberedCheckpointsInOrder) {
    VulkanFieldScene s(1, 20, place_on_boundaries, 64, &kBounds);
    OwnedTurbidDomain crown = turbid_fixtures::tetra_domain(1, 43);
    // The ids are changed before rebind_view and before the domain is moved into the resident set.
    crown.components[0].instance_id = 300, crown.components[0].component_id = 9, crown.components[0].medium_id = 700;
    crown.rebind_view();
    const uint64_t second = turbid_fixtures::add_resident(s.tables.domains, std::move(crown), 20);
    turbid_state_fixtures::copy_property_ids(s.tables.domains.resident(second).domain,
                                             s.tables.domains.resident(second).sample_pool);
    // The relations are cleared and built again now that the second domain is resident, so that
    // they take in both domains.
    s.tables.domains.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(s.tables.domains);
    const qaro::turbid::TurbidStateToken other =
        s.tables.states.upsert_host_state(s.tables.domains.resident(second), FieldScene::values(20));
    s.scene.add_instance(s.scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0), 0, 0, 0, 1);
    s.make_resident();
    // A copy of the scene's storage: building both fields into it leaves the scene untouched until
    // a commit.
    TurbidFieldStorage staged = s.scene.turbid_fields;
    for (const auto& state : {s.tables.state, other})
        staged.build(s.scene.turbid_domains, s.scene.turbid_states, state, FieldScene::plain_channels(), 1u << 24,
                     true);
    std::vector<std::string> checkpoints;
    // Two fields with four allocations and three uploads each give 8 and 6 checkpoints. The
    // numbers run on, so allocation:5 and upload:4 are the first of their kind in the second
    // field.
    for (int k = 1; k <= 8; ++k) checkpoints.push_back("allocation:" + std::to_string(k));
    for (int j = 1; j <= 6; ++j) checkpoints.push_back("upload:" + std::to_string(j));
    for (const std::string& name : checkpoints) {
        s.scene.armed_turbid_commit_failure = name;
        // A commit consumes its storage, so each attempt gets a fresh copy of the staged fields.
        EXPECT_EQ(turbid_fixtures::message_of<std::runtime_error>(
                      [&] { s.scene.commit_turbid_fields(TurbidFieldStorage(staged)); }),
                  "Injected Vulkan Turbid commit failure: " + name);
        // A failure in the second field must also discard the first: a commit publishes both
        // fields or neither.
        EXPECT_TRUE(s.scene.turbid_field_buffers.empty());
    }
    const uint64_t freed = s.scene.turbid_field_counters.free_count;
    EXPECT_EQ(freed, s.scene.turbid_field_counters.allocation_count);  // every failed commit let its Buffers go
    // One past the last allocation. The commit succeeds and the name stays armed, which shows that
    // there are exactly eight allocations and no ninth.
    s.scene.armed_turbid_commit_failure = "allocation:9";
    s.scene.commit_turbid_fields(TurbidFieldStorage(staged));
    EXPECT_EQ(s.scene.armed_turbid_commit_failure, "allocation:9");  // never reached
    EXPECT_EQ(s.scene.turbid_field_buffers.size(), 2u);
    // One generation per field: the fourteen failed commits added none.
    EXPECT_EQ(s.scene.turbid_field_counters.generation_count, 2u);
    for (const auto& [id, b] : s.scene.turbid_field_buffers) {
        // The scene has one instance, so the map is a single 32-bit entry of 4 bytes. It holds
        // owner 0, or the no-owner marker in a field that does not cover the instance.
        std::vector<uint32_t> map(1);
        b.instance_map->download(map.data(), 4);
        EXPECT_TRUE(map[0] == 0u || map[0] == kNoTurbidOwner);
    }
}

}  // namespace

namespace {

// A camera run binds the resident source fields of its emission mode and
// refuses one whose Buffers or bands do not serve it.
TEST(VulkanObservationFields, BindTheModesFieldAndRefuseOneThatCannotServe) {
    VulkanFieldScene s(1, 20, place_on_boundaries);
    s.scene.add_instance(s.scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0), 0, 0, 0, 1);
    TurbidSpectralInputs thermal;
    thermal.kind = TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {10000.0f};
    thermal.emissivity = {0.97f};
    const TurbidFieldToken token = s.commit_field(1ull << 24, FieldScene::plain_channels(), thermal);
    qaro::vulkan::VulkanSceneManager& scene = s.scene;
    EXPECT_FALSE(qaro::vulkan::ObservationFieldBinding(scene).bound());  // emission mode 0
    scene.set_thermal_mode(true, {10000.0f});
    const qaro::vulkan::ObservationFieldBinding bound(scene);
    ASSERT_TRUE(bound.bound());
    // The binding hands out the field's own front source buffer, compared by address, in position
    // 3.
    EXPECT_EQ(bound.buffers(nullptr)[3], s.buffers(token).front_source.get());
    scene.set_sif_only_mode(true);
    EXPECT_FALSE(qaro::vulkan::ObservationFieldBinding(scene).bound());  // a thermal field serves no SIF run
    // Leaving SIF mode brings the thermal field back into play, so the next refusal concerns the
    // bands: the field has one and the sensor now asks for two.
    scene.set_sif_only_mode(false);
    scene.set_num_bands(2);
    EXPECT_EQ(turbid_fixtures::message_of<std::runtime_error>([&] { qaro::vulkan::ObservationFieldBinding b(scene); }),
              "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
    // The band count is restored first, otherwise the band check could hide the refusal for the
    // missing buffer.
    scene.set_num_bands(1);
    // Drops one buffer while the field's entry stays in the map, so the binding must look at the
    // buffers themselves and not just at the entry.
    scene.turbid_field_buffers.at(token.field_id).instance_map.reset();
    EXPECT_EQ(turbid_fixtures::message_of<std::runtime_error>([&] { qaro::vulkan::ObservationFieldBinding b(scene); }),
              "Passive Turbid observation field is not resident. No fallback was performed.");
}

}  // namespace
