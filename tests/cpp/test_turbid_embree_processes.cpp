// The Turbid process chain on a CPU scene: a crown box filled with black leaves
// (spherical leaf angles, G = 1/2) under a zenith sun, its leaf-area samples
// placed uniformly in the box. Radiation against Beer's law and against the
// forward run's medium absorption; static physiology and the energy balance on
// the states the chain produces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embree/forward_renderer.hpp"
#include "embree/joint_thermo_physiology.hpp"
#include "embree/turbid_processes.hpp"
#include "media_scene_fixture.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid_fixtures.hpp"

using namespace qaro;
using namespace qaro::backend;
using turbid_fixtures::message_of;

namespace {

// Density 1 in a box of 4 by 4 by 2 gives 32 units of leaf area, and an optical depth of 0.5 * 1 *
// 2 = 1 from top to bottom. The expected values in the tests below follow from these constants.
constexpr float kLad = 1.0f;
constexpr float kLo[3] = {0.0f, 0.0f, 1.0f};
constexpr float kHi[3] = {4.0f, 4.0f, 3.0f};
constexpr size_t kSamples = 400;

// A small generator with a fixed start, so each run places the same samples and the tolerances
// below are not at the mercy of chance.
struct Lcg {
    uint64_t state = 12345;
    float next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top 24 bits and divides by 2^24. A float holds 24-bit integers exactly, so the
        // result cannot round up to 1 and stays in [0, 1).
        return static_cast<float>((state >> 40) & 0xFFFFFF) / 16777216.0f;
    }
};

// A black ground (instance 0) under the crown box (instance 1, medium 0) that fills
// the periodic tile.
void build_crown_scene(embree::EmbreeSceneManager& s) {
    // The order of the calls matters: each mesh is followed by its instance, which fixes the
    // instance numbers that the requests below refer to, and build() comes last.
    test::add_media_materials(s, {{kLad}, {0}, {1}});
    test::add_square_mesh(s, {kLo[0], kLo[1], 0.0f}, {kHi[0], kHi[1], 0.0f}, 0);
    s.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    test::add_box_mesh(s, {kLo[0], kLo[1], kLo[2]}, {kHi[0], kHi[1], kHi[2]}, 1);
    s.add_instance(1, 0.0f, 0.0f, 0.0f, 1.0f);
    // The forward run tiles the footprint periodically; photons enter at the crown top.
    s.set_repetitive(20, kHi[0] - kLo[0], kHi[1] - kLo[1]);
    s.set_measurement_plane(kHi[2]);
    s.build();
}

// One component whose samples fill the box uniformly with isotropic normals; the
// weights add up to the crown's leaf area.
uint64_t add_crown_domain(TurbidDomainStorage& domains) {
    const uint64_t id = turbid_fixtures::add_resident(domains, turbid_fixtures::tetra_domain(1), 1);
    TurbidSamplingDebugResult& pool = domains.resident(id).sample_pool;
    // Taken by value, because the next line clears the vector it comes from. It supplies the owner
    // fields that each new sample keeps.
    const turbid::TurbidLeafAreaSample model = pool.samples[0];
    pool.samples.clear();
    Lcg rng;
    const float volume = (kHi[0] - kLo[0]) * (kHi[1] - kLo[1]) * (kHi[2] - kLo[2]);
    for (size_t i = 0; i < kSamples; ++i) {
        turbid::TurbidLeafAreaSample s = model;
        s.sample_id = model.sample_id + i;
        for (int a = 0; a < 3; ++a) s.position[a] = kLo[a] + (kHi[a] - kLo[a]) * rng.next();
        // A height drawn evenly from [-1, 1) and an even angle spread the directions evenly over
        // the sphere; r then gives the vector unit length. The draws happen in the order written,
        // so reordering them changes the whole sample set.
        const float z = 2.0f * rng.next() - 1.0f, phi = 6.2831853f * rng.next(), r = std::sqrt(1.0f - z * z);
        s.normal[0] = r * std::cos(phi);
        s.normal[1] = r * std::sin(phi);
        s.normal[2] = z;
        // Each sample stands for 1 * 32 / 400 = 0.08 of leaf area.
        s.weight = kLad * volume / kSamples;
        pool.samples.push_back(s);
    }
    // The offsets must describe the new samples before the property ids are applied, since those
    // are handed out run by run.
    pool.owner_offsets = {0, kSamples};
    pool.config.sample_budget = kSamples;
    const OwnedTurbidDomain& domain = domains.resident(id).domain;
    apply_turbid_property_ids(domain.components.data(), domain.components.data() + domain.components.size(), pool);
    return id;
}

// One narrow band with unit sun, no sky light and leaves that neither reflect nor transmit. With
// scattering gone, the results have closed forms to compare with.
OwnedTurbidRadiationRequest black_leaf_request() {
    OwnedTurbidRadiationRequest r;
    r.workflow_revision = 1;
    r.wavelengths_storage = {550.0f};
    r.band_widths_storage = {10.0f};
    r.direct_irradiance_storage = {1.0f};
    r.sky_radiance_storage = {0.0f};
    // 100 and 500 follow the numbering of the fixture's first component, while the trailing 0 and
    // 1 match the crown's medium and instance in the scene.
    r.owners_storage = {{100, 1, 500, 0, 1}};
    r.reflectance_storage = r.back_reflectance_storage = r.transmittance_storage = {0.0f};
    r.rays_per_sample = 4;
    r.max_depth = 4;
    r.seed = 7;
    // The views are bound once the storage vectors are filled. Code that assigns to these vectors
    // afterwards has to bind again, as the reproducibility test does.
    r.bind_views();
    return r;
}

struct CrownChain : ::testing::Test {
    embree::EmbreeSceneManager scene;
    // A reference into the scene, so `scene` must be declared before it. The domains and the
    // geometry they belong to share one lifetime.
    TurbidDomainStorage& domains = scene.turbid_domains;
    uint64_t id = 0;
    void SetUp() override {
        build_crown_scene(scene);
        id = add_crown_domain(domains);
    }
    const TurbidDomainStorage::Resident& resident() const { return domains.resident(id); }
    const turbid::TurbidLeafAreaSample& sample(size_t i) const { return resident().sample_pool.samples[i]; }

    // The radiation state stored in the scene's state table.
    const OwnedTurbidState& radiation_state() {
        const turbid::TurbidStateToken t = scene.turbid_states.upsert_host_state(
            resident(), embree::execute_turbid_radiation_field(scene, resident(), black_leaf_request()));
        return scene.turbid_states.resolve(t, domains);
    }
};

}  // namespace

// Tests each sample by itself. The sun shines straight down, so the path through the crown is
// simply the depth below its top.
TEST_F(CrownChain, SunlitFractionFollowsBeersLaw) {
    const TurbidStateSoA block = embree::execute_turbid_radiation_field(scene, resident(), black_leaf_request());
    ASSERT_EQ(block.p_sun.size(), kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
        const float depth = kHi[2] - sample(i).position[2];
        // With projection factor 0.5 the sunlit share falls from 1 at the top to exp(-1), about
        // 0.37, at the bottom of the box.
        EXPECT_NEAR(block.p_sun[i], std::exp(-0.5f * kLad * depth), 2e-3f) << i;
        // Black leaves and no sky: shaded leaves absorb nothing.
        EXPECT_NEAR(block.shaded[TurbidStateField::absorbed_sw_direct][i], 0.0f, 1e-6f);
        // A leaf catches the unit beam in proportion to the cosine between its normal and the
        // vertical. The absolute value lets either face catch it.
        EXPECT_NEAR(block.sunlit[TurbidStateField::absorbed_sw_direct][i], std::fabs(sample(i).normal[2]), 1e-4f);
    }
}

// Adds the samples up to the absorbed power of the whole crown and compares it with an independent
// photon run through the same box.
TEST_F(CrownChain, AbsorbedPowerMatchesTheForwardRunsMediumAbsorption) {
    const TurbidStateSoA block = embree::execute_turbid_radiation_field(scene, resident(), black_leaf_request());
    double turbid = 0.0;
    for (size_t i = 0; i < kSamples; ++i) {
        const double p = block.p_sun[i];
        // Each sample mixes its two classes by the sunlit share and scales the result by its leaf
        // area, turning power per area into power.
        turbid += sample(i).weight * (p * block.sunlit[TurbidStateField::absorbed_sw_direct][i] +
                                      (1.0 - p) * block.shaded[TurbidStateField::absorbed_sw_direct][i]);
    }
    const ForwardRadiationResult forward = embree::render_forward(
        scene, 2, 2, {-1.0f, 0.5f, 5.0f}, 200000, 1, true, 1.0f, nullptr, 0, 10, 100, 0, nullptr, -1);
    // With per-leaf rows the last row holds what the media absorbed.
    const double medium = forward.leaf.back();
    const double footprint = (kHi[0] - kLo[0]) * (kHi[1] - kLo[1]);
    // For a footprint of 16 and an optical depth of 1 the expected power is 16 * (1 - exp(-1)),
    // about 10.1. The forward run is held to this first, so that it can then judge the samples.
    const double beer = footprint * (1.0 - std::exp(-0.5 * kLad * (kHi[2] - kLo[2])));
    EXPECT_NEAR(medium, beer, 0.02 * beer);
    // The samples estimate the same integral: 400 samples give a few per cent.
    EXPECT_NEAR(turbid, medium, 0.06 * medium);
}

TEST_F(CrownChain, StaticPhysiologyAndEnergyBalanceFollowTheRadiationState) {
    const OwnedTurbidState& radiation = radiation_state();
    OwnedTurbidStaticPhysiologyRequest phys;
    phys.workflow_revision = 2;
    // The token names the state the request was made for, and the same state is passed to the call
    // beside it.
    phys.radiation_token = radiation.token;
    turbid::TurbidStaticPhysiologyOwnerParameters p;
    p.vcmax25 = 50.0f, p.jmax25 = 90.0f, p.rd25 = 1.0f, p.ball_berry_slope = 9.0f, p.ball_berry_intercept = 0.02f;
    p.active = 1, p.temperature_sunlit = 300.0f, p.temperature_shaded = 298.0f;
    phys.owners_storage = {p};
    phys.co2_storage = {400.0f};
    phys.relative_humidity_storage = {0.6f};
    phys.max_iterations = 50;
    phys.tolerance = 0.01f;
    phys.bind_views();
    const TurbidStateSoA physiology = embree::execute_turbid_static_physiology(scene, resident(), phys, radiation);
    EXPECT_EQ(physiology.stage, 2);
    // Physiology takes over the sunlit shares of its source unchanged.
    EXPECT_EQ(physiology.p_sun, radiation.p_sun);
    // Sunlit leaves under a full sun assimilate more than unlit shaded ones.
    size_t top = 0;
    for (size_t i = 0; i < kSamples; ++i)
        if (sample(i).position[2] > sample(top).position[2]) top = i;
    EXPECT_GT(physiology.sunlit[TurbidStateField::an][top], physiology.shaded[TurbidStateField::an][top]);

    // Energy balance with radiation only (no convection, latent or ground heat).
    OwnedTurbidEnergyBalanceRequest eb;
    eb.workflow_revision = 3;
    // The energy balance also starts from the radiation state, not from the physiology result, so
    // the two steps are independent branches here.
    eb.source_token = radiation.token;
    turbid::TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = 0, o.transport_instance_id = 1, o.active = 1, o.emissivity = 0.97f;
    eb.owners_storage = {o};
    eb.air_temperature = 290.0f, eb.vapor_pressure = 1000.0f, eb.wind = 1.0f, eb.sky_lw_radiance = 100.0f;
    eb.rays_per_sample = 16, eb.max_depth = 3, eb.max_iterations = 30;
    eb.convergence_tolerance = 0.05f, eb.damping = 1.0f, eb.newton_max_iterations = 50, eb.newton_tolerance = 1e-3f;
    eb.bind_views();
    const TurbidStateSoA balance = embree::execute_turbid_energy_balance(scene, resident(), eb, radiation);
    EXPECT_EQ(balance.stage, 3);
    // The balance result carries no spectrum of its own.
    EXPECT_TRUE(balance.spectrum.wavelengths.empty());
    // Each class's temperature balances the longwave of the last update, the
    // absorbed_lw field holds that of the final transport: per sample they agree
    // within the transport's Monte Carlo noise, over the crown within a per cent.
    size_t converged = 0;
    double absorbed = 0.0, emitted = 0.0;
    for (size_t i = 0; i < kSamples; ++i) {
        // The longwave is read from the sunlit arrays and used for both classes, which differ only
        // in their shortwave.
        const float la = balance.sunlit[TurbidStateField::absorbed_lw_top][i];
        for (const TurbidStateFieldArrays* c : {&balance.sunlit, &balance.shaded}) {
            const double sw = (*c)[TurbidStateField::absorbed_sw_direct][i];
            // Solves absorbed = 0.97 * 2 * sigma * T^4 for T, the 2 counting both leaf faces. An
            // absorbed total of 800 gives about 292 K.
            const double t = std::pow((la + sw) / (0.97 * 2.0 * 5.6703744e-8), 0.25);  // independent solve
            EXPECT_NEAR((*c)[TurbidStateField::temperature][i], t, 0.05 * t) << i;
            EXPECT_EQ((*c)[TurbidStateField::sensible_heat][i], 0.0f);
            EXPECT_EQ((*c)[TurbidStateField::latent_heat][i], 0.0f);
            absorbed += la + sw;
            emitted += (*c)[TurbidStateField::emitted_longwave][i];
        }
        converged += balance.sunlit.converged[i];
    }
    EXPECT_NEAR(emitted, absorbed, 0.01 * absorbed);
    // Noise in the longwave transport can keep single samples from settling, so only more than
    // half of them, over 200, have to be marked as converged.
    EXPECT_GT(converged, kSamples / 2);
}

// The second scene is built but has no materials or geometry, while the domain is a valid one from
// the fixture. The refusal must therefore come from the check of the scene.
TEST_F(CrownChain, ProcessesNeedABuiltOpticalScene) {
    embree::EmbreeSceneManager bare;
    bare.build();
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { embree::execute_turbid_radiation_field(bare, resident(), black_leaf_request()); }),
              "Embree Turbid radiation requires a built optical scene. No fallback was performed.");
}

namespace {

// Mesh element on a crown-box face, terrain over the ground, and the crown's
// one Turbid owner with Farquhar leaves.
OwnedJointThermoPhysiologyRequest crown_joint_request(uint64_t domain_id) {
    // The vectors run in parallel: position i in each describes element i, in the order box face,
    // terrain, Turbid owner. An element added here needs an entry in every one of them.
    OwnedJointThermoPhysiologyRequest r;
    const size_t n = 3;
    r.element_list.resize(n);
    for (size_t i = 0; i < n; ++i) {
        physiology::JointElementDescriptor& e = r.element_list[i];
        e.stable_id = 1 + i;
        e.mode = 1;
        e.dynamic = 1;
        e.area = 1.0f;
    }
    r.element_list[0].local_index = 2;           // a box face
    r.element_list[1].representation = 2;        // terrain
    r.element_list[2].representation = 1;        // Turbid owner 0
    r.element_list[2].mode = 3;
    r.element_list[2].farquhar_index = 0;
    r.domain_ids = {0, 0, domain_id};
    r.owner_ids = {0, 0, 0};
    // A medium or instance of -1 marks the elements that are not Turbid; only the crown names the
    // medium and instance it is transported in.
    r.transport_medium_ids = {-1, -1, 0};
    r.transport_instance_ids = {-1, -1, 1};
    r.terrain_primitive_indices = {0, 1};
    // Gives each float array its full length with zeros first, so the assignments below need to
    // cover only those with other values. Moving this line down would wipe them.
    for (const auto& f : joint_float_arrays()) (r.*f.member).assign(n, 0.0f);
    r.initial_temperature = r.initial_temperature_sunlit = r.initial_temperature_shaded = {295.0f, 295.0f, 295.0f};
    r.sunlit_fraction = {0.5f, 0.5f, 0.4f};
    r.emissivity = {0.9f, 0.95f, 0.97f};
    r.sidedness = {1.0f, 1.0f, 2.0f};
    r.sensible_derivative = {10.0f, 8.0f, 0.0f};
    r.latent_coefficient = {0.0f, 0.01f, 0.0f};
    r.ground_heat = {0.0f, 20.0f, 0.0f};
    r.absorbed_shortwave_sunlit = {300.0f, 400.0f, 250.0f};
    r.absorbed_shortwave_shaded = {100.0f, 100.0f, 60.0f};
    r.apar_sunlit = {0.0f, 0.0f, 1000.0f};
    r.apar_shaded = {0.0f, 0.0f, 200.0f};
    r.leaf_width = {0.05f, 0.05f, 0.05f};
    r.stomata_sides = {1.0f, 1.0f, 1.0f};
    r.vcmax25 = {0.0f, 0.0f, 60.0f};
    r.jmax25 = {0.0f, 0.0f, 110.0f};
    r.rd25 = {0.0f, 0.0f, 1.0f};
    r.ball_berry_slope = {0.0f, 0.0f, 9.0f};
    r.ball_berry_intercept = {0.0f, 0.0f, 0.01f};
    r.max_iterations = 60;
    r.convergence_tolerance = 0.05f;
    r.energy_tolerance = 1.0f;
    r.physiology_tolerance = 0.01f;
    r.damping = 0.8f;
    r.air_temperature = 293.0f;
    r.vapor_pressure = 1200.0f;
    r.sky_lw_radiance = 100.0f;
    r.rays_per_element = 16;
    r.max_depth = 3;
    // Comes last because the elements are bound to the finished list; changing the list later
    // calls for another bind.
    r.bind_elements();
    return r;
}

}  // namespace

TEST_F(CrownChain, JointSolveOverMeshTerrainAndCrownBalancesEveryElement) {
    // Sets a recognisable override of 280 on each primitive, which the end of the test expects to
    // find untouched.
    scene.set_primitive_temperatures(std::vector<float>(scene.n_primitives(), 280.0f));
    const OwnedJointThermoPhysiologyRequest r = crown_joint_request(id);
    const JointThermoPhysiologyState s = embree::stage_joint_thermo_physiology(scene, r);
    // Later checks make sense only for a converged solution, so a failure stops the test here.
    ASSERT_TRUE(s.history.converged);
    EXPECT_GT(s.history.iterations, 1u);
    EXPECT_LE(s.history.max_energy_residual, r.energy_tolerance);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GT(s.absorbed_longwave[i], 0.0f) << i;
        for (bool sunlit : {true, false}) {
            const float rn = sunlit ? s.net_radiation_sunlit[i] : s.net_radiation_shaded[i];
            const float h = sunlit ? s.sensible_heat_sunlit[i] : s.sensible_heat_shaded[i];
            const float le = sunlit ? s.latent_heat_sunlit[i] : s.latent_heat_shaded[i];
            // The Farquhar balance has no ground-heat term.
            const float g = r.element_list[i].mode == 3 ? 0.0f : r.ground_heat[i];
            // What is left of net radiation after sensible, latent and ground heat is the
            // residual, and it has to stay within the tolerance for both light classes of each
            // element, not just on average.
            EXPECT_LT(std::fabs(rn - h - le - g), r.energy_tolerance) << i << sunlit;
        }
    }
    EXPECT_GT(s.an_sunlit[2], s.an_shaded[2]);
    // The stage leaves the scene's overrides as they were.
    EXPECT_EQ(scene.primitive_temperatures, std::vector<float>(scene.n_primitives(), 280.0f));
    EXPECT_TRUE(scene.primitive_emissivities.empty());
    EXPECT_TRUE(scene.temperature_sunlit.empty());
}

TEST_F(CrownChain, JointTurbidOwnersMustBeCoveredOnce) {
    OwnedJointThermoPhysiologyRequest r = crown_joint_request(id);
    // Each block below spoils one field of a fresh valid request, so the message can be traced to
    // that field alone.
    r.domain_ids[2] = id + 1000;
    EXPECT_EQ(message_of([&] { embree::stage_joint_thermo_physiology(scene, r); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    r = crown_joint_request(id);
    // The domain has one owner, so 0 is the only valid index.
    r.element_list[2].local_index = 1;
    r.bind_elements();
    EXPECT_EQ(message_of([&] { embree::stage_joint_thermo_physiology(scene, r); }),
              "joint Turbid owner index is invalid or duplicated");
    r = crown_joint_request(id);
    r.transport_medium_ids[2] = 3;
    EXPECT_EQ(message_of([&] { embree::stage_joint_thermo_physiology(scene, r); }),
              "joint Turbid medium is outside the optical table");
    r = crown_joint_request(id);
    // The scene holds instances 0 and 1, so 2 is the first number past the end.
    r.transport_instance_ids[2] = 2;
    EXPECT_EQ(message_of([&] { embree::stage_joint_thermo_physiology(scene, r); }),
              "joint Turbid transport instance is outside the scene");
    // Requests that were refused leave no temperature overrides behind in the scene.
    EXPECT_TRUE(scene.primitive_temperatures.empty());
}

TEST_F(CrownChain, TransportsWithOneSeedAreReproducible) {
    // The samples see a diffuse sky through grey leaves: every ray is random.
    OwnedTurbidRadiationRequest r = black_leaf_request();
    r.sky_radiance_storage = {0.3f};
    // Reflecting 0.3 and transmitting 0.2 leaves half of the light to be absorbed, so scattering
    // takes part in the result as well.
    r.reflectance_storage = r.back_reflectance_storage = {0.3f};
    r.transmittance_storage = {0.2f};
    r.bind_views();
    const TurbidStateSoA a = embree::execute_turbid_radiation_field(scene, resident(), r);
    const TurbidStateSoA b = embree::execute_turbid_radiation_field(scene, resident(), r);
    // Exact equality is intended: the same seed has to reproduce each value bit for bit, not just
    // within noise.
    EXPECT_EQ(a.spectrum.diffuse_spectrum, b.spectrum.diffuse_spectrum);
    // Guards against a trivial pass. With sky light a shaded leaf absorbs something, so the two
    // equal runs are not simply both zero.
    EXPECT_GT(a.shaded[TurbidStateField::absorbed_sw_direct][0], 0.0f);
}
