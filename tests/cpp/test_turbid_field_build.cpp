// Building Turbid fields: the byte cost model and its hard budget, the octree
// split rules, orientation bins, reuse and revisions, and the conservation of
// the binned sums.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "turbid/turbid_field_layout.hpp"
#include "turbid_field_fixtures.hpp"

using namespace qaro::backend;
using turbid_field_fixtures::FieldScene;
using turbid_fixtures::message_of;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Ignores the index, so the samples all share one point. Octree splits cannot separate them, which
// lets a test reach the depth limit with a generous budget.
void at_one_point(size_t, qaro::turbid::TurbidLeafAreaSample& s) {
    s.position[0] = 0.2f, s.position[1] = 0.2f, s.position[2] = 0.2f;
}

}  // namespace

// The expected sizes fit 1576 bytes a cell, 56 an owner and a fixed 8, so (1, 1) gives 1576 + 56 +
// 8 = 1640.
TEST(TurbidFieldCost, FollowsTheByteModel) {
    EXPECT_EQ(checked_field_byte_size(0, 0), 8u);
    EXPECT_EQ(checked_field_byte_size(3, 0), 3 * 1576u + 8);
    EXPECT_EQ(checked_field_byte_size(1, 1), 1640u);
    EXPECT_EQ(checked_field_byte_size(5, 2), 5 * 1576u + 2 * 56 + 8);
    // The largest cell count that fits: the result is 1431 bytes below the 64-bit maximum, too
    // little for another cell.
    EXPECT_EQ(checked_field_byte_size(11704786848800476ull, 0), 18446744073709550184ull);
}

TEST(TurbidFieldCost, RefusesCountsThatPassSixtyFourBits) {
    const auto overflow = [](uint64_t c, uint64_t k) {
        return message_of<std::overflow_error>([&] { checked_field_byte_size(c, k); });
    };
    EXPECT_EQ(overflow(11704786848800477ull, 0), "Turbid field cell byte overflow");
    EXPECT_EQ(overflow(1, 768614336404564651ull), "Turbid field owner byte overflow");
    // The cells leave 1439 bytes. The fixed 8 and 25 owners take 8 + 1400 = 1408 and fit; 26
    // owners take 1464, so only the final sum overflows.
    EXPECT_EQ(overflow(11704786848800476ull, 25), "<no exception>");
    EXPECT_EQ(overflow(11704786848800476ull, 26), "Turbid field resident byte overflow");
}

// The limit is inclusive. One scene serves both builds, so the refusal must leave nothing behind
// that hinders the next one.
TEST(TurbidFieldBuild, OneOwnerRootNeedsExactly1640Bytes) {
    FieldScene scene(1, 8);
    EXPECT_EQ(message_of([&] { scene.build(1639); }), "Turbid field memory budget cannot hold mandatory roots");
    EXPECT_TRUE(scene.fields.fields.empty());
    const TurbidFieldToken token = scene.build(1640);
    const OwnedTurbidField& f = scene.fields.fields.at(token.field_id);
    EXPECT_EQ(f.cells.size(), 1u);
    EXPECT_EQ(f.resident_bytes, 1640u);
    EXPECT_EQ(f.minimum_resident_bytes, 1640u);
    EXPECT_EQ(f.owner_cell_offsets, (std::vector<uint64_t>{0, 1}));
}

TEST(TurbidFieldBuild, BudgetMessagesFollowTheFailingStep) {
    struct Case {
        uint32_t samples;
        bool one_point;
        uint64_t budget;
        const char* message;
    };
    // Eight samples fit one leaf, so only the zero budget stops the first row. With 65 the root
    // must split: 1640 bytes pay for the root alone, while 16 MiB are ample but coincident points
    // stay together down to the depth limit.
    const std::vector<Case> cases = {
        {8, false, 0, "Turbid field memory budget must be positive"},
        {65, false, 1640, "Turbid field memory budget cannot satisfy leaf sample cap"},
        {65, true, 1u << 24, "Turbid field depth cannot satisfy its leaf sample cap"},
    };
    for (const Case& c : cases) {
        FieldScene scene(1, c.samples, c.one_point ? at_one_point : nullptr);
        EXPECT_EQ(message_of([&] { scene.build(c.budget); }), c.message) << c.samples << " " << c.budget;
        EXPECT_TRUE(scene.fields.fields.empty());
    }
}

TEST(TurbidFieldBuild, ASiblingThatNoLongerFitsIsRefused) {
    // 70 samples split below octant 0, then 10 in octant 1 form the last cell.
    const auto place = [](size_t i, qaro::turbid::TurbidLeafAreaSample& s) {
        if (i < 70) return;
        s.position[0] = 0.6f + 0.01f * static_cast<float>(i - 70), s.position[1] = 0.1f, s.position[2] = 0.1f;
    };
    // This scene is built only to learn the cell count, so that its twin can be budgeted exactly
    // one cell short.
    FieldScene full(1, 80, place);
    const uint64_t cells = full.fields.fields.at(full.build().field_id).cells.size();
    ASSERT_GT(cells, 3u);
    FieldScene tight(1, 80, place);
    EXPECT_EQ(message_of([&] { tight.build(checked_field_byte_size(cells - 1, 1)); }),
              "Turbid field memory budget cannot hold the next cell");
    // Room for that one cell is enough, and revision 1 shows that the refused build used up no
    // revision.
    EXPECT_EQ(tight.build(checked_field_byte_size(cells, 1)).field_revision, 1u);
}

// The cap is inclusive: 64 samples stay in the root and the 65th forces a split. The loop then
// checks the links from each cell below the root to its parent.
TEST(TurbidFieldBuild, SplitsOnlyAboveTheLeafCap) {
    FieldScene at_cap(1, 64);
    const OwnedTurbidField& a = at_cap.fields.fields.at(at_cap.build().field_id);
    EXPECT_EQ(a.cells.size(), 1u);
    EXPECT_TRUE(a.cells[0].leaf);
    EXPECT_EQ(a.max_leaf_samples, 64u);

    FieldScene above(1, 65);
    const OwnedTurbidField& b = above.fields.fields.at(above.build().field_id);
    ASSERT_GT(b.cells.size(), 1u);
    EXPECT_FALSE(b.cells[0].leaf);
    EXPECT_EQ(b.cells[0].sample_count, 65u);
    EXPECT_EQ(b.resident_bytes, checked_field_byte_size(b.cells.size(), 1));
    uint32_t leaf_samples = 0;
    for (size_t c = 1; c < b.cells.size(); ++c) {
        const TurbidFieldCell& cell = b.cells[c];
        EXPECT_EQ(cell.depth, b.cells[cell.parent_index].depth + 1);
        // Each level appends three bits to the path, so dropping the last three gives the parent's
        // path.
        EXPECT_EQ(cell.path >> 3, b.cells[cell.parent_index].path);
        // The path moves to the top of a 36-bit key and the depth fills the low bits. Path 3 at
        // depth 1 gives 3 << 33 | 1; its child 27 at depth 2 gives 27 << 30 | 2, which sorts after
        // it.
        EXPECT_EQ(cell.morton_code, (cell.path << (36 - 3 * cell.depth)) | cell.depth);
        EXPECT_LT(cell.parent_index, c);  // pre-order
        if (cell.leaf) leaf_samples += cell.sample_count;
        EXPECT_LE(cell.leaf ? cell.sample_count : 0u, 64u);
    }
    EXPECT_EQ(leaf_samples, 65u);
}

// The expected bins fit 8 * row + column, with polar rows of 22.5 degrees and azimuth columns of
// 45, once a normal with negative z is reversed. (1, 1, 1) lies 54.7 degrees from the z axis at
// azimuth 45, so row 2 and column 1 give 17. (0.6, 0, -0.8) reverses to (-0.6, 0, 0.8), hence both
// share bin 12. Zero and NaN normals give -1.
TEST(TurbidFieldBuild, OrientationBinsOfTheReferenceNormals) {
    struct Case {
        double n[3];
        int32_t bin;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1}, 0},           {{0, 0, -1}, 4},   {{1, 0, 0}, 24},        {{0, 1, 0}, 26},
        {{-1, -0.0001, 0}, 28},   {{1, 1, 1}, 17},   {{0.5, 0, -0.5}, 20},   {{0.6, 0, -0.8}, 12},
        {{-0.6, 0, 0.8}, 12},      {{0, -1, 0}, 30},  {{-1, 0, 0}, 28},       {{0, 0, 0}, -1},
        {{std::nan(""), 0, 1}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(turbid_field_orientation_bin_or_none(c.n[0], c.n[1], c.n[2]), c.bin)
            << c.n[0] << " " << c.n[1] << " " << c.n[2];
}

// Positions become steps from 0 to 1023 within the owner's box. Values outside are clamped, as -1
// to 0, and an axis without extent gives 0 whatever the coordinate, here 5.
TEST(TurbidFieldBuild, QuantisesAgainstTheOwnerBounds) {
    const float3 lo{0, 0, 0}, hi{1, 1, 0};
    const float top[3] = {1.0f, 1.0f, 5.0f};
    const TurbidFieldSteps q = turbid_field_steps(top, lo, hi);
    EXPECT_EQ(q.x, 1023u);
    EXPECT_EQ(q.y, 1023u);
    EXPECT_EQ(q.z, 0u);  // flat axis
    EXPECT_EQ(turbid_field_octant(q, 1), 3u);
    // Both levels pick octant 3, and each new level multiplies the path by 8, which gives 27.
    EXPECT_EQ(turbid_field_path(q, 2), 3u * 8 + 3);
    const float below[3] = {-1.0f, 0.5f, 0.0f};
    EXPECT_EQ(turbid_field_steps(below, lo, hi).x, 0u);
    EXPECT_EQ(turbid_field_steps(below, lo, hi).y, 512u);
}

// A changed budget or channel raises the revision, even if the cells could stay the same. The
// field keeps its id and its place as the domain's only field, so older tokens go stale.
TEST(TurbidFieldBuild, IdenticalRebuildKeepsTheTokenAndChangesRaiseTheRevision) {
    FieldScene scene(2, 8);
    const TurbidFieldToken first = scene.build(1u << 20);
    EXPECT_EQ(first.field_revision, 1u);
    const TurbidFieldToken again = scene.build(1u << 20);
    EXPECT_EQ(again.field_id, first.field_id);
    EXPECT_EQ(again.field_revision, 1u);

    TurbidFieldChannels other = FieldScene::plain_channels();
    other.diffuse = TurbidStateField::ci;
    const TurbidFieldToken budget = scene.build(1u << 21);
    const TurbidFieldToken channel = scene.build(1u << 21, other);
    EXPECT_EQ(budget.field_revision, 2u);
    EXPECT_EQ(channel.field_revision, 3u);
    EXPECT_EQ(channel.field_id, first.field_id);
    EXPECT_EQ(scene.fields.fields.size(), 1u);
    EXPECT_EQ(scene.fields.by_domain.at(scene.domain_id), first.field_id);
    EXPECT_EQ(message_of([&] { scene.fields.resolve(first, scene.domains, scene.states); }),
              "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

TEST(TurbidFieldBuild, DifferentSpectralInputsRaiseTheRevisionIdenticalOnesKeepIt) {
    FieldScene scene(1, 8);
    TurbidSpectralInputs thermal;
    thermal.kind = TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {10000.0f};
    thermal.emissivity = {0.98f};
    const TurbidFieldToken plain = scene.build(1u << 20);
    const TurbidFieldToken first = scene.build(1u << 20, FieldScene::plain_channels(), thermal);
    EXPECT_EQ(first.field_revision, plain.field_revision + 1);
    // The test stores the inputs on the field itself, which gives the next build something to
    // match; identical inputs then leave the revision alone.
    set_spectral_inputs(scene.fields.fields.at(first.field_id), TurbidSpectralInputs(thermal));
    EXPECT_EQ(scene.build(1u << 20, FieldScene::plain_channels(), thermal).field_revision, first.field_revision);

    // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
    // and the braced list needs a common one.
    for (auto change : {+[](TurbidSpectralInputs& s) { s.emissivity = {0.95f}; },
                        +[](TurbidSpectralInputs& s) { s.wavelengths = {11000.0f}; },
                        +[](TurbidSpectralInputs& s) { s.kind = TurbidObservationSourceKind::sif_emission; }}) {
        TurbidSpectralInputs changed = thermal;
        change(changed);
        const uint64_t before = scene.fields.fields.begin()->second.token.field_revision;
        const TurbidFieldToken t = scene.build(1u << 20, FieldScene::plain_channels(), changed);
        EXPECT_EQ(t.field_id, first.field_id);
        EXPECT_EQ(t.field_revision, before + 1);
        set_spectral_inputs(scene.fields.fields.at(t.field_id), std::move(changed));
    }
}

TEST(TurbidFieldBuild, RevisionOverflowLeavesTheTableAsItWas) {
    FieldScene scene(1, 8);
    const TurbidFieldToken first = scene.build(1u << 20);
    OwnedTurbidField held = scene.fields.fields.at(first.field_id);
    // Planting the maximum makes the next change hit the limit at once.
    held.token.field_revision = kMax;
    scene.fields.fields.at(first.field_id) = held;
    // The budget has to differ here, since an identical rebuild would keep its token and need no
    // new revision.
    EXPECT_EQ(message_of<std::overflow_error>([&] { scene.build(1u << 21); }), "Turbid field revision overflow");
    EXPECT_EQ(scene.fields.fields.at(first.field_id).token.field_revision, kMax);
    EXPECT_EQ(scene.fields.fields.at(first.field_id).memory_budget, 1u << 20);
}

TEST(TurbidFieldBuild, RelationAndLayoutErrors) {
    FieldScene no_parts(1, 8);
    no_parts.domains.relations.parts.clear();
    EXPECT_EQ(message_of([&] { no_parts.build(); }), "Turbid field owner has no authoritative geometry part");

    FieldScene no_owner(1, 8);
    no_owner.domains.relations.owners[0].domain_key += 1;
    EXPECT_EQ(message_of([&] { no_owner.build(); }), "Turbid field owner has no authoritative scene relation");

    FieldScene layout(1, 8);
    layout.domains.resident(layout.domain_id).sample_pool.config.orientation_phi_bins = 16;
    EXPECT_EQ(message_of([&] { layout.build(); }), "Task 7 TurbidField requires the default 4 x 8 orientation layout");
}

TEST(TurbidFieldBuild, RootSumsConserveEverySample) {
    // z takes ten values from 0.05 to 0.86, and r completes the normal to unit length. The sign
    // alternates with i so that normals point both up and down, and the weights cycle from 0.01 to
    // 0.07.
    FieldScene scene(2, 150, [](size_t i, qaro::turbid::TurbidLeafAreaSample& s) {
        const double a = 0.37 * static_cast<double>(i), z = 0.05 + 0.9 * static_cast<double>((7 * i) % 10) / 10.0;
        const double r = std::sqrt(1.0 - z * z);
        s.normal[0] = static_cast<float>(std::sin(a) * r);
        s.normal[1] = static_cast<float>(std::cos(a) * r);
        s.normal[2] = static_cast<float>(i % 2 == 0 ? z : -z);
        s.weight = 0.01f * static_cast<float>(1 + i % 7);
    });
    const OwnedTurbidField& f = scene.fields.fields.at(scene.build().field_id);
    const OwnedTurbidState& st = scene.host_state();
    const auto& samples = scene.resident().sample_pool.samples;
    double expected = 0.0, weight = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double p = st.p_sun[i];
        // A sample's source blends its sunlit and shaded values by the sunlit fraction p, then
        // scales them by its weight.
        expected += samples[i].weight * (p * st.sunlit[TurbidStateField::an][i] +
                                         (1.0 - p) * st.shaded[TurbidStateField::an][i]);
        weight += samples[i].weight;
    }
    EXPECT_NEAR(f.integrated_source, expected, 1e-9 * std::fabs(expected));
    // Every level of each tree holds the same total as its root.
    double root_weight = 0.0, leaf_weight = 0.0, leaf_source = 0.0;
    for (const TurbidFieldCell& cell : f.cells)
        for (const TurbidFieldBin& bin : cell.bins) {
            // Roots and leaves are summed apart. A sample counts in each cell on its way down, so
            // a sum over all cells would count it several times.
            if (cell.depth == 0) root_weight += bin.weight_sum;
            if (cell.leaf) leaf_weight += bin.weight_sum, leaf_source += bin.source_sum;
        }
    EXPECT_NEAR(root_weight, weight, 1e-9);
    EXPECT_NEAR(leaf_weight, weight, 1e-9);
    EXPECT_NEAR(leaf_source, expected, 1e-9 * std::fabs(expected));
    EXPECT_GT(f.ancestor_fallback_count, 0u);
    EXPECT_NE(f.fallback_probe_normal.z, 1.0f);
}

TEST(TurbidFieldBuild, FieldOfADeviceResidentStateHasTopologyOnly) {
    FieldScene scene(1, 70);
    OwnedTurbidState& held = scene.states.states.at(scene.state.state_id);
    held.device_resident = 1;
    held.token.stage = scene.state.stage = 1;  // device states come from the radiation step
    const OwnedTurbidField& f = scene.fields.fields.at(scene.build().field_id);
    // The 70 samples exceed the cap, so the cells still split by position, but the device's values
    // are not binned and the sums stay zero.
    EXPECT_EQ(f.topology_source, "native.host-topology.device-values");
    EXPECT_GT(f.cells.size(), 1u);
    EXPECT_EQ(f.integrated_source, 0.0);
    EXPECT_EQ(f.ancestor_fallback_count, 0u);
    for (const TurbidFieldCell& cell : f.cells) EXPECT_EQ(cell.bins[0].weight_sum, 0.0);
}
