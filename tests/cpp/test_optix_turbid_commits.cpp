// The OptiX scene's Turbid domain and state commits on the stand-in CUDA
// runtime: only changed entries get buffers, a failure at any checkpoint leaves
// the scene and its memory as they were, dependent states and fields follow
// their domain, device states keep the buffers they inherit, and the scene's
// device release frees every address once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "optix_turbid_fixture.hpp"

namespace qaro::optix {
namespace {

using turbid_state_fixtures::radiation_spectrum;

// Counts of one domain commit against the counters before it.
struct DomainCounts {
    // Plain values, so a snapshot stays as it was while the scene's own counters move on.
    uint64_t allocation, upload, free, generation, commit;
};

// Copies the counters out of the scene. The reference is to the live counters, but the returned
// struct is not, so a snapshot taken before a commit can be compared with one taken after it.
DomainCounts domain_counts(const SceneManager& s) {
    const TurbidDomainResidencyCounters& c = s.turbid_domain_counters;
    return {c.allocation_count, c.upload_count, c.free_count, c.generation_count, c.commit_count};
}

TEST_F(OptixTurbidTest, UnchangedDomainRecommitUploadsNothing) {
    const uint64_t id = add_domain(42);
    // Held by value: the assertions after the recommit need the earlier addresses and generation,
    // whatever the commit does to the map entry.
    const TurbidDomainBuffers first = scene->turbid_domain_buffers.at(id);
    const DomainCounts before = domain_counts(*scene);
    // One domain has two device buffers, the samples and the owner offsets, and each is uploaded
    // once.
    EXPECT_EQ(before.allocation, 2u);
    EXPECT_EQ(before.upload, 2u);
    commit_domains(scene->turbid_domains);
    const DomainCounts after = domain_counts(*scene);
    EXPECT_EQ(after.allocation, before.allocation);
    EXPECT_EQ(after.upload, before.upload);
    EXPECT_EQ(after.generation, before.generation);
    // A commit that changes nothing still counts as a commit. Only the allocation, upload and
    // generation counters tell whether buffers were made.
    EXPECT_EQ(after.commit, before.commit + 1);
    const TurbidDomainBuffers& again = scene->turbid_domain_buffers.at(id);
    EXPECT_EQ(again.samples, first.samples);
    EXPECT_EQ(again.buffer_generation_id, first.buffer_generation_id);
    // The device holds the pool as stored.
    const auto& pool = scene->turbid_domains.resident(id).sample_pool;
    EXPECT_EQ(device_values<uint64_t>(again.owner_offsets, pool.owner_offsets.size()), pool.owner_offsets);
    EXPECT_EQ(device_values<turbid::TurbidLeafAreaSample>(again.samples, 1)[0].sample_id, pool.samples[0].sample_id);
}

// A batch naming one domain twice hands the commit that id twice: refused when
// the domain needs buffers, one entry when it already has them.
TEST_F(OptixTurbidTest, DomainListedTwiceIsRefusedWhenNewAndKeptOnceWhenUnchanged) {
    TurbidDomainStorage next;
    const uint64_t id = turbid_state_fixtures::add_resident(next, 42);
    // The commit takes over the storage it is given, so a copy goes in and `next` can be committed
    // again further down.
    EXPECT_EQ(error_of([&] { scene->commit_turbid_domains(TurbidDomainStorage(next), {id, id}); }),
              "duplicate TurbidDomain in atomic commit");
    EXPECT_TRUE(scene->turbid_domain_buffers.empty());
    EXPECT_EQ(live_buffers(), 0u);
    commit_domains(next);
    const TurbidDomainBuffers first = scene->turbid_domain_buffers.at(id);
    scene->commit_turbid_domains(TurbidDomainStorage(next), {id, id});
    ASSERT_EQ(scene->turbid_domain_buffers.size(), 1u);
    EXPECT_EQ(scene->turbid_domain_buffers.at(id).samples, first.samples);
    EXPECT_EQ(scene->turbid_domain_buffers.at(id).buffer_generation_id, first.buffer_generation_id);
    // The refused batch is not counted: the two commits are the first plain one and the
    // repeated-id one that found the buffers already in place.
    EXPECT_EQ(scene->turbid_domain_counters.commit_count, 2u);
}

// One row of the checkpoint table: the name to arm, and how far the commit has got when that
// checkpoint fires.
struct FailedDomainCommit {
    const char* checkpoint;
    uint64_t allocations, uploads;  // made before the checkpoint fired
};

class DomainCommitCheckpoint : public OptixTurbidTest, public ::testing::WithParamInterface<FailedDomainCommit> {};

// Arms one checkpoint, expects the commit to throw with its name, then checks that the scene is as
// empty as before and that the same storage can be committed afterwards.
TEST_P(DomainCommitCheckpoint, FailureReleasesWhatWasMadeAndRetrySucceeds) {
    const FailedDomainCommit c = GetParam();
    TurbidDomainStorage next;
    turbid_state_fixtures::add_resident(next, 42);
    scene->armed_turbid_commit_failure = c.checkpoint;
    EXPECT_EQ(error_of([&] { commit_domains(next); }),
              std::string("Injected OptiX Turbid commit failure: ") + c.checkpoint);
    const DomainCounts after = domain_counts(*scene);
    EXPECT_EQ(after.allocation, c.allocations);
    EXPECT_EQ(after.upload, c.uploads);
    // The allocation and upload counters are not wound back on failure. A rollback shows as frees
    // equal to allocations, while the generation and commit counters stay at zero.
    EXPECT_EQ(after.free, c.allocations);
    EXPECT_EQ(after.generation, 0u);
    EXPECT_EQ(after.commit, 0u);
    EXPECT_TRUE(scene->turbid_domains.key_by_domain_id.empty());
    EXPECT_TRUE(scene->turbid_domain_buffers.empty());
    EXPECT_EQ(live_buffers(), 0u);
    // Firing clears the armed name. Were it kept, the retry below would stop at the same
    // checkpoint.
    EXPECT_TRUE(scene->armed_turbid_commit_failure.empty());
    commit_domains(next);
    EXPECT_EQ(scene->turbid_domain_buffers.size(), 1u);
    EXPECT_EQ(scene->turbid_domain_counters.commit_count, 1u);
}

// A numbered checkpoint fires before the call it names: "allocation:2" leaves one allocation made,
// "upload:2" leaves one upload made. The rows also show the order of work for one domain. At
// "allocation:2" nothing has been uploaded yet, and at "upload:2" both buffers exist, so both
// allocations come before the first upload. "table_stage" and "removal" come after all the device
// work, so they have both buffers to give back.
INSTANTIATE_TEST_SUITE_P(Checkpoints, DomainCommitCheckpoint,
                         ::testing::Values(FailedDomainCommit{"derived_prune_stage", 0, 0},
                                           FailedDomainCommit{"allocation:1", 0, 0},
                                           FailedDomainCommit{"allocation:2", 1, 0},
                                           FailedDomainCommit{"upload:2", 2, 1},
                                           FailedDomainCommit{"table_stage", 2, 2},
                                           FailedDomainCommit{"removal", 2, 2}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "upload:2" becomes "upload_2".
                             std::string name = info.param.checkpoint;
                             for (char& ch : name)
                                 if (ch == ':') ch = '_';
                             return name;
                         });

// Changes one of two domains and checks what goes with it: its state and its field are dropped
// from the host tables and the device tables alike, while the other domain's state stays.
TEST_F(OptixTurbidTest, ResampledDomainDropsItsStatesAndFieldsWithTheirBuffers) {
    turbid_field_fixtures::FieldScene fs(2, 6);
    const turbid::TurbidStateToken state = adopt(fs);
    add_instances(2);
    const TurbidFieldToken field = commit_field(state);
    const uint64_t kept = add_domain(77);  // another domain, untouched by the re-sample
    const turbid::TurbidStateToken kept_state = commit_state(kept);
    const size_t live = live_buffers();
    const uint64_t state_frees = scene->turbid_state_counters.free_count;
    const uint64_t field_frees = scene->turbid_field_counters.free_count;

    // The edit is made on a copy, so the scene still holds the old revisions when the commit
    // compares the two.
    TurbidDomainStorage next = scene->turbid_domains;
    TurbidDomainStorage::Resident& r = next.resident(fs.domain_id);
    // The samples themselves are left alone. The raised revisions are enough to make the commit
    // treat the domain as changed and give it new buffers.
    r.sample_pool.sampling_revision += 1;
    r.resident_revision += 1;
    // Read before the commit, which replaces this entry and frees the buffer behind the address.
    const uint64_t old_samples = scene->turbid_domain_buffers.at(fs.domain_id).samples;
    const uint64_t old_generation = scene->turbid_domain_buffers.at(fs.domain_id).buffer_generation_id;
    commit_domains(std::move(next));

    EXPECT_EQ(scene->turbid_states.states.count(state.state_id), 0u);
    EXPECT_EQ(scene->turbid_states.states.count(kept_state.state_id), 1u);
    EXPECT_EQ(scene->turbid_fields.fields.count(field.field_id), 0u);
    EXPECT_EQ(scene->turbid_state_buffers.count(state.state_id), 0u);
    EXPECT_EQ(scene->turbid_field_buffers.count(field.field_id), 0u);
    // A host state owns two buffers, its value planes and its convergence words.
    EXPECT_EQ(scene->turbid_state_counters.free_count, state_frees + 2);
    EXPECT_EQ(scene->turbid_field_counters.free_count, field_frees + 4);  // cells, bounds, bins, instance map
    const TurbidDomainBuffers& fresh = scene->turbid_domain_buffers.at(fs.domain_id);
    EXPECT_NE(fresh.samples, old_samples);
    EXPECT_GT(fresh.buffer_generation_id, old_generation);
    EXPECT_EQ(live_buffers(), live - 2 - 4);  // two domain buffers replaced, state and field buffers gone
}

// Checks the packed layout against the host arrays, then commits one of two states again to see
// that the other keeps its buffers.
TEST_F(OptixTurbidTest, StateCommitPacksPlanesAndRenewsOnlyChangedStates) {
    const uint64_t a = add_domain(1), b = add_domain(2);
    const turbid::TurbidStateToken ta = commit_state(a);
    const turbid::TurbidStateToken tb = commit_state(b);
    const TurbidStateBuffers kept_a = scene->turbid_state_buffers.at(ta.state_id);
    const TurbidStateBuffers old_b = scene->turbid_state_buffers.at(tb.state_id);
    const OwnedTurbidState& held = scene->turbid_states.states.at(ta.state_id);
    const size_t n = held.sample_ids.size();
    // All planes lie in one float buffer, one after the other, each with a value per sample.
    // Sample i of plane p is at p * n + i, so with n = 6, sample 2 of plane 3 is element 20.
    const std::vector<float> planes = device_values<float>(kept_a.state, kTurbidStatePlaneCount * n);
    for (size_t i = 0; i < n; ++i) {
        // Plane 0 holds p_sun, which has no sunlit and shaded versions. For the paired fields, the
        // first argument of turbid_state_plane picks the side, 0 for sunlit and 1 for shaded, and
        // the second picks the field. These numbers must stay in step with the packing code.
        EXPECT_EQ(planes[i], held.p_sun[i]);
        EXPECT_EQ(planes[turbid_state_plane(0, 6) * n + i], held.sunlit[TurbidStateField::temperature][i]);
        EXPECT_EQ(planes[turbid_state_plane(1, 13) * n + i], held.shaded[TurbidStateField::emitted_longwave][i]);
        EXPECT_EQ(planes[kTurbidLeafAreaPlane * n + i], held.leaf_areas[i]);
    }
    // One word per sample. A state committed from host values is marked converged on both sides
    // throughout.
    EXPECT_EQ(device_values<uint32_t>(kept_a.convergence, n), std::vector<uint32_t>(n, kTurbidBothConverged));

    const uint64_t uploads = scene->turbid_state_counters.upload_count;
    // Committing values again for the same domain keeps the state's id and raises its revision by
    // one, so a token taken earlier no longer equals the current one.
    const turbid::TurbidStateToken tb2 = commit_state(b, 5.0f);
    EXPECT_EQ(tb2.state_id, tb.state_id);
    EXPECT_EQ(tb2.state_revision, tb.state_revision + 1);
    // Two uploads, the planes and the convergence words of b. Uploading a again as well would make
    // it four.
    EXPECT_EQ(scene->turbid_state_counters.upload_count, uploads + 2);
    EXPECT_EQ(scene->turbid_state_buffers.at(ta.state_id).state, kept_a.state);
    EXPECT_NE(scene->turbid_state_buffers.at(tb.state_id).state, old_b.state);
    EXPECT_EQ(fake::state().live.count(old_b.state), 0u);
    EXPECT_EQ(scene->turbid_state_buffers.at(tb.state_id).resident_revision, tb2.state_revision);
}

// Replacing a state that already has buffers must be all or nothing: after each failure the old
// token, the old values' buffers and the commit count still stand. The second round also relies on
// the first having left the scene usable.
TEST_F(OptixTurbidTest, StateCommitFailureLeavesStatesAndBuffers) {
    const uint64_t a = add_domain(1);
    const turbid::TurbidStateToken ta = commit_state(a);
    const size_t live = live_buffers();
    // The first checkpoint stops between the two uploads. The second is named for the removal
    // step, the last moment at which the old entry must still be intact.
    for (const char* checkpoint : {"upload:2", "state_removal"}) {
        scene->armed_turbid_commit_failure = checkpoint;
        EXPECT_EQ(error_of([&] { commit_state(a, 7.0f); }),
                  std::string("Injected OptiX Turbid commit failure: ") + checkpoint);
        EXPECT_EQ(live_buffers(), live);
        EXPECT_TRUE(scene->turbid_states.states.at(ta.state_id).token == ta);
        EXPECT_EQ(scene->turbid_state_counters.commit_count, 1u);
    }
}

// A device radiation state of the domain, committed with four fresh buffers.
struct DeviceRadiation {
    turbid::TurbidStateToken token;
    TurbidStateBuffers buffers;
};

// Follows the order a device commit needs: copy the scene's states, build the new state in the
// copy to get its token, then hand over the copy, the token and the buffers together. From then on
// the scene owns the buffers and frees them, so callers must not.
DeviceRadiation commit_device_radiation(SceneManager& scene, uint64_t domain_id, uint32_t bands) {
    TurbidStateStorage staged = scene.turbid_states;
    const TurbidRadiationSpectrum axis = radiation_spectrum(1, bands);
    DeviceRadiation d;
    d.token = staged.build_device_radiation(scene.turbid_domains.resident(domain_id), 1, axis.wavelengths,
                                            axis.band_widths);
    DevicePtr p[4];
    // The contents are never written. The tests that use this helper follow addresses and
    // counters, not values.
    for (DevicePtr& q : p) fake::device_malloc(&q, 64);
    scene.commit_device_turbid_radiation_state(std::move(staged), d.token, p[0], p[1], p[2], p[3], bands);
    d.buffers = scene.turbid_state_buffers.at(d.token.state_id);
    return d;
}

TEST_F(OptixTurbidTest, DevicePhysiologyCommitKeepsTheRadiationSpectra) {
    const uint64_t id = add_domain(9);
    const DeviceRadiation radiation = commit_device_radiation(*scene, id, 3);
    EXPECT_EQ(radiation.buffers.band_count, 3u);
    // The buffers were allocated by the helper, not by the scene, yet the commit counts them as
    // the scene's allocations when it takes them over. The frees made later then balance.
    EXPECT_EQ(scene->turbid_state_counters.allocation_count, 4u);

    TurbidStateStorage staged = scene->turbid_states;
    // The new state is built on the radiation token, which ties it to the state whose spectra it
    // inherits.
    const turbid::TurbidStateToken next =
        staged.build_device_energy_balance(scene->turbid_domains.resident(id), 2, radiation.token);
    DevicePtr state = 0, convergence = 0;
    fake::device_malloc(&state, 64);
    fake::device_malloc(&convergence, 64);
    const uint64_t frees = scene->turbid_state_counters.free_count;
    scene->commit_device_turbid_static_physiology_state(std::move(staged), next, state, convergence);

    const TurbidStateBuffers& e = scene->turbid_state_buffers.at(next.state_id);
    EXPECT_EQ(e.state, state);
    EXPECT_EQ(e.convergence, convergence);
    // The spectra are passed on by address, with no copy and no new allocation. They must
    // therefore survive the release of the radiation state's other two buffers.
    EXPECT_EQ(e.direct_spectrum, radiation.buffers.direct_spectrum);
    EXPECT_EQ(e.diffuse_spectrum, radiation.buffers.diffuse_spectrum);
    EXPECT_EQ(e.band_count, 3u);
    EXPECT_EQ(e.resident_revision, next.state_revision);
    EXPECT_EQ(scene->turbid_state_counters.free_count, frees + 2);  // the radiation planes and words only
    EXPECT_EQ(fake::state().live.count(radiation.buffers.direct_spectrum), 1u);
    EXPECT_EQ(fake::state().live.count(radiation.buffers.state), 0u);
    const TurbidStateResidencyCounters& c = scene->turbid_state_counters;
    // Four buffers from the radiation commit and two from this one. The inherited spectra are not
    // counted a second time.
    EXPECT_EQ(c.allocation_count, 6u);
    EXPECT_EQ(c.generation_count, 2u);
    EXPECT_EQ(c.commit_count, 2u);
    // Each of the two device commits counts as one device reduction.
    EXPECT_EQ(c.device_reduction_count, 2u);
    const TurbidStateDeviceView view = scene->turbid_state_device_view(next);
    EXPECT_EQ(view.direct_spectrum, radiation.buffers.direct_spectrum);
    EXPECT_EQ(view.band_count, 3u);
}

// A token made from host values is not accepted as a device state. The addresses are made-up
// non-zero numbers, so the refusal cannot be put down to a null one.
TEST_F(OptixTurbidTest, DeviceCommitsRefuseHostStatesAndMissingBuffers) {
    const uint64_t id = add_domain(9);
    const turbid::TurbidStateToken host = commit_state(id);
    EXPECT_EQ(error_of([&] {
                  scene->commit_device_turbid_radiation_state(TurbidStateStorage(scene->turbid_states), host, 1, 2, 3,
                                                              4, 1);
              }),
              "invalid staged OptiX device radiation state");
    EXPECT_EQ(error_of([&] {
                  scene->commit_device_turbid_static_physiology_state(TurbidStateStorage(scene->turbid_states), host,
                                                                      1, 2);
              }),
              "invalid staged device physiology/energy-balance state");
    // The one commit is the host state's own. A refused device commit leaves the counter alone.
    EXPECT_EQ(scene->turbid_state_counters.commit_count, 1u);
}

// Each reader of a resident state or domain without buffers names what is missing.
TEST_F(OptixTurbidTest, MissingDeviceEntriesGiveTheirOwnWordings) {
    TurbidDomainStorage domains;
    const uint64_t id = turbid_state_fixtures::add_resident(domains, 5);
    // Assigning the tables directly skips the commit, which is what creates buffers. This gives a
    // scene that knows the domain and the state but has nothing on the device for either.
    scene->turbid_domains = domains;  // held on the host, never committed
    TurbidStateStorage states;
    // Taken from the scene's own copy, so the state is built against the very domain that the
    // readers will look up.
    const auto& r = scene->turbid_domains.resident(id);
    const turbid::TurbidStateToken token =
        states.upsert_host_state(r, turbid_state_fixtures::state_values(r.sample_pool.samples.size()));
    scene->turbid_states = states;
    EXPECT_EQ(error_of([&] { scene->turbid_domain_device_view(id); }),
              "Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    EXPECT_EQ(error_of([&] { scene->turbid_state_device_view(token); }),
              "Resident TurbidState has no device buffers. No fallback was performed.");
    EXPECT_EQ(error_of([&] { scene->aggregate_turbid_state(token, {TurbidStateField::an}); }),
              "Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    // The texts are compared exactly, and this one differs from the aggregate's only in the
    // singular "buffer".
    EXPECT_EQ(error_of([&] { scene->diagnostic_turbid_state_samples(token, {0}, {TurbidStateField::an}); }),
              "Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    // The aggregate call gave up before it was counted as a reduction.
    EXPECT_EQ(scene->turbid_state_counters.device_reduction_count, 0u);
}

TEST_F(OptixTurbidTest, ResidencyReportsListEntriesByIdWithCounters) {
    const uint64_t a = add_domain(3), b = add_domain(4);
    const turbid::TurbidStateToken tb = commit_state(b);
    const TurbidResidencyDiagnostics d = scene->turbid_residency_diagnostics();
    ASSERT_EQ(d.domains.size(), 2u);
    EXPECT_EQ(d.domains[0].id, a);
    EXPECT_EQ(d.domains[1].id, b);
    // Generations are handed out across the whole scene: the first domain took 1 and the second
    // took 2. Committing the second did not renew the first, which was unchanged.
    EXPECT_EQ(d.domains[1].buffer_generation_id, 2u);
    EXPECT_EQ(d.counters.commit_count, 2u);
    const TurbidStateResidencyDiagnostics s = scene->turbid_state_residency_diagnostics();
    ASSERT_EQ(s.states.size(), 1u);
    EXPECT_EQ(s.states[0].state_id, tb.state_id);
    EXPECT_EQ(s.states[0].domain_id, b);
    EXPECT_EQ(s.states[0].state_revision, tb.state_revision);
    EXPECT_EQ(s.counters.allocation_count, 2u);
}

// The device release frees each address of the three tables exactly once.
std::map<DevicePtr, int>& free_calls() {
    // The map outlives any one test, so a test must clear it before it starts counting.
    static std::map<DevicePtr, int> calls;
    return calls;
}
int counting_free(DevicePtr p) {
    ++free_calls()[p];
    return fake::device_free(p);
}

TEST_F(OptixTurbidTest, FreeGpuReleasesEveryTurbidAddressOnce) {
    // Static because the fixture's context and scene keep using this table and the platform after
    // the test body has returned, when they are torn down.
    static DeviceApi counting = fake::api();
    counting.free = &counting_free;
    static const DevicePlatform platform{&counting, &fake::loader(), &fake::turbid_kernels()};
    // The scene was built on the old context, so it has to go before that context is replaced.
    scene.reset();
    context = std::make_unique<OptiXContext>(0, platform);
    scene = std::make_unique<SceneManager>(*context);

    // Fills all three tables with different kinds of entry: a host state with a field on one
    // domain, and a device radiation state with spectra on another.
    turbid_field_fixtures::FieldScene fs(2, 6);
    const turbid::TurbidStateToken state = adopt(fs);
    commit_field(state);
    const uint64_t other = add_domain(99);
    commit_device_radiation(*scene, other, 2);
    std::vector<DevicePtr> addresses;
    for (const auto& [id, b] : scene->turbid_domain_buffers) addresses.insert(addresses.end(), {b.samples, b.owner_offsets});
    // A zero address means the entry has no such buffer: a host state, for example, has no
    // spectra. Zeros are left out so that the count at the end covers real buffers only.
    for (const auto& [id, b] : scene->turbid_state_buffers)
        for (DevicePtr p : {b.state, b.convergence, b.direct_spectrum, b.diffuse_spectrum})
            if (p != 0) addresses.push_back(p);
    for (const auto& [id, b] : scene->turbid_field_buffers)
        for (DevicePtr p : {b.cells, b.bounds, b.bins, b.front_source, b.back_source, b.instance_map})
            if (p != 0) addresses.push_back(p);
    const uint64_t state_frees = scene->turbid_state_counters.free_count;
    // Frees made while the scene was being set up are forgotten, so what follows counts the
    // release alone.
    free_calls().clear();
    scene->free_gpu();
    EXPECT_TRUE(scene->turbid_domain_buffers.empty() && scene->turbid_state_buffers.empty() &&
                scene->turbid_field_buffers.empty());
    EXPECT_EQ(scene->turbid_state_counters.free_count, state_frees);  // counters are not moved
    scene.reset();  // the destructor releases again: nothing may be freed twice
    // An address that was never freed reads as 0 here, so this catches a leak as well as a double
    // free.
    for (DevicePtr p : addresses) EXPECT_EQ(free_calls()[p], 1) << "address " << p;
    // Two domains with two buffers each, the host state's two, the radiation state's four and the
    // field's three. The field has one fewer than in the re-sampling test because no instances are
    // added here, so there is no instance map.
    EXPECT_EQ(addresses.size(), 4u + 2u + 4u + 3u);
}

}  // namespace
}  // namespace qaro::optix

namespace qaro::optix {
namespace {

// A CUDA failure inside a commit is reported with the step's label and rolls back like a checkpoint.
TEST_F(OptixTurbidTest, FailedDeviceCallsRollBackTheCommit) {
    TurbidDomainStorage next;
    turbid_state_fixtures::add_resident(next, 42);
    // Calls are numbered from zero, so the current count is the number of the next call and one
    // more is the call after it. If none had been made, the sample buffer would be call 0 and this
    // one call 1.
    fake::state().fail_malloc_call = fake::state().malloc_calls + 1;  // the owner-offset buffer
    EXPECT_EQ(error_of([&] { commit_domains(next); }),
              "CUDA: persistent Turbid owner-offset buffer alloc - fake CUDA error 2");
    EXPECT_EQ(live_buffers(), 0u);
    // The failed allocation is not counted. The sample buffer made just before it is, and the
    // rollback frees it.
    EXPECT_EQ(scene->turbid_domain_counters.allocation_count, 1u);
    EXPECT_EQ(scene->turbid_domain_counters.free_count, 1u);
    commit_domains(next);
    // The storage holds a single domain, so the first id in the sorted list is the one committed
    // above.
    const uint64_t id = sorted_turbid_domain_ids(scene->turbid_domains).at(0);
    const turbid::TurbidStateToken token = commit_state(id);
    const size_t live = live_buffers();
    // With no one added, the very next copy fails, which is the first that the reduction makes.
    fake::state().fail_copy_call = fake::state().copy_calls;  // the reduction's field upload
    EXPECT_EQ(error_of([&] { scene->aggregate_turbid_state(token, {TurbidStateField::an}); }),
              "CUDA Turbid state reduction: field upload failed: fake CUDA error 700");
    // Whatever the reduction had allocated for itself is released on failure, and the resident
    // state keeps its buffers.
    EXPECT_EQ(live_buffers(), live);
    EXPECT_EQ(scene->turbid_state_counters.device_reduction_count, 0u);
}

}  // namespace
}  // namespace qaro::optix
