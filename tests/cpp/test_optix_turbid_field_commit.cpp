// The OptiX scene's Turbid field commit on the stand-in CUDA runtime with the
// field kernels run on the host: the order of its device steps, the hard budget
// with the instance map and the source buffers, the release of everything a
// failed commit made, the instance map, and the scene record that reads the
// committed field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optix/turbid_commit_steps.hpp"
#include "optix_turbid_fixture.hpp"

namespace qaro::optix {
namespace {

using turbid_field_fixtures::FieldScene;

// The three wavelengths are what give a field built from these inputs its band count of 3, which
// the budget sum and the scene record checks below rely on.
TurbidSpectralInputs thermal_inputs() {
    TurbidSpectralInputs in;
    in.kind = TurbidObservationSourceKind::thermal_emission;
    in.wavelengths = {9000.0f, 10000.0f, 11000.0f};
    in.emissivity = {0.97f};
    return in;
}

// A snapshot of how far a commit got. The checkpoint table fills the three counts by position, so
// their order is part of the table's meaning.
struct FieldCounts {
    uint64_t allocation, upload, assembly;
};

FieldCounts field_counts(const SceneManager& s) {
    const TurbidFieldResidencyCounters& c = s.turbid_field_counters;
    return {c.allocation_count, c.upload_count, c.device_assembly_count};
}

// Where a commit of changed thermal fields in a scene with instances stands when
// each of its checkpoints fires: the allocations, uploads and assemblies made.
struct FieldCheckpoint {
    // The step kind and its running number, counted from 1 across the whole commit. The checkpoint
    // fires before its step: "allocation:3" expects only 2 allocations made. The same text arms
    // the failure and ends the error message.
    const char* name;
    // One domain and one state are set up for each field. The second field matters only for
    // checkpoints that one field never reaches, such as "allocation:7".
    int fields;  // changed fields in the commit
    FieldCounts made;
};

class FieldCommitCheckpoint : public OptixTurbidTest, public ::testing::WithParamInterface<FieldCheckpoint> {};

// Arms one checkpoint, commits, and compares the counters at the throw with the table. The same
// staged fields are then committed again, which shows that the failure left nothing behind that
// blocks a retry.
TEST_P(FieldCommitCheckpoint, StepsRunInOrderAndAFailureReleasesThem) {
    const FieldCheckpoint c = GetParam();
    FieldDomains setup(static_cast<size_t>(c.fields), 8);
    commit_domains(setup.domains);
    scene->commit_turbid_states(std::move(setup.states));
    const std::vector<turbid::TurbidStateToken>& tokens = setup.tokens;
    // With instances present the commit also makes an instance map, which adds one allocation and
    // one upload for each field to the steps counted here.
    add_instances(4);
    TurbidFieldStorage staged = scene->turbid_fields;
    for (const auto& t : tokens) build_field(staged, t, 1u << 24, thermal_inputs());
    // Taken after the domains, states and instances are resident, so any difference later comes
    // from the field commit alone.
    const size_t live = live_buffers();
    scene->armed_turbid_commit_failure = c.name;
    // The commit gets a copy, because the staged storage is needed once more for the retry at the
    // end.
    EXPECT_EQ(error_of([&] { scene->commit_turbid_fields(TurbidFieldStorage(staged)); }),
              std::string("Injected OptiX Turbid commit failure: ") + c.name);
    // The counters are compared without a baseline, so no field commit may come before this one in
    // the test.
    const FieldCounts made = field_counts(*scene);
    EXPECT_EQ(made.allocation, c.made.allocation);
    EXPECT_EQ(made.upload, c.made.upload);
    EXPECT_EQ(made.assembly, c.made.assembly);
    // Every buffer allocated before the failure must be freed once, so the expected number of
    // frees is the number of allocations.
    EXPECT_EQ(scene->turbid_field_counters.free_count, c.made.allocation);
    EXPECT_EQ(live_buffers(), live);
    EXPECT_TRUE(scene->turbid_fields.fields.empty());
    EXPECT_TRUE(scene->turbid_field_buffers.empty());
    EXPECT_EQ(scene->turbid_field_counters.commit_count, 0u);
    scene->commit_turbid_fields(std::move(staged));  // the arming is spent
    EXPECT_EQ(scene->turbid_field_buffers.size(), tokens.size());
}

// One field takes six allocations and three uploads. Three allocations and two uploads come before
// the assembly, then the map's allocation and upload (allocation 4, upload 3), then the two source
// buffers (5 and 6). The assembly count rises only after the sources, so it is still 0 at
// "allocation:6". A second field starts at allocation 7 and reaches "upload:4" with 6 + 3 = 9
// allocations made.
INSTANTIATE_TEST_SUITE_P(
    Order, FieldCommitCheckpoint,
    ::testing::Values(FieldCheckpoint{"allocation:1", 1, {0, 0, 0}}, FieldCheckpoint{"allocation:3", 1, {2, 0, 0}},
                      FieldCheckpoint{"upload:1", 1, {3, 0, 0}}, FieldCheckpoint{"upload:2", 1, {3, 1, 0}},
                      FieldCheckpoint{"field_assembly", 1, {3, 2, 0}}, FieldCheckpoint{"allocation:4", 1, {3, 2, 0}},
                      FieldCheckpoint{"upload:3", 1, {4, 2, 0}}, FieldCheckpoint{"allocation:5", 1, {4, 3, 0}},
                      FieldCheckpoint{"allocation:6", 1, {5, 3, 0}}, FieldCheckpoint{"field_table_stage", 1, {6, 3, 1}},
                      FieldCheckpoint{"field_removal", 1, {6, 3, 1}}, FieldCheckpoint{"allocation:7", 2, {6, 3, 1}},
                      FieldCheckpoint{"upload:4", 2, {9, 3, 1}}),
    [](const auto& info) {
        // GoogleTest names may hold only letters, digits and underscores, so the colon is
        // replaced. "upload:4" with two fields becomes "upload_4_of_2"; the suffix is the field
        // count, not a total of uploads.
        std::string name = std::string(info.param.name) + "_of_" + std::to_string(info.param.fields);
        for (char& ch : name)
            if (ch == ':') ch = '_';
        return name;
    });

// resident + map + 2 x source bytes fits exactly; one byte less does not.
TEST_F(OptixTurbidTest, BudgetCoversResidentBytesMapAndBothSources) {
    FieldScene fs(2, 8);
    const turbid::TurbidStateToken state = adopt(fs);
    add_instances(3);
    // The field is first built in a copy, to learn its size and cell count without changing the
    // scene.
    TurbidFieldStorage probe = scene->turbid_fields;
    const TurbidFieldToken t = build_field(probe, state, 1u << 24, thermal_inputs());
    const OwnedTurbidField& f = probe.fields.at(t.field_id);
    // The map takes 4 bytes for each of 3 instances, 12 in all. Each source buffer holds one
    // 4-byte float per cell, bin and band, so front and back together add 2 * 4 * 32 * 3 = 768
    // bytes per cell.
    const uint64_t exact = f.resident_bytes + 4 * 3 + 2 * 4 * f.cells.size() * 32 * 3;
    const size_t live = live_buffers();
    EXPECT_EQ(error_of([&] { commit_field(state, exact - 1, thermal_inputs()); }),
              "OptiX Turbid observation field exceeds its hard resident memory budget");
    EXPECT_EQ(live_buffers(), live);
    EXPECT_EQ(scene->turbid_field_counters.device_assembly_count, 0u);
    const TurbidFieldToken token = commit_field(state, exact, thermal_inputs());
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(token.field_id);
    EXPECT_NE(b.front_source, 0u);
    EXPECT_EQ(b.band_count, 3u);
    EXPECT_EQ(b.instance_map_entries, 3u);
    EXPECT_EQ(scene->turbid_field_counters.device_assembly_count, 1u);
}

TEST_F(OptixTurbidTest, InstanceMapNamesTheOwnerOfEachInstance) {
    FieldScene fs(2, 8);
    const turbid::TurbidStateToken state = adopt(fs);
    // Four instances for two owners leave the last two without an owner, so the map must mark them
    // with kNoTurbidOwner.
    add_instances(4);
    const TurbidFieldToken token = commit_field(state);
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(token.field_id);
    // The synthesized relations place owner k's part in instance k.
    EXPECT_EQ(device_values<uint32_t>(b.instance_map, 4),
              (std::vector<uint32_t>{0, 1, kNoTurbidOwner, kNoTurbidOwner}));
    // The default commit carries no spectral inputs, so it gets no source buffers and no bands.
    EXPECT_EQ(b.front_source, 0u);
    EXPECT_EQ(b.band_count, 0u);
    const OwnedTurbidField& f = scene->turbid_fields.fields.at(token.field_id);
    EXPECT_EQ(b.cell_count, f.cells.size());
    EXPECT_EQ(b.owner_count, 2u);
    // Cells must arrive in host order, since parent_index is a position in this same array.
    const auto cells = device_values<DeviceTurbidFieldCell>(b.cells, f.cells.size());
    for (size_t c = 0; c < f.cells.size(); ++c) {
        EXPECT_EQ(cells[c].path, f.cells[c].path);
        EXPECT_EQ(cells[c].parent_index, f.cells[c].parent_index);
        EXPECT_EQ(cells[c].sample_count, f.cells[c].sample_count);
    }
}

TEST_F(OptixTurbidTest, SceneWithoutInstancesGetsNoInstanceMap) {
    FieldScene fs(2, 8);
    const turbid::TurbidStateToken state = adopt(fs);
    const TurbidFieldToken token = commit_field(state, 1u << 24, thermal_inputs());
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(token.field_id);
    EXPECT_EQ(b.instance_map, 0u);
    EXPECT_EQ(b.instance_map_entries, 0u);
    EXPECT_EQ(scene->turbid_field_counters.allocation_count, 5u);  // cells, bounds, bins, front, back
    // Only cells and bounds are uploaded; the missing map saves one upload and one allocation
    // compared with a scene that has instances.
    EXPECT_EQ(scene->turbid_field_counters.upload_count, 2u);
}

TEST_F(OptixTurbidTest, OwnerWithoutRelationFailsAfterAssemblyAndReleases) {
    FieldScene fs(2, 8);
    TurbidDomainStorage domains = fs.domains;
    add_instances(2);
    const turbid::TurbidStateToken state = adopt(fs);
    TurbidFieldStorage staged = scene->turbid_fields;
    // The host build runs while both relations still exist, so the later error can come only from
    // the commit.
    staged.build(scene->turbid_domains, scene->turbid_states, state, FieldScene::plain_channels(), 1u << 24, false);
    // The relations lose the second owner between the host build and the commit.
    TurbidDomainStorage next = scene->turbid_domains;
    next.relations.owners.pop_back();
    scene->turbid_domains = next;
    const size_t live = live_buffers();
    EXPECT_EQ(error_of([&] { scene->commit_turbid_fields(std::move(staged)); }),
              "Turbid field owner has no authoritative scene relation. No fallback was performed.");
    EXPECT_EQ(live_buffers(), live);
    // Cells, bounds and bins are freed. The missing relation is found before the map, the fourth
    // allocation, is made.
    EXPECT_EQ(scene->turbid_field_counters.free_count, 3u);
    EXPECT_FALSE(fake::turbid_kernel_state().launches.empty());  // the bins had been assembled
}

TEST_F(OptixTurbidTest, UnchangedFieldKeepsItsBuffersAndOnlyTheChangedOneIsAssembled) {
    FieldScene fs(2, 8);
    const turbid::TurbidStateToken state = adopt(fs);
    const TurbidFieldToken first = commit_field(state);
    // A copy of the handles, so the old bins can still be looked up after the field has been
    // replaced.
    const TurbidFieldBuffers kept = scene->turbid_field_buffers.at(first.field_id);
    commit_field(state);  // same state, channels and budget: the same field
    EXPECT_EQ(scene->turbid_field_counters.device_assembly_count, 1u);
    EXPECT_EQ(scene->turbid_field_counters.commit_count, 2u);
    EXPECT_EQ(scene->turbid_field_buffers.at(first.field_id).bins, kept.bins);
    // Halving the budget from 16 MiB to 8 MiB is enough to make this a changed field, which gets a
    // new revision and new buffers.
    const TurbidFieldToken second = commit_field(state, 1u << 23);
    EXPECT_EQ(second.field_revision, first.field_revision + 1);
    EXPECT_EQ(scene->turbid_field_counters.device_assembly_count, 2u);
    EXPECT_EQ(fake::state().live.count(kept.bins), 0u);
    const TurbidFieldResidencyDiagnostics d = scene->turbid_field_residency_diagnostics();
    ASSERT_EQ(d.fields.size(), 1u);
    EXPECT_EQ(d.fields[0].field_revision, second.field_revision);
    // The unchanged commit in between did not advance the generation: two assemblies, generation
    // 2.
    EXPECT_EQ(d.fields[0].buffer_generation_id, 2u);
}

TEST_F(OptixTurbidTest, FieldOfAStateWithoutBuffersIsRefused) {
    FieldScene fs(2, 8);
    commit_domains(fs.domains);
    scene->turbid_states = fs.states;  // never committed: no device buffers
    EXPECT_EQ(error_of([&] { commit_field(fs.state); }),
              "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
    EXPECT_EQ(scene->turbid_field_counters.allocation_count, 0u);
}

// The grid is cells * 32 bins * bands. 134217727 * 32 is 4294967264, just under 2^32, and one more
// cell reaches 2^32 exactly. 4194304 cells with 32 bands reach it too, as does the sample count on
// its own.
TEST(OptixTurbidDispatch, GridsOfTwoToThe32WorkItemsAreRefused) {
    EXPECT_NO_THROW(require_turbid_field_dispatchable(134217727, 1, 1000));
    EXPECT_THROW(require_turbid_field_dispatchable(134217728, 1, 1000), std::overflow_error);
    EXPECT_THROW(require_turbid_field_dispatchable(4194304, 32, 1000), std::overflow_error);
    EXPECT_THROW(require_turbid_field_dispatchable(1, 1, uint64_t{1} << 32), std::overflow_error);
    // 2^40 * 2^20 * 32 is 2^65, which wraps to 0 in 64 bits, so the product itself must be checked
    // for overflow and not only its result against the limit.
    EXPECT_EQ(error_of([] { require_turbid_field_dispatchable(uint64_t{1} << 40, 1 << 20, 1); }),
              "OptiX Turbid field dispatch product overflow");
}

// In thermal mode the scene record carries the committed thermal field as it is resident.
TEST_F(OptixTurbidTest, SceneRecordCarriesTheCommittedObservationField) {
    FieldScene fs(2, 8);
    const turbid::TurbidStateToken state = adopt(fs);
    add_instances(2);
    const TurbidFieldToken token = commit_field(state, 1u << 24, thermal_inputs());
    // The mode names one wavelength, yet the record must keep the 3 bands of the committed field.
    scene->set_thermal_mode(true, {10000.0f});
    const SceneData d = scene->get_scene_data();
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(token.field_id);
    EXPECT_EQ(d.observation_cells, b.cells);
    EXPECT_EQ(d.observation_bins, b.bins);
    EXPECT_EQ(d.observation_front_source, b.front_source);
    EXPECT_EQ(d.observation_instance_map, b.instance_map);
    EXPECT_EQ(d.observation_cell_count, b.cell_count);
    EXPECT_EQ(d.observation_owner_count, 2u);
    EXPECT_EQ(d.observation_band_count, 3u);
    EXPECT_EQ(d.observation_map_entries, 2u);
}

}  // namespace
}  // namespace qaro::optix
