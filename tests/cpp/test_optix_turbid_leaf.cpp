// The OptiX turbid-leaf reverse transport on the stand-in runtime: its refusals
// and their order, the launch record and buffer sizes the device program sees,
// buffer reuse between runs, and the release of a group whose growth fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

// Host inputs of one run over n samples and B bands in a two-medium scene.
struct LeafInputs {
    int n, B;
    std::vector<float> positions, normals, sun, sky, reflectance, back_reflectance, transmittance;
    // offsets holds one entry more than there are samples: sample i owns the entries from
    // offsets[i] up to offsets[i + 1] of active_media and active_instances, which run in parallel.
    std::vector<int32_t> medium_ids, offsets, active_media, active_instances;

    // The factor 2 on the three optical arrays is the number of media in the scene, so each holds
    // one value per medium and band. Every sample sits in medium 1, the highest valid id, and the
    // two incident arrays hold one value per band.
    LeafInputs(int samples, int bands, int active_per_sample)
        : n(samples),
          B(bands),
          positions(3 * samples, 0.5f),
          normals(3 * samples, 0.0f),
          sun(bands, 800.0f),
          sky(bands, 40.0f),
          reflectance(2 * bands, 0.1f),
          back_reflectance(2 * bands, 0.2f),
          transmittance(2 * bands, 0.3f),
          medium_ids(samples, 1) {
        // The normals start as zero vectors; setting each third component makes them the unit
        // vector +z.
        for (int i = 0; i < samples; ++i) normals[3 * i + 2] = 1.0f;
        // The loop runs to samples inclusive because the last offset closes the last list: 3
        // samples with 2 entries each give 0, 2, 4, 6. With no active entries it still yields
        // samples + 1 zeros.
        for (int i = 0; i <= samples; ++i) offsets.push_back(i * active_per_sample);
        active_media.assign(samples * active_per_sample, 0);
        active_instances.assign(samples * active_per_sample, 1);
    }

    // The returned record borrows pointers into this object's vectors, so the object must outlive
    // the run. Elements may be edited after this call and the record sees the change, but
    // replacing or growing a vector has to happen before it. Instance ids, the directional sky and
    // the thermal inputs keep their defaults, and a test that needs them sets them on its own
    // copy.
    Simulator::TurbidLeafRRTParams params() const {
        Simulator::TurbidLeafRRTParams p;
        p.positions = positions.data();
        p.normals = normals.data();
        p.medium_ids = medium_ids.data();
        p.active_medium_offsets = offsets.data();
        p.active_medium_ids = active_media.data();
        p.active_instance_ids = active_instances.data();
        // The count comes from the arrays themselves, so it agrees with the last offset until a
        // test changes one of them.
        p.n_active = static_cast<int32_t>(active_media.size());
        p.n_samples = n;
        p.n_bands = B;
        p.rays_per_sample = 4;
        p.max_depth = 3;
        p.sun_irradiance = sun.data();
        p.sky_diffuse_radiance = sky.data();
        p.medium_reflectance = reflectance.data();
        p.medium_back_reflectance = back_reflectance.data();
        p.medium_transmittance = transmittance.data();
        return p;
    }
};

// The five result vectors live in the fixture and are handed to each run again, so a second run
// starts with the values and sizes of the first. That lets a test see whether stale results are
// dropped.
struct TurbidLeafRunTest : SimulatorTest {
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;

    // Gives the scene two media and two instances: ids 0 and 1 are valid for both and 2 is the
    // first one refused, which the range cases in kRefusals rely on.
    void build_media_scene() {
        scene->set_optical_turbid_media({0.5f, 1.5f}, {0, 1}, {1, 1}, {0.1f, 0.1f}, {});
        build_two_triangles();
    }
    void run(const Simulator::TurbidLeafRRTParams& p) {
        sim->run_turbid_leaf_rrt(*scene, p, top, bottom, direct_top, direct_bottom, sunlit);
    }
    // Looks up the exact start address of an allocation and gives 0 for a null, freed or inner
    // pointer, so a size comparison also proves that the buffer is still live.
    size_t bytes_of(DevicePtr p) const {
        const auto it = fake::state().live.find(p);
        return it == fake::state().live.end() ? 0 : it->second;
    }
};

// The device program stand-in: band-major results top = sun[b] + i, bottom = its
// negative, direct top = sample index, sunlit = the instance id the sample reads.
void leaf_program(const fake::LaunchCall& c) {
    // Everything is read through the launch record and its device addresses, so a wrong pointer or
    // count in the record shows up in the results. The direct bottom buffer is left unwritten on
    // purpose of the test that expects zeros there.
    const LaunchParams p = fake::launch_record(c);
    const int n = p.tvl_n_samples, B = p.tvl_n_bands;
    const float* sun = static_cast<const float*>(fake::host(p.tvl_sun));
    const int32_t* instance = static_cast<const int32_t*>(fake::host(p.tvl_instance_ids));
    for (int b = 0; b < B; ++b)
        for (int i = 0; i < n; ++i) {
            // The band is the slow index: with n = 3, band 1 and sample 2 land at 1 * 3 + 2 = 5,
            // and a sun value of 200 stores 202 there.
            static_cast<float*>(fake::host(p.tvl_top))[b * n + i] = sun[b] + i;
            static_cast<float*>(fake::host(p.tvl_bottom))[b * n + i] = -(sun[b] + i);
            static_cast<float*>(fake::host(p.tvl_direct_top))[b * n + i] = static_cast<float>(i);
        }
    // The sunlit probability has one value per sample and no band dimension, hence the separate
    // loop.
    for (int i = 0; i < n; ++i) static_cast<float*>(fake::host(p.tvl_sunlit_probability))[i] = float(instance[i]);
}

struct Refusal {
    const char* name;
    // Receives both the record and the inputs behind it. A case changes a count or pointer in the
    // record, or edits elements in place in the inputs; assigning a new vector to the inputs would
    // leave the record with a dangling pointer.
    std::function<void(Simulator::TurbidLeafRRTParams&, LeafInputs&)> change;
    const char* message;
    bool after_setup;  // refused once the pipeline and its buffers exist
};

// Each case starts from a valid run of 3 samples, 2 bands and 2 active entries per sample, and
// breaks it just enough to reach one check. The expected text also pins the order of checks, since
// a case must not trip an earlier one. For example, the decreasing case turns the offsets 0, 2, 4,
// 6 into 0, 3, 1, 6: the start and the end stay valid, so only the step from 3 to 1 can be
// refused.
const Refusal kRefusals[] = {
    {"no samples", [](auto& p, auto&) { p.n_samples = 0; },
     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive", false},
    {"no bands", [](auto& p, auto&) { p.n_bands = 0; },
     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive", false},
    {"no rays", [](auto& p, auto&) { p.rays_per_sample = 0; },
     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive", false},
    {"no depth", [](auto& p, auto&) { p.max_depth = -1; },
     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive", false},
    {"no positions", [](auto& p, auto&) { p.positions = nullptr; },
     "run_turbid_leaf_rrt: positions, normals, and medium_ids are required", false},
    {"no medium ids", [](auto& p, auto&) { p.medium_ids = nullptr; },
     "run_turbid_leaf_rrt: positions, normals, and medium_ids are required", false},
    {"resident without owners", [](auto& p, auto&) { p.resident_samples = 0x1000; },
     "run_turbid_leaf_rrt: positions, normals, and medium_ids are required", false},
    {"resident owners short of the samples",
     [](auto& p, auto&) {
         // The arrays are static because the record keeps their addresses after the lambda
         // returns. The host address of offsets is passed as the device address, while 0x1000 is
         // only a nonzero value with no allocation behind it.
         static const uint64_t offsets[2] = {0, 2};  // three samples expected
         static const int32_t ids[1] = {0}, active_offsets[2] = {0, 0};
         p.resident_samples = 0x1000, p.resident_owner_offsets = reinterpret_cast<uintptr_t>(offsets), p.n_owners = 1;
         p.owner_medium_ids = p.owner_instance_ids = ids;
         p.owner_active_offsets = active_offsets;
     },
     "run_turbid_leaf_rrt: resident owner offsets must cover the samples in order", false},
    {"resident lists longer than n_active",
     [](auto& p, auto&) {
         // These offsets do cover all three samples, so the coverage check passes and the run gets
         // as far as comparing the active counts: 3 samples times 1 entry is 3, not 2.
         static const uint64_t offsets[2] = {0, 3};
         static const int32_t ids[1] = {0}, active_offsets[2] = {0, 1}, media[1] = {1}, instances[1] = {0};
         p.resident_samples = 0x1000, p.resident_owner_offsets = reinterpret_cast<uintptr_t>(offsets), p.n_owners = 1;
         p.owner_medium_ids = p.owner_instance_ids = ids;
         p.owner_active_offsets = active_offsets;
         p.active_medium_map = media, p.active_instance_map = instances, p.n_active_map = 1;
         p.n_active = 2;  // the three samples expand the owner's one-entry list to three
     },
     "run_turbid_leaf_rrt: n_active must equal the expanded resident active lists", false},
    {"negative active count", [](auto& p, auto&) { p.n_active = -1; },
     "run_turbid_leaf_rrt: n_active cannot be negative", false},
    {"decreasing offsets", [](auto&, auto& in) { in.offsets[1] = 3, in.offsets[2] = 1; },
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays", false},
    {"offsets past the active arrays", [](auto&, auto& in) { in.offsets.back() = 1 << 30; },
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays", false},
    {"negative first offset", [](auto&, auto& in) { in.offsets[0] = -1; },
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays", false},
    {"medium outside the scene", [](auto&, auto& in) { in.medium_ids[2] = 2; },
     "medium_ids must be -1 or an optical turbid medium of the scene", false},
    {"active medium outside the scene", [](auto&, auto& in) { in.active_media[0] = -1; },
     "active_medium_ids must be optical turbid media of the scene", false},
    {"active instance outside the scene", [](auto&, auto& in) { in.active_instances[1] = 2; },
     "active_instance_ids must be -1 or instances of the scene", false},
    {"short directional sky",
     [](auto& p, auto& in) {
         // The sun array only supplies a non-null pointer. It holds 2 floats, far fewer than the
         // count claims, so the count has to be refused before anything is copied from it.
         p.sky_directional_table = in.sun.data();
         // One value short of a full table: 2 bands need 2 * 16 * 32 = 1024 values and this gives
         // 1023.
         p.sky_directional_table_count = 512 * in.B - 1;
     },
     "run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values", true},
    {"no transmittance", [](auto& p, auto&) { p.medium_transmittance = nullptr; },
     "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required", true},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Refusal. Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// WithParamInterface adds the parameter to an existing fixture, which keeps the scene and run
// helpers shared with the plain TEST_F cases.
class TurbidLeafRefusalTest : public TurbidLeafRunTest, public ::testing::WithParamInterface<Refusal> {};

}  // namespace

TEST_P(TurbidLeafRefusalTest, RefusesWithItsMessageAndNeverLaunches) {
    build_media_scene();
    LeafInputs in(3, 2, 2);
    Simulator::TurbidLeafRRTParams p = in.params();
    // The change is applied after params() so that it can overwrite fields of the record as well
    // as the data they point to.
    GetParam().change(p, in);
    // Taken after the scene is built, so the comparison below counts only what the refused run
    // itself allocates.
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(error_of([&] { run(p); }), GetParam().message);
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
    // Cases refused after setup may leave a pipeline and buffers behind, so for them only the
    // message and the absence of a launch are checked.
    if (!GetParam().after_setup) {  // nothing was built or allocated
        EXPECT_EQ(fake::state().malloc_calls, mallocs);
        EXPECT_EQ(fake::pipeline_state().live_objects(), 0u);
    }
}

// GoogleTest accepts only letters, digits and underscores in a generated name and requires it to
// be unique in the suite. Spaces become underscores, as in no_samples, so a new case needs a
// distinct name without other punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, TurbidLeafRefusalTest, ::testing::ValuesIn(kRefusals), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

TEST_F(TurbidLeafRunTest, UnbuiltScenesAndScenesWithoutMediaAreRefusedFirst) {
    LeafInputs in(2, 1, 1);
    Simulator::TurbidLeafRRTParams p = in.params();
    p.n_samples = 0;  // the scene check comes before the count check
    EXPECT_EQ(error_of([&] { run(p); }), "Scene not built. Call scene.build() first.");
    build_two_triangles();
    // A fresh record with valid counts is used here, so the missing media are the only thing left
    // to refuse.
    EXPECT_EQ(error_of([&] { run(in.params()); }), "run_turbid_leaf_rrt: scene has no optical turbid media");
    EXPECT_EQ(fake::pipeline_state().live_objects(), 0u);
}

TEST_F(TurbidLeafRunTest, LaunchRecordBuffersAndBandMajorResults) {
    build_media_scene();
    fake::pipeline_state().device_program = leaf_program;
    LeafInputs in(3, 2, 0);  // no active entries: offsets only
    // Two well separated values make the band of each result readable from its number. They are
    // assigned before params(), because the assignment may move the vector's storage.
    in.sun = {100.0f, 200.0f};
    Simulator::TurbidLeafRRTParams p = in.params();
    // Both 32-bit halves of this seed are 1, so combining them gives 0, whereas simply cutting the
    // seed to its low half would give 1.
    p.seed = (1ull << 32) + 1;
    p.sun_dir_x = 0.5f, p.sun_dir_z = 0.8f;
    std::vector<float> table(2 * 512, 1.0f);
    p.sky_directional_table = table.data();
    p.sky_directional_table_count = static_cast<int32_t>(table.size());
    const std::vector<float> lw = {300.0f, 310.0f};
    p.thermal_mode = true;
    p.instance_lw_radiance = lw.data();
    // No allocation stands behind this address, and leaf_program does not read it; the test only
    // checks that the value reaches the record unchanged.
    p.instance_emissivity_device = 0xE000;  // a device form is passed through as given
    run(p);

    ASSERT_EQ(fake::pipeline_state().launches.size(), 1u);
    const fake::LaunchCall& c = fake::pipeline_state().launches[0];
    // The launch has one index per sample, band and ray: 3 by 2 by 4.
    EXPECT_EQ(c.width, 3u);
    EXPECT_EQ(c.height, 2u);
    EXPECT_EQ(c.depth, 4u);
    EXPECT_EQ(c.sbt.hitgroup_record_stride, 80u);
    const LaunchParams lp = fake::launch_record(c);
    EXPECT_EQ(lp.num_bands, 2u);
    EXPECT_EQ(lp.launch_index, 0u);  // the seed's halves cancel
    EXPECT_EQ(lp.scene.num_optical_media, 2u);
    EXPECT_EQ(lp.eb_sun_dir[0], 0.5f);
    EXPECT_EQ(lp.eb_sun_dir[2], 0.8f);
    EXPECT_EQ(lp.tvl_n_samples, 3);
    EXPECT_EQ(lp.tvl_n_bands, 2);
    EXPECT_EQ(lp.tvl_rays_per_sample, 4);
    EXPECT_EQ(lp.tvl_max_depth, 3);
    EXPECT_EQ(lp.tvl_thermal_mode, 1);
    EXPECT_EQ(lp.tvl_instance_emissivity, 0xE000u);
    EXPECT_EQ(device_values<float>(lp.tvl_instance_lw_radiance, 2), lw);
    EXPECT_EQ(lp.tvl_active_medium_ids, 0u);  // no active entries: nothing allocated
    // The offsets are uploaded even when every list is empty, as 3 + 1 zeros, so each sample still
    // has a start and an end to read.
    EXPECT_EQ(device_values<int32_t>(lp.tvl_active_offsets, 4), std::vector<int32_t>(4, 0));
    EXPECT_EQ(device_values<float>(lp.tvl_sky_directional, 1024), table);
    EXPECT_EQ(device_values<float>(lp.tvl_medium_transmittance, 4), in.transmittance);
    // The sizes are exact on a first run. A vector per sample takes 3 * 3 * 4 = 36 bytes, a result
    // per sample and band 3 * 2 * 4 = 24, an optical value per medium and band 2 * 2 * 4 = 16, and
    // the directional sky 2 * 512 * 4 = 4096.
    const std::pair<DevicePtr, size_t> sizes[] = {{lp.tvl_positions, 36},
                                                  {lp.tvl_normals, 36},
                                                  {lp.tvl_medium_ids, 12},
                                                  {lp.tvl_instance_ids, 12},
                                                  {lp.tvl_active_offsets, 16},
                                                  {lp.tvl_sunlit_probability, 12},
                                                  {lp.tvl_sun, 8},
                                                  {lp.tvl_sky, 8},
                                                  {lp.tvl_top, 24},
                                                  {lp.tvl_bottom, 24},
                                                  {lp.tvl_direct_top, 24},
                                                  {lp.tvl_direct_bottom, 24},
                                                  {lp.tvl_medium_reflectance, 16},
                                                  {lp.tvl_medium_back_reflectance, 16},
                                                  {lp.tvl_sky_directional, 4096},
                                                  {lp.tvl_instance_lw_radiance, 8}};
    for (const auto& [ptr, bytes] : sizes) EXPECT_EQ(bytes_of(ptr), bytes);
    // Every byte from 720 on that the turbid-leaf block does not name is zero.
    const uint8_t* raw = c.params.data();
    for (size_t at : {720u, 744u, 796u, 804u, 1000u, 1160u, 1176u, 1340u, 1505u, 1511u}) EXPECT_EQ(raw[at], 0) << at;

    EXPECT_EQ(top, (std::vector<float>{100, 101, 102, 200, 201, 202}));
    // Index 4 is band 1, sample 1, so the value is -(200 + 1).
    EXPECT_EQ(bottom[4], -201.0f);
    EXPECT_EQ(direct_top, (std::vector<float>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(direct_bottom, std::vector<float>(6, 0.0f));  // zeroed before the launch
    EXPECT_EQ(sunlit, std::vector<float>(3, -1.0f));        // omitted instance ids read -1
}

// The first run sizes the buffers for 5 samples, 3 bands and 10 active entries; the second needs
// 2, 1 and 2 and must fit inside them.
TEST_F(TurbidLeafRunTest, SmallerRunReusesTheBuffersAndReturnsOnlyItsOwnValues) {
    build_media_scene();
    fake::pipeline_state().device_program = leaf_program;
    LeafInputs big(5, 3, 2);
    run(big.params());
    const LaunchParams first = fake::launch_record(fake::pipeline_state().launches[0]);
    LeafInputs small(2, 1, 1);
    std::vector<int32_t> instances = {0, 1};
    Simulator::TurbidLeafRRTParams p = small.params();
    p.instance_ids = instances.data();
    p.sun_irradiance = nullptr;  // zeros on the device
    const int mallocs = fake::state().malloc_calls;
    run(p);
    // Instance ids are passed only in this run, yet they cost no allocation, because the first run
    // already had a buffer for them although it omitted them.
    EXPECT_EQ(fake::state().malloc_calls - mallocs, 4);  // the four SBT records only
    const LaunchParams second = fake::launch_record(fake::pipeline_state().launches[1]);
    EXPECT_EQ(second.tvl_top, first.tvl_top);
    EXPECT_EQ(second.tvl_positions, first.tvl_positions);
    EXPECT_EQ(second.tvl_active_medium_ids, first.tvl_active_medium_ids);
    EXPECT_EQ(second.tvl_instance_lw_radiance, 0u);  // not thermal: no instance inputs
    // With zero sun the program gives 0 + i. An 800 left over from the first run would give 800
    // and 801, so this also shows that the omitted input is overwritten on the device. Only 2
    // values come back, not the 15 of the first run.
    EXPECT_EQ(top, (std::vector<float>{0, 1}));
    EXPECT_EQ(sunlit, (std::vector<float>{0, 1}));
    EXPECT_EQ(bottom.size(), 2u);
}

TEST_F(TurbidLeafRunTest, FailedGrowthReleasesItsGroupAndTheNextRunSucceeds) {
    build_media_scene();
    LeafInputs small(2, 1, 1), big(6, 1, 1);
    run(small.params());
    const size_t live = fake::state().live.size();
    // Second run: four SBT records, then the sample group (positions, normals, ...).
    fake::state().fail_malloc_call = fake::state().malloc_calls + 5;
    // The injected call number is counted from zero: +0 to +3 are the SBT records, +4 is positions
    // and +5 is normals. The failure therefore comes when positions has already grown and the rest
    // of the group has not.
    EXPECT_EQ(error_of([&] { run(big.params()); }), "CUDA: tvl normals alloc - fake CUDA error 2");
    // Six matches the buffers sized by the sample count alone: positions, normals, medium ids,
    // instance ids, active offsets and sunlit probability.
    EXPECT_EQ(fake::state().live.size(), live - 6);  // the whole sample group, old and new
    // Switches the injected failure off; otherwise it would stay armed for the runs that follow.
    fake::state().fail_malloc_call = -1;
    run(big.params());
    EXPECT_EQ(top.size(), 6u);
    // The same number of live buffers as after the first run shows that the released group was
    // allocated again and that nothing leaked on the way.
    EXPECT_EQ(fake::state().live.size(), live);
    // A failed copy leaves every buffer with the Simulator, which cleanup releases.
    fake::state().fail_copy_call = fake::state().copy_calls + 5;
    EXPECT_NE(error_of([&] { run(big.params()); }), "");
    sim->cleanup();
    // The live table holds the scene's allocations as well as the Simulator's, so both have to let
    // go before it can be empty.
    scene.reset();
    EXPECT_TRUE(fake::state().live.empty());
}

// A resident run fills its transport inputs from the pool on the device: each
// sample's position, normal and owner ids, and a copy of its owner's active list
// after the lists of the samples before it.
TEST_F(TurbidLeafRunTest, ResidentRunUnpacksThePoolIntoTheTransportInputs) {
    build_media_scene();
    fake::pipeline_state().device_program = leaf_program;
    std::vector<turbid::TurbidLeafAreaSample> pool(3);
    for (int s = 0; s < 3; ++s)
        for (int a = 0; a < 3; ++a) pool[s].position[a] = static_cast<float>((a + 1) * s);
    pool[1].normal[0] = 1.0f, pool[1].normal[2] = 0.0f;
    // Owner 0 has samples 0 and 1, owner 1 has sample 2.
    const std::vector<uint64_t> offsets = {0, 2, 3};
    DevicePtr samples = 0, owner_offsets = 0;
    fake::device_malloc(&samples, sizeof(pool[0]) * pool.size());
    fake::device_malloc(&owner_offsets, 8 * offsets.size());
    fake::copy_to_device(samples, pool.data(), sizeof(pool[0]) * pool.size());
    fake::copy_to_device(owner_offsets, offsets.data(), 8 * offsets.size());
    // The owner lists use the same offset scheme: owner 0 reads entries 0 and 1 of the lists
    // below, owner 1 reads entry 2.
    const std::vector<int32_t> owner_media = {1, 0}, owner_instances = {0, 1}, owner_lists = {0, 2, 3};
    const std::vector<int32_t> list_media = {1, 0, 0}, list_instances = {0, 1, 1};

    LeafInputs in(3, 2, 0);
    Simulator::TurbidLeafRRTParams p = in.params();
    // With the host inputs cleared, the positions, normals and medium ids checked below can only
    // come from the pool and the owner tables.
    p.positions = p.normals = nullptr;
    p.medium_ids = nullptr;
    p.resident_samples = samples, p.resident_owner_offsets = owner_offsets;
    p.owner_medium_ids = owner_media.data(), p.owner_instance_ids = owner_instances.data();
    p.owner_active_offsets = owner_lists.data();
    p.active_medium_map = list_media.data(), p.active_instance_map = list_instances.data();
    // n_active counts the lists after expansion, one copy per sample: 2 + 2 for the samples of
    // owner 0 and 1 for that of owner 1.
    p.n_owners = 2, p.n_active_map = 3, p.n_active = 5;
    run(p);

    const LaunchParams lp = fake::launch_record(fake::pipeline_state().launches.at(0));
    EXPECT_EQ(device_values<float>(lp.tvl_positions, 9), (std::vector<float>{0, 0, 0, 1, 2, 3, 2, 4, 6}));
    EXPECT_EQ(device_values<float>(lp.tvl_normals, 6), (std::vector<float>{0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(device_values<int32_t>(lp.tvl_medium_ids, 3), (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(device_values<int32_t>(lp.tvl_instance_ids, 3), (std::vector<int32_t>{0, 0, 1}));
    // The host offsets of this run are four zeros, so these values must have been built from the
    // owner lists: two entries each for samples 0 and 1, then one for sample 2.
    EXPECT_EQ(device_values<int32_t>(lp.tvl_active_offsets, 4), (std::vector<int32_t>{0, 2, 4, 5}));
    EXPECT_EQ(device_values<int32_t>(lp.tvl_active_medium_ids, 5), (std::vector<int32_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(device_values<int32_t>(lp.tvl_active_instance_ids, 5), (std::vector<int32_t>{0, 1, 0, 1, 1}));
    EXPECT_EQ(fake::turbid_kernel_state().launches, std::vector<std::string>{"unpack_turbid_radiation_samples"});
    EXPECT_EQ(sunlit, (std::vector<float>{0, 0, 1}));  // the program read the unpacked instance ids
    // The test allocated these two buffers and frees them itself; the run only reads them.
    fake::device_free(samples);
    fake::device_free(owner_offsets);
}
