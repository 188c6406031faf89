// The OptiX Turbid processes on the stand-in runtime: staged objects and their
// ownership, the radiation and static-physiology stagers against the host
// route, the commits and their failures, and the coupled energy-balance loop
// with its iteration counts, its refusals and the leaf balance it converges to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "optix/turbid_energy_balance_tables.hpp"
#include "optix_turbid_process_fixture.hpp"
#include "turbid/turbid_radiation_groups.hpp"
#include "turbid_process_fixtures.hpp"

using namespace qaro;
using namespace qaro::optix;
using qaro::turbid::TurbidStateToken;

namespace {

using turbid_process_fixtures::radiation_request;
using turbid_process_fixtures::static_request;

OwnedTurbidEnergyBalanceRequest energy_request(const TurbidStateToken& source, uint32_t max_iterations,
                                               bool active = true) {
    OwnedTurbidEnergyBalanceRequest r;
    r.workflow_revision = 4;
    r.source_token = source;
    for (int32_t k = 0; k < 2; ++k) {
        turbid::TurbidEnergyBalanceOwnerParameters o;
        o.transport_medium_id = k;
        o.transport_instance_id = k;
        o.active = active ? 1 : 0;
        o.emissivity = 0.96f;
        r.owners_storage.push_back(o);
    }
    r.air_temperature = 293.0f;
    r.vapor_pressure = 1200.0f;
    r.sky_lw_radiance = 300.0f;
    r.rays_per_sample = 2;
    r.max_depth = 2;
    r.max_iterations = max_iterations;
    r.convergence_tolerance = 0.01f;
    r.damping = 1.0f;
    r.newton_max_iterations = 40;
    r.newton_tolerance = 1e-4f;
    r.bind_views();
    return r;
}

std::vector<float> planes_of(DevicePtr state, size_t samples) {
    const float* p = static_cast<const float*>(fake::host(state));
    return std::vector<float>(p, p + kTurbidStatePlaneCount * samples);
}

}  // namespace

// A move leaves one owner of the buffers; destroying every object frees each once.
TEST_F(OptixTurbidProcessTest, StagedObjectsFreeEachBufferOnce) {
    const DeviceApi& api = fake::api();
    std::vector<DevicePtr> made;
    {
        StagedTurbidRadiation a(&api);
        for (size_t k = 0; k < 4; ++k) api.malloc(&a.buffers[k], 16), made.push_back(a.buffers[k]);
        StagedTurbidRadiation b(std::move(a));
        EXPECT_EQ(a.buffers[kStagedState], 0u);
        StagedTurbidEnergyBalance c(&api), d(&api);
        api.malloc(&c.buffers[kStagedState], 8);
        made.push_back(c.buffers[kStagedState]);
        d = std::move(c);
        d = std::move(d);  // self-assignment keeps the buffer
        EXPECT_TRUE(live(d.buffers[kStagedState]));
        StagedTurbidRadiation e(&api);
        api.malloc(&e.buffers[kStagedConvergence], 8);
        made.push_back(e.buffers[kStagedConvergence]);
        e = std::move(b);  // frees e's own buffer first
        EXPECT_FALSE(live(made.back()));
    }
    for (DevicePtr p : made) EXPECT_FALSE(live(p));
    EXPECT_EQ(fake::state().stray_frees, 0);
}

// The staged radiation state's groups equal the host route's aggregation of the
// same transport; the commit adopts the four buffers and the staged table.
TEST_F(OptixTurbidProcessTest, RadiationStagingMatchesTheHostRouteAndCommits) {
    build_process_scene();
    const uint64_t id = add_domain();
    const OwnedTurbidRadiationRequest request = radiation_request({450.0f, 650.0f});
    StagedTurbidRadiation staged = stage_turbid_radiation_field(*sim, *scene, resident(id), request);
    EXPECT_TRUE(scene->turbid_states.states.empty());  // nothing committed yet
    const OwnedTurbidState host = execute_turbid_radiation_field(*sim, *scene, resident(id), request);
    const std::vector<TurbidRadiationGroupResult> expected = aggregate_turbid_radiation_groups(host, resident(id));
    ASSERT_EQ(staged.groups.size(), expected.size());
    for (size_t o = 0; o < expected.size(); ++o) {
        EXPECT_EQ(staged.groups[o].instance_id, resident(id).sample_pool.owners[o].instance_id);
        EXPECT_EQ(staged.groups[o].component_id, expected[o].component_id);
        EXPECT_NEAR(staged.groups[o].leaf_area, expected[o].leaf_area, 1e-9);
        EXPECT_NEAR(staged.groups[o].p_sun, 0.5, 1e-9);
        for (size_t b = 0; b < 2; ++b) {
            EXPECT_NEAR(staged.groups[o].absorbed_sw_direct[b], expected[o].absorbed_sw_direct[b],
                        1e-6 * std::fabs(expected[o].absorbed_sw_direct[b]));
            EXPECT_NEAR(staged.groups[o].absorbed_sw_diffuse[b], expected[o].absorbed_sw_diffuse[b],
                        1e-6 * std::fabs(expected[o].absorbed_sw_diffuse[b]));
        }
    }
    const DevicePtr state = staged.buffers[kStagedState];
    const TurbidStateToken token = staged.token;
    commit_turbid_radiation_field(*scene, std::move(staged));
    EXPECT_EQ(staged.buffers[kStagedState], 0u);
    EXPECT_EQ(scene->turbid_state_device_view(token).state, state);
    EXPECT_EQ(scene->turbid_state_device_view(token).band_count, 2u);
    EXPECT_EQ(scene->turbid_states.states.at(token.state_id).device_resident, 1);
}

// The resident processes work on a process scene, whose build prepares the
// instance lookup tables; a scene built without them is refused before any launch.
TEST_F(OptixTurbidProcessTest, RadiationOnASceneWithoutInstanceTablesIsRefused) {
    build_process_scene(/*lookup_tables=*/false);
    const uint64_t id = add_domain();
    try {
        stage_turbid_radiation_field(*sim, *scene, resident(id), radiation_request({450.0f}));
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OptiX Turbid radiation requires resident instance lookup tables prepared by the "
                               "process scene build. No fallback was performed.");
    }
    EXPECT_EQ(count_launches(true), 0u);
    EXPECT_TRUE(scene->turbid_states.states.empty());
}

// With "state_table_stage" armed the commit throws; the staged object frees its
// four buffers and the scene keeps its previous state and buffers.
TEST_F(OptixTurbidProcessTest, FailedRadiationCommitKeepsThePreviousState) {
    build_process_scene();
    const uint64_t id = add_domain();
    const OwnedTurbidRadiationRequest request = radiation_request({550.0f});
    commit_turbid_radiation_field(*scene, stage_turbid_radiation_field(*sim, *scene, resident(id), request));
    const TurbidStateToken before = scene->turbid_states.states.begin()->second.token;
    const TurbidStateDeviceView buffers = scene->turbid_state_device_view(before);
    std::vector<DevicePtr> staged_buffers;
    {
        StagedTurbidRadiation staged = stage_turbid_radiation_field(*sim, *scene, resident(id), request);
        for (size_t k = 0; k < 4; ++k) staged_buffers.push_back(staged.buffers[k]);
        scene->armed_turbid_commit_failure = "state_table_stage";
        EXPECT_EQ(error_of([&] { commit_turbid_radiation_field(*scene, std::move(staged)); }),
                  "Injected OptiX Turbid commit failure: state_table_stage");
        for (DevicePtr p : staged_buffers) EXPECT_TRUE(live(p));
    }
    for (DevicePtr p : staged_buffers) EXPECT_FALSE(live(p));
    EXPECT_EQ(scene->turbid_states.states.begin()->second.token, before);
    EXPECT_EQ(scene->turbid_state_device_view(before).state, buffers.state);
    EXPECT_TRUE(live(buffers.state));
    EXPECT_EQ(fake::state().stray_frees, 0);
}

// A token of the wrong stage fails with the request's own message, a stale one
// with the stale-token message, both before any device work; the scene keeps
// its state. Static physiology over the current token keeps the state id.
TEST_F(OptixTurbidProcessTest, StaticPhysiologyTokensAreCheckedBeforeDeviceWork) {
    build_process_scene();
    const uint64_t id = add_domain();
    const OwnedTurbidRadiationRequest radiation = radiation_request({550.0f});
    StagedTurbidRadiation first = stage_turbid_radiation_field(*sim, *scene, resident(id), radiation);
    const TurbidStateToken stale = first.token;
    commit_turbid_radiation_field(*scene, std::move(first));
    StagedTurbidRadiation second = stage_turbid_radiation_field(*sim, *scene, resident(id), radiation);
    const TurbidStateToken current = second.token;
    commit_turbid_radiation_field(*scene, std::move(second));
    EXPECT_EQ(current.state_id, stale.state_id);
    EXPECT_EQ(current.state_revision, stale.state_revision + 1);

    const int mallocs = fake::state().malloc_calls;
    const size_t kernels = fake::turbid_kernel_state().launches.size();
    OwnedTurbidStaticPhysiologyRequest request = static_request(20);
    request.radiation_token = current;
    request.radiation_token.stage = 2;
    EXPECT_EQ(error_of([&] { stage_turbid_static_physiology(*sim, *scene, resident(id), request, request.radiation_token); }),
              "StaticPhysiology requires a radiation-stage token");
    request.radiation_token = stale;
    EXPECT_EQ(error_of([&] { stage_turbid_static_physiology(*sim, *scene, resident(id), request, stale); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    EXPECT_EQ(fake::turbid_kernel_state().launches.size(), kernels);
    EXPECT_EQ(scene->turbid_states.states.begin()->second.token, current);

    request.radiation_token = current;
    StagedTurbidStaticPhysiology staged =
        stage_turbid_static_physiology(*sim, *scene, resident(id), request, current);
    EXPECT_EQ(staged.token.state_id, current.state_id);
    EXPECT_EQ(staged.token.state_revision, current.state_revision + 1);
    EXPECT_EQ(staged.token.stage, 2);
    EXPECT_EQ(staged.storage.states.at(current.state_id).spectrum.wavelengths, std::vector<float>{550.0f});
    ASSERT_EQ(staged.groups.size(), 2u);
    EXPECT_EQ(staged.groups[1].component_id, resident(id).sample_pool.owners[1].component_id);
    commit_turbid_static_physiology(*scene, std::move(staged));
    EXPECT_EQ(scene->turbid_states.states.at(current.state_id).token.stage, 2);
}

TEST_F(OptixTurbidProcessTest, EnergyBalanceHasNoHostRoute) {
    build_process_scene();
    const uint64_t id = add_domain();
    const OwnedTurbidEnergyBalanceRequest request = energy_request({}, 1);
    EXPECT_EQ(error_of([&] { execute_turbid_energy_balance(*sim, *scene, resident(id), request, OwnedTurbidState{}); }),
              "OptiX Turbid energy balance requires the full-resident stage/commit driver. No host fallback was "
              "performed.");
}

// The loop runs one RRT and one solve per iteration plus the final pass:
// converging in the first iteration makes two, a budget of 3 without
// convergence four. Black-body leaves with no heat exchange converge to
// La + SW = eps s sigma T^4.
TEST_F(OptixTurbidProcessTest, EnergyBalanceLoopCountsAndLeafBalance) {
    build_process_scene();
    const uint64_t id = add_domain();
    struct Case {
        bool active;
        uint32_t max_iterations;
        float damping;
        size_t runs;  // 0: not fixed (converges after a few iterations)
    };
    for (const Case& c : {Case{false, 3, 1.0f, 2}, Case{true, 3, 0.5f, 4}, Case{true, 50, 1.0f, 0}}) {
        // Each run starts from a fresh radiation state (a commit replaces the domain's state).
        StagedTurbidRadiation radiation =
            stage_turbid_radiation_field(*sim, *scene, resident(id), radiation_request({550.0f}));
        const TurbidStateToken source = radiation.token;
        commit_turbid_radiation_field(*scene, std::move(radiation));
        const std::vector<float> source_planes = planes_of(scene->turbid_state_device_view(source).state, 6);

        const size_t leaf_runs = count_launches(true), solves = count_kernels("solve_energy_balance_samples");
        OwnedTurbidEnergyBalanceRequest request = energy_request(source, c.max_iterations, c.active);
        request.damping = c.damping;
        StagedTurbidEnergyBalance staged = stage_turbid_energy_balance(*sim, *scene, resident(id), request, source);
        const size_t runs = count_launches(true) - leaf_runs;
        EXPECT_EQ(count_kernels("solve_energy_balance_samples") - solves, runs);
        if (c.runs != 0) {
            EXPECT_EQ(runs, c.runs) << c.active << " " << c.max_iterations;
        }
        ASSERT_EQ(staged.groups.size(), 2u);
        const std::vector<float> planes = planes_of(staged.buffers[kStagedState], 6);
        const float la = 0.96f * 2.0f * kLeafFaceIrradiance;
        for (size_t s = 0; s < 6; ++s) {
            for (uint32_t cls = 0; cls < 2; ++cls) {
                const float t = planes[turbid_state_plane(cls, 6) * 6 + s];
                const float sw = source_planes[turbid_state_plane(cls, 2) * 6 + s];
                if (!c.active) {
                    EXPECT_EQ(t, source_planes[turbid_state_plane(cls, 6) * 6 + s]);  // kept
                } else if (c.runs == 0) {
                    const double expected = std::pow((la + sw) / (2.0 * 0.96 * 5.6703744e-8), 0.25);
                    EXPECT_NEAR(t, expected, 0.02) << s << " " << cls;
                }
                EXPECT_EQ(planes[turbid_state_plane(cls, 4) * 6 + s], la);  // absorbed longwave, both classes
            }
        }
        commit_turbid_energy_balance(*scene, std::move(staged));
        EXPECT_EQ(scene->turbid_states.states.begin()->second.token.stage, 3);
    }
}

// Refusals before any device allocation: an overlap naming no pool owner, a
// token of another domain, and an expanded active count beyond device indexing.
TEST_F(OptixTurbidProcessTest, EnergyBalanceRefusalsComeBeforeDeviceWork) {
    build_process_scene();
    const uint64_t id = add_domain(7), other = add_domain(8);
    StagedTurbidRadiation radiation = stage_turbid_radiation_field(*sim, *scene, resident(id), radiation_request({550.0f}));
    const TurbidStateToken source = radiation.token;
    commit_turbid_radiation_field(*scene, std::move(radiation));
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(error_of([&] {
                  stage_turbid_energy_balance(*sim, *scene, resident(other), energy_request(source, 2), source);
              }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");

    // Component 0 overlaps component 1's medium, which no pool owner carries.
    TurbidDomainStorage::Resident& doctored = scene->turbid_domains.resident(id);
    doctored.domain.overlap_offsets = {0, 1, 1};
    doctored.domain.overlap_medium_ids = {doctored.domain.components[1].medium_id};
    doctored.domain.rebind_view();
    doctored.sample_pool.owners[1].medium_id = 999;
    const OwnedTurbidEnergyBalanceRequest request = energy_request(source, 2);
    EXPECT_EQ(error_of([&] { stage_turbid_energy_balance(*sim, *scene, resident(id), request, source); }),
              "OptiX energy-balance overlap references an unknown owner");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    doctored.sample_pool.owners[1].medium_id = doctored.domain.components[1].medium_id;

    // Each owner overlapping the other doubles the lists; 2^30 samples per owner overflow them.
    doctored.domain.overlap_offsets = {0, 1, 2};
    doctored.domain.overlap_medium_ids = {doctored.sample_pool.owners[1].medium_id,
                                          doctored.sample_pool.owners[0].medium_id};
    doctored.domain.rebind_view();
    const TurbidEnergyBalanceOwnerTables t = energy_balance_owner_tables(doctored, request, 2, 2);
    EXPECT_EQ(t.expanded_active_count, 2u * doctored.sample_pool.samples.size());
    EXPECT_EQ(t.active_offsets, (std::vector<int32_t>{0, 2, 4}));
    doctored.sample_pool.owner_offsets = {0, uint64_t{1} << 30, uint64_t{1} << 31};
    EXPECT_EQ(error_of([&] { energy_balance_owner_tables(doctored, request, 2, 2); }),
              "OptiX energy-balance expanded active media exceeds device index");
}

// Owners sharing a medium: the first names its optics; sharing an instance: the
// last writes its source; instances outside the scene are left alone.
TEST_F(OptixTurbidProcessTest, EnergyBalanceOwnerTablesFollowOwnerOrder) {
    build_process_scene();
    const uint64_t id = add_domain(7, 3, 2);
    OwnedTurbidEnergyBalanceRequest r = energy_request({}, 1);
    r.owners_storage.push_back(r.owners_storage[0]);
    r.owners_storage[0].emissivity = 0.9f;
    r.owners_storage[1].transport_medium_id = 0;  // shares owner 0's medium
    r.owners_storage[1].emissivity = 0.8f;
    r.owners_storage[2].transport_instance_id = 1;  // shares owner 1's instance
    r.owners_storage[2].emissivity = 0.7f;
    r.owners_storage[0].transport_instance_id = -1;
    r.bind_views();
    const TurbidEnergyBalanceOwnerTables t = energy_balance_owner_tables(resident(id), r, 2, 2);
    EXPECT_NEAR(t.reflectance[0], 0.1f, 1e-7);
    EXPECT_EQ(t.reflectance[1], 0.0f);  // every owner names medium 0
    EXPECT_EQ(t.source_instance_ids, (std::vector<int32_t>{-1, -1, 1}));
    EXPECT_EQ(t.instance_emissivity, (std::vector<float>{0.98f, 0.7f}));
}
