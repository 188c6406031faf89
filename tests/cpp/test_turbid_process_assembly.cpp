// The backend-neutral Turbid process pieces: radiation transport preparation,
// the radiation-stage assembly from leaf-RRT irradiance, the static-physiology
// block and the energy-balance block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/physiology/leaf_model.hpp"
#include "turbid/turbid_energy_balance.hpp"
#include "turbid/turbid_radiation_transport.hpp"
#include "turbid/turbid_static_physiology.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_process_fixtures.hpp"

using namespace qaro::backend;
using turbid_fixtures::message_of;
using turbid_process_fixtures::radiation_request;
using turbid_process_fixtures::static_request;

namespace {

// Gives each test its own storage with one resident domain of two components. The resident is
// looked up through its id on each call, and `n()` is the sample count that sizes the per-sample
// arrays in these tests.
struct Domain : ::testing::Test {
    TurbidDomainStorage domains;
    // Must stay below `domains`: members are initialised in declaration order, and this
    // initialiser inserts into the storage.
    uint64_t id = turbid_fixtures::add_resident(domains, turbid_fixtures::tetra_domain(2), 3);
    const TurbidDomainStorage::Resident& resident() const { return domains.resident(id); }
    size_t n() const { return resident().sample_pool.samples.size(); }
};

// Leaf-RRT arrays of constant irradiance for every band and sample.
struct Irradiance {
    // The four irradiance arrays hold n * bands values; `p_sun` holds one value per sample,
    // whatever the band count.
    std::vector<float> top, bottom, direct_top, direct_bottom, p_sun;
    // Returns pointers into the vectors, so this object must outlive the view. The shape is passed
    // in rather than stored, which lets a test announce a shape the arrays do not have.
    TurbidLeafRRTNativeResultView view(size_t n, size_t bands) const {
        return {top.data(), bottom.data(), direct_top.data(), direct_bottom.data(), p_sun.data(), n, bands};
    }
    // Both faces get the same total, but direct light reaches the top face alone, so sunlit and
    // shaded absorption can differ only through the top.
    Irradiance(size_t n, size_t bands, float total, float direct, float p)
        : top(n * bands, total), bottom(n * bands, total), direct_top(n * bands, direct),
          direct_bottom(n * bands, 0.0f), p_sun(n, p) {}
};

}  // namespace

TEST_F(Domain, WithoutOverlapsEverySampleSeesItsOwnMedium) {
    const OwnedTurbidRadiationRequest r = radiation_request({500.0f});
    const TurbidRadiationTransportInput in = prepare_turbid_radiation_transport(resident(), r, 2);
    // Sample i owns the entries from offset i up to offset i + 1, hence one offset more than there
    // are samples. Without overlaps each list has one entry, the sample's own medium, so the flat
    // list equals `medium_ids`.
    ASSERT_EQ(in.active_medium_offsets.size(), n() + 1);
    for (size_t i = 0; i <= n(); ++i) EXPECT_EQ(in.active_medium_offsets[i], i);
    EXPECT_EQ(in.active_medium_ids, in.medium_ids);
    EXPECT_EQ(in.medium_ids[0], 0);
    EXPECT_EQ(in.medium_ids[n() - 1], 1);
    const TurbidRadiationOwnerTransport owners = prepare_turbid_radiation_owners(resident(), r, 2);
    EXPECT_EQ(owners.expanded_active_count, n());
    // The same layout per owner: two owners with one active medium each give 0, 1, 2. Expanding
    // those lists over the samples gives one entry per sample again.
    EXPECT_EQ(owners.owner_active_offsets, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(Domain, MediumOptics) {
    OwnedTurbidRadiationRequest r = radiation_request({500.0f, 600.0f});
    // The last argument is the number of media; zero is refused before any optics are gathered.
    EXPECT_EQ(message_of([&] { prepare_turbid_radiation_transport(resident(), r, 0); }),
              "Turbid radiation requires resident optical media");
    // Media no owner names keep zero optics.
    const TurbidRadiationTransportInput in = prepare_turbid_radiation_transport(resident(), r, 3);
    // Three media by two bands, stored medium by medium. The two owners fill the first four values
    // and the third medium stays at zero.
    EXPECT_EQ(in.medium_reflectance, (std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f, 0.0f, 0.0f}));
    // With two media the valid IDs are 0 and 1, so 2 is the first one out of range.
    r.owners_storage[1].transport_medium_id = 2;
    r.bind_views();
    EXPECT_EQ(message_of([&] { prepare_turbid_radiation_transport(resident(), r, 2); }),
              "Turbid transport medium ID is not resident in the scene");
    r.owners_storage[1].transport_medium_id = 0;  // shared with identical optics
    r.bind_views();
    EXPECT_NO_THROW(prepare_turbid_radiation_owners(resident(), r, 2));
    // Entry 3 is the second band of the second owner (1 * 2 + 1). That owner now shares medium 0
    // with the first, whose value there is 0.1, so one medium would need two different back
    // reflectances.
    r.back_reflectance_storage[3] = 0.2f;
    r.bind_views();
    EXPECT_EQ(message_of([&] { prepare_turbid_radiation_transport(resident(), r, 2); }),
              "shared Turbid transport medium has conflicting optics");
}

TEST_F(Domain, RadiationAssemblySplitsSunlitAndShadedAbsorption) {
    // Bands at the PAR window's edges count; 701 nm does not.
    const OwnedTurbidRadiationRequest r = radiation_request({400.0f, 700.0f, 701.0f}, 0.1f, 0.2f, 0.1f);
    Irradiance rrt(n(), 3, 10.0f, 4.0f, 0.25f);
    // Sunlit fractions outside 0 to 1 must be clamped, not rejected. They are put in samples 0 and
    // 1, so sample 2 keeps 0.25 for the arithmetic below.
    rrt.p_sun[0] = -0.2f;
    rrt.p_sun[1] = 1.5f;
    const TurbidStateSoA block = assemble_turbid_radiation_state(resident(), r, rrt.view(n(), 3));
    EXPECT_EQ(block.stage, 1);
    EXPECT_EQ(block.p_sun[0], 0.0f);
    EXPECT_EQ(block.p_sun[1], 1.0f);
    const size_t s = 2;  // p = 0.25
    // Per band: top absorptance 0.8, bottom 0.7; direct top 3.2; shaded top 8 - 0.8; shaded bottom 7.
    const double shaded = (8.0 - 3.2 * 0.25) + 7.0, sunlit = shaded + 3.2;
    // Per band this is 14.2 shaded and 17.4 sunlit. Weighted by the sunlit fraction they return
    // the whole absorption of both faces: 0.25 * 17.4 + 0.75 * 14.2 = 15 = 8 + 7. The shortwave
    // sums run over all three bands, including the one at 701 nm.
    EXPECT_NEAR(block.shaded[TurbidStateField::absorbed_sw_direct][s], 3 * shaded, 1e-4);
    EXPECT_NEAR(block.sunlit[TurbidStateField::absorbed_sw_direct][s], 3 * sunlit, 1e-4);
    EXPECT_NEAR(block.sunlit[TurbidStateField::absorbed_sw_bottom][s], 3 * 7.0, 1e-4);
    // Each band is weighted by its wavelength in metres. Absorption is equal in every band, so the
    // weights of the two counted bands can be added before multiplying.
    const double par = (400e-9 + 700e-9) / 0.119626565638697 * 1e6;
    EXPECT_NEAR(block.shaded[TurbidStateField::apar][s], par * shaded, 1e-3);
    // The spectrum is stored sample by sample, and offset 2 is the 701 nm band: it is left out of
    // `apar` but keeps its full absorption here.
    EXPECT_NEAR(block.spectrum.direct_spectrum[s * 3 + 2], sunlit, 1e-4);
    EXPECT_EQ(block.sunlit.converged, std::vector<uint8_t>(n(), 1));
    Irradiance short_view(n(), 3, 1.0f, 1.0f, 0.5f);
    // The arrays keep their full size; the announced sample count alone is one short, so the error
    // must come from the shape check.
    EXPECT_EQ(message_of([&] { assemble_turbid_radiation_state(resident(), r, short_view.view(n() - 1, 3)); }),
              "native Turbid leaf-RRT result shape mismatch");
}

TEST_F(Domain, OpaqueReflectingTopFaceAbsorbsNothing) {
    // Reflectance and transmittance of the top face add up to 1, leaving exactly nothing to
    // absorb. The back face reflects 0.2, so it absorbs 1 - 0.2 - 0.5 = 0.3 of 10, which is 3.
    const OwnedTurbidRadiationRequest r = radiation_request({550.0f}, 0.5f, 0.2f, 0.5f);
    Irradiance rrt(n(), 1, 10.0f, 0.0f, 0.0f);
    const TurbidStateSoA block = assemble_turbid_radiation_state(resident(), r, rrt.view(n(), 1));
    EXPECT_EQ(block.shaded[TurbidStateField::absorbed_sw_top][0], 0.0f);
    EXPECT_NEAR(block.shaded[TurbidStateField::absorbed_sw_bottom][0], 3.0f, 1e-5f);
}

namespace {

// Builds by hand the radiation-stage state that the physiology assembly takes as its source, so
// these tests need no ray tracing. The sample IDs are copied from the resident pool, because the
// assembly rejects a state whose sample count differs from it.
OwnedTurbidState radiation_state(const TurbidDomainStorage::Resident& resident, float apar) {
    const size_t n = resident.sample_pool.samples.size();
    OwnedTurbidState s;
    s.token.stage = 1;
    for (const auto& sample : resident.sample_pool.samples) s.sample_ids.push_back(sample.sample_id);
    s.p_sun.assign(n, 0.4f);
    for (TurbidStateFieldArrays* c : {&s.sunlit, &s.shaded}) {
        // Every field gets n zeros first, so the fields not set below still have the right length.
        for (std::vector<float>& f : c->fields) f.assign(n, 0.0f);
        c->converged.assign(n, 1);
        (*c)[TurbidStateField::apar].assign(n, apar);
        (*c)[TurbidStateField::absorbed_sw_direct].assign(n, 200.0f);
    }
    return s;
}

}  // namespace

TEST_F(Domain, StaticPhysiologyInTheDarkRespiresAtMinimumConductance) {
    const OwnedTurbidState source = radiation_state(resident(), 0.0f);
    const TurbidStateSoA block = assemble_turbid_static_physiology_state(resident(), static_request(2), source);
    EXPECT_EQ(block.stage, 2);
    EXPECT_NEAR(block.sunlit[TurbidStateField::an][0], -1.0f, 1e-4f);  // -Rd at 25 degC
    // Without light there is no net uptake, so conductance rests at its floor of 0.02 and the
    // internal CO2 reads 400.
    EXPECT_FLOAT_EQ(block.sunlit[TurbidStateField::gs][0], 0.02f);
    EXPECT_FLOAT_EQ(block.sunlit[TurbidStateField::ci][0], 400.0f);
    EXPECT_EQ(block.sunlit.converged[0], 1);
    // phi_f = qy / 3 without light.
    EXPECT_NEAR(block.shaded[TurbidStateField::phi_f][0], 0.2f, 1e-6f);
    // The inactive owner keeps the shortwave, gets its temperatures and nothing else.
    const size_t last = n() - 1;
    EXPECT_EQ(block.sunlit[TurbidStateField::an][last], 0.0f);
    EXPECT_EQ(block.sunlit[TurbidStateField::absorbed_sw_direct][last], 200.0f);
    EXPECT_EQ(block.shaded[TurbidStateField::temperature][last], 298.15f);
    EXPECT_EQ(block.shaded.converged[last], 1);
    // The sunlit fraction is handed on unchanged from the radiation state.
    EXPECT_EQ(block.p_sun, source.p_sun);
}

TEST_F(Domain, IterationBudgetsBeyondTheSignedRangeRunInFull) {
    const OwnedTurbidState source = radiation_state(resident(), 800.0f);
    const TurbidStateSoA small = assemble_turbid_static_physiology_state(resident(), static_request(200), source);
    const TurbidStateSoA large =
        assemble_turbid_static_physiology_state(resident(), static_request(2147483648u), source);
    // 2147483648 is one more than a signed 32-bit integer holds. Converted to one it would usually
    // turn negative and the iteration would not run at all, so the test asks for convergence and a
    // clearly positive assimilation.
    EXPECT_EQ(large.sunlit.converged[0], 1);
    EXPECT_GT(large.sunlit[TurbidStateField::an][0], 1.0f);
    // Exact equality is intended: both runs stop on the tolerance after the same steps, so the
    // unused budget must not change a single bit. That early stop also keeps the large budget from
    // taking 2^31 iterations.
    EXPECT_EQ(large.sunlit[TurbidStateField::an][0], small.sunlit[TurbidStateField::an][0]);
    EXPECT_EQ(large.sunlit[TurbidStateField::ci][0], small.sunlit[TurbidStateField::ci][0]);
}

TEST_F(Domain, NonFiniteAssimilationNeverConverges) {
    // A finite but absurd leaf temperature overflows the respiration response to NaN.
    const qaro::physiology::LeafParameters leaf{50.0f, 90.0f, 1.0f, 9.0f, 0.02f, 0.0f};
    // 3e38 is still a finite float, so a check for finite input lets it through. NaN compares
    // false with every number, so convergence must not be concluded from a difference that merely
    // fails to exceed the tolerance.
    const auto p = qaro::physiology::leaf_photosynthesis(3e38f, 500.0f, leaf, 400.0f, 0.6f, 20u, 0.01f);
    EXPECT_TRUE(std::isnan(p.an));
    EXPECT_FALSE(p.converged);
    const OwnedTurbidState source = radiation_state(resident(), 500.0f);
    // The same temperature given through the owner parameters must raise an error naming the
    // field, instead of storing NaN in the state.
    EXPECT_EQ(message_of([&] { assemble_turbid_static_physiology_state(resident(), static_request(20, 3e38f), source); }),
              "non-finite Turbid state field: an");
}

TEST_F(Domain, StaticPhysiologyNeedsARadiationStateOfThePool) {
    OwnedTurbidState source = radiation_state(resident(), 100.0f);
    // Stage 2 is what this assembly itself produces; it accepts stage 1 as its source.
    source.token.stage = 2;
    EXPECT_EQ(message_of([&] { assemble_turbid_static_physiology_state(resident(), static_request(5), source); }),
              "StaticPhysiology requires a compatible radiation-state token");
    // Rebuilt to restore stage 1, so the missing sample ID is the one thing wrong with the state.
    source = radiation_state(resident(), 100.0f);
    source.sample_ids.pop_back();
    EXPECT_EQ(message_of([&] { assemble_turbid_static_physiology_state(resident(), static_request(5), source); }),
              "StaticPhysiology radiation state sample count mismatch");
}

TEST_F(Domain, LeafTemperatureBalancesRadiationAlone) {
    OwnedTurbidEnergyBalanceRequest r;
    r.air_temperature = 290.0f;
    r.newton_max_iterations = 50;
    r.newton_tolerance = 1e-4f;
    qaro::turbid::TurbidEnergyBalanceOwnerParameters o;
    o.emissivity = 0.97f;
    o.sidedness = 2.0f;
    const TurbidLeafTemperature t = solve_turbid_leaf_temperature(r, o, 0.0f, 600.0f, 150.0f);
    EXPECT_TRUE(t.converged);
    // With no other heat flux the leaf emits what it absorbs: 600 + 150 = 750 from two sides at
    // emissivity 0.97, which gives about 287.35 K.
    EXPECT_NEAR(t.temperature, std::pow(750.0 / (2.0 * 0.97 * 5.6703744e-8), 0.25), 0.01);
    // A non-finite longwave is clamped into range by the Newton steps but never converges.
    const TurbidLeafTemperature bad =
        solve_turbid_leaf_temperature(r, o, 300.0f, std::numeric_limits<float>::quiet_NaN(), 150.0f);
    // The temperature itself may look plausible after clamping, so callers have to read the flag.
    EXPECT_FALSE(bad.converged);
}
