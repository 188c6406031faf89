// The joint thermo-physiology solve over element tables: the branch step
// against closed-form balances, and the coupling loop against a synthetic
// longwave exchange (no ray tracing).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/physiology/joint_coupling.hpp"
#include "joint_request_fixtures.hpp"

using namespace qaro::physiology;
using qaro::backend::JointThermoPhysiologyState;
using qaro::backend::OwnedJointThermoPhysiologyRequest;
using joint_request_fixtures::joint_request;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A branch without leaf physiology. Ground heat and the turbulent coefficients keep their
// defaults, so a test sees only the exchange it switches on itself, and damping 1 takes the full
// step.
JointBranchInputs coefficient_branch(float shortwave, float longwave) {
    JointBranchInputs in;
    in.temperature = 290.0f;
    in.absorbed_shortwave = shortwave;
    in.absorbed_longwave = longwave;
    in.emissivity = 0.95f;
    in.sidedness = 2.0f;
    in.air_temperature = 293.0f;
    in.vapor_pressure = 1000.0f;
    in.co2 = 400.0f;
    in.relative_humidity = 0.5f;
    in.pressure = 101.325f;
    in.wind = 1.0f;
    in.leaf_width = 0.05f;
    in.stomata_sides = 1.0f;
    in.damping = 1.0f;
    return in;
}

JointBranchInputs farquhar_branch(float apar) {
    JointBranchInputs in = coefficient_branch(300.0f, 600.0f);
    in.farquhar = true;
    in.apar = apar;
    // The first five values match vcmax25, jmax25, rd25 and the Ball-Berry slope and intercept set
    // by name in the coupling test below. The intercept, 0.01, is the conductance left when there
    // is no light.
    in.leaf = {60.0f, 110.0f, 1.0f, 9.0f, 0.01f, 0.0f};
    return in;
}

// Holds the assimilation and conductance that one step passes to the next. The view only points
// into this object, so it must outlive the steps that use it.
struct Memory {
    float an = 0.0f, gs = 0.0f;
    JointBranchMemory view() { return {&an, &gs}; }
};

}  // namespace

TEST(JointElementStep, RadiationOnlyBalanceMatchesStefanBoltzmann) {
    Memory m;
    const JointBranchInputs in = coefficient_branch(200.0f, 500.0f);
    const JointBranchResult r = joint_element_step(in, m.view());
    ASSERT_TRUE(r.converged);
    // Independent solve: (S + L) = n eps sigma T^4.
    const double expected = std::pow((200.0 + 500.0) / (2.0 * 0.95 * 5.6703744e-8), 0.25);
    // With these numbers the balance temperature is about 283.9 K, so the step has to travel some
    // 6 K from its start at 290 K.
    EXPECT_NEAR(r.temperature, expected, 0.02);
    EXPECT_LT(r.energy_residual, 0.5f);
    EXPECT_FLOAT_EQ(r.sensible_heat, 0.0f);
    EXPECT_EQ(r.an, 0.0f);
    EXPECT_EQ(r.physiology_change, 0.0f);
}

TEST(JointElementStep, DampingMovesHalfWayAndReportsTheHalfStep) {
    // Separate memories, so the second step does not start from what the first one stored.
    Memory a, b;
    JointBranchInputs in = coefficient_branch(200.0f, 500.0f);
    const JointBranchResult full = joint_element_step(in, a.view());
    in.damping = 0.5f;
    const JointBranchResult half = joint_element_step(in, b.view());
    // The full step ends near 283.9 K, so the damped one must stop near 287.0 K.
    EXPECT_NEAR(half.temperature, 290.0f + 0.5f * (full.temperature - 290.0f), 1e-3f);
    EXPECT_NEAR(half.temperature_change, 0.5f * full.temperature_change, 1e-3f);
    // The residual is that of the undamped solution.
    EXPECT_FLOAT_EQ(half.energy_residual, full.energy_residual);
}

TEST(JointElementStep, GroundHeatEntersTheCoefficientBalance) {
    Memory m;
    JointBranchInputs in = coefficient_branch(200.0f, 500.0f);
    in.ground_heat = 50.0f;
    in.sensible_derivative = 10.0f;
    const JointBranchResult r = joint_element_step(in, m.view());
    ASSERT_TRUE(r.converged);
    EXPECT_LT(r.energy_residual, 0.5f);
    // Net radiation less the turbulent fluxes must leave exactly the ground heat. At about 286 K
    // emission takes roughly 721 of the 700 absorbed, and the cooler surface gains about 70 from
    // the air, which leaves 50.
    EXPECT_NEAR(r.net_radiation - r.sensible_heat - r.latent_heat, 50.0f, 0.5f);
}

TEST(JointElementStep, FarquharAtNightHasNoAssimilationAndMinimumConductance) {
    Memory m;
    const JointBranchResult r = joint_element_step(farquhar_branch(0.0f), m.view());
    EXPECT_EQ(r.an, 0.0f);
    EXPECT_FLOAT_EQ(r.gs, 0.01f);
    // The memory started at 0, so the first step reports a full relative change.
    EXPECT_FLOAT_EQ(r.physiology_change, 1.0f);
    // The step writes its conductance back through the view. The next call therefore starts at
    // 0.01 and reports no change.
    EXPECT_FLOAT_EQ(m.gs, 0.01f);
    const JointBranchResult again = joint_element_step(farquhar_branch(0.0f), m.view());
    EXPECT_FLOAT_EQ(again.physiology_change, 0.0f);
}

TEST(JointElementStep, FarquharInLightAssimilatesAndBalancesEnergy) {
    Memory m;
    const JointBranchResult r = joint_element_step(farquhar_branch(1200.0f), m.view());
    EXPECT_GT(r.an, 1.0f);
    EXPECT_GT(r.gs, 0.01f);
    EXPECT_GT(r.latent_heat, 0.0f);
    // Convergence here is that of the branch's own energy balance for the given longwave, not of a
    // whole scene.
    EXPECT_TRUE(r.converged);
    EXPECT_LT(r.energy_residual, 1.0f);
}

TEST(JointElementStep, NonFiniteInputsNeverConverge) {
    for (bool farquhar : {false, true}) {
        Memory m;
        JointBranchInputs in = farquhar ? farquhar_branch(500.0f) : coefficient_branch(200.0f, 500.0f);
        // One NaN in the longwave is enough to spoil the balance. Both the coefficient and the
        // Farquhar path must then report failure and keep the NaN visible in the residual, not
        // hide it behind a plausible number.
        in.absorbed_longwave = kNaN;
        const JointBranchResult r = joint_element_step(in, m.view());
        EXPECT_FALSE(r.converged) << farquhar;
        EXPECT_TRUE(std::isnan(r.energy_residual)) << farquhar;
    }
}

namespace {

// A mesh of 4 primitives and 1 Turbid instance under a uniform sky: every
// primitive receives the sky plus a share of the emission of the others, and a
// Turbid owner receives the sky on both faces plus its own canopy's emission.
struct SyntheticScene {
    const OwnedJointThermoPhysiologyRequest& request;
    float sky = 300.0f;  // W m-2 hemispherical
    bool poison = false;
    int passes = 0;

    // The callbacks capture this object, so it must stay alive and in place while the solver uses
    // them.
    JointSceneExchange exchange() {
        JointSceneExchange x;
        // Spreads the element temperatures over the 4 primitives and 1 instance that the exchanges
        // below read, so it has to run before them.
        x.apply_thermal_state = [this](JointThermoPhysiologyState& s) {
            joint_thermal_overrides(request, s, 4, 1);
        };
        x.mesh_longwave = [this](const JointThermoPhysiologyState& s) {
            // Counts the mesh exchanges, which lets a test see how often the solver asks for
            // radiation.
            ++passes;
            std::vector<float> l(4);
            double emitted = 0.0;
            for (size_t p = 0; p < 4; ++p)
                emitted += s.primitive_emissivities[p] * 5.6703744e-8 * std::pow(s.primitive_temperatures[p], 4.0);
            // The receivers share one value: the sky plus a tenth of the summed emission. Warmer
            // elements thus raise the longwave of the next pass, which gives the coupling loop a
            // feedback to settle.
            for (size_t p = 0; p < 4; ++p) l[p] = poison ? kNaN : static_cast<float>(sky + 0.1 * emitted);
            return l;
        };
        x.turbid_longwave = [this](JointThermoPhysiologyState& s) {
            for (size_t i = 0; i < request.element_list.size(); ++i) {
                // Only Turbid owners are written here; mesh and terrain elements take their
                // longwave from the primitives instead.
                if (request.element_list[i].representation != 1) continue;
                const float own = 0.3f * s.instance_emissivities[0] * 5.6703744e-8f *
                                  std::pow(s.instance_temperatures[0], 4.0f);
                // The Turbid value is stored as already absorbed, so the element's emissivity is
                // applied here.
                s.absorbed_longwave[i] = request.emissivity[i] * (sky + own);
            }
        };
        // Terrain over primitives 2 and 3 weights them 1/3 and 2/3 through these areas.
        x.primitive_areas = [] { return std::vector<float>{1.0f, 2.0f, 1.0f, 2.0f}; };
        return x;
    }
};

// The balance of one branch recomputed from the final state's temperatures and
// absorbed longwave, independently of the step's own bookkeeping.
double coefficient_residual(const OwnedJointThermoPhysiologyRequest& r, const JointThermoPhysiologyState& s, size_t i,
                            bool sunlit) {
    const double t = sunlit ? s.temperature_sunlit[i] : s.temperature_shaded[i];
    const double sw = sunlit ? r.absorbed_shortwave_sunlit[i] : r.absorbed_shortwave_shaded[i];
    // Sidedness doubles the emission of a two-sided element. The absorbed longwave is not split:
    // both branches use the element's single value.
    const double emitted = r.sidedness[i] * r.emissivity[i] * 5.6703744e-8 * t * t * t * t;
    // Saturation vapour pressure in Pa; at 293.15 K it is 610.78 * exp(17.27 * 20 / 257.3), about
    // 2338.
    const double es = 610.78 * std::exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3));
    return sw + s.absorbed_longwave[i] - emitted - r.sensible_derivative[i] * (t - r.air_temperature) -
           r.latent_coefficient[i] * (es - r.vapor_pressure) - r.ground_heat[i];
}

}  // namespace

TEST(JointCoupling, AllPrescribedConvergesInOneIteration) {
    OwnedJointThermoPhysiologyRequest r = joint_request(3);
    // Mode 0 without the dynamic flag prescribes the temperature, so the solver has nothing to
    // update.
    for (JointElementDescriptor& e : r.element_list) e.mode = 0, e.dynamic = 0;
    r.element_list[2].representation = 2;
    r.terrain_primitive_indices = {2, 3};
    // Binding follows the edits to the element list and precedes validation and the solve; the
    // other mixed-element test keeps this order too.
    r.bind_elements();
    qaro::backend::validate_joint_thermo_physiology_request(r);
    SyntheticScene scene{r};
    const JointThermoPhysiologyState s = joint_coupling_solve(r, scene.exchange());
    EXPECT_TRUE(s.history.converged);
    // No temperature can change, so the first iteration already meets the tolerance.
    EXPECT_EQ(s.history.iterations, 1u);
    EXPECT_EQ(s.history.temperature_change_history.size(), 1u);
    EXPECT_EQ(s.history.max_temperature_change, 0.0f);
    EXPECT_EQ(s.history.max_energy_residual_element, 0u);
    EXPECT_EQ(scene.passes, 2);  // the iteration and the final pass
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.temperature[i], 295.0f);
        EXPECT_EQ(s.an[i], 0.0f);
        // Fluxes of prescribed elements stay at 0, since no balance is solved for them.
        EXPECT_EQ(s.net_radiation[i], 0.0f);
        EXPECT_GT(s.absorbed_longwave[i], 0.0f);  // still computed
    }
    EXPECT_GT(s.id, 0u);
}

TEST(JointCoupling, MeshTerrainAndTurbidElementsEachBalanceTheirEnergy) {
    OwnedJointThermoPhysiologyRequest r = joint_request(3);
    r.element_list[1].representation = 2;  // terrain over primitives 2 and 3
    r.terrain_primitive_indices = {2, 3};
    r.element_list[2].representation = 1;  // Turbid owner, Farquhar leaves
    r.element_list[2].mode = 3;
    r.element_list[2].farquhar_index = 0;
    r.sidedness[2] = 2.0f;
    // The sunlit leaves get six times the light of the shaded ones, which the comparison of their
    // assimilation below relies on.
    r.apar_sunlit[2] = 1200.0f;
    r.apar_shaded[2] = 200.0f;
    r.vcmax25[2] = 60.0f;
    r.jmax25[2] = 110.0f;
    r.rd25[2] = 1.0f;
    r.ball_berry_slope[2] = 9.0f;
    r.ball_berry_intercept[2] = 0.01f;
    r.latent_coefficient[1] = 0.02f;
    r.ground_heat[1] = 30.0f;
    r.bind_elements();
    qaro::backend::validate_joint_thermo_physiology_request(r);
    SyntheticScene scene{r};
    const JointThermoPhysiologyState s = joint_coupling_solve(r, scene.exchange());
    ASSERT_TRUE(s.history.converged);
    EXPECT_GT(s.history.iterations, 1u);  // the Farquhar element needs a second iteration
    EXPECT_LE(s.history.max_energy_residual, r.energy_tolerance);
    EXPECT_EQ(s.history.temperature_change_history.size(), s.history.iterations);
    // Only the mesh and terrain elements follow the coefficient formula. The Turbid element's
    // latent heat comes from its stomata, so it is tested through its reported fluxes instead.
    for (size_t i = 0; i < 2; ++i) {
        for (bool sunlit : {true, false}) EXPECT_LT(std::fabs(coefficient_residual(r, s, i, sunlit)), 1.0) << i;
    }
    // The Turbid element's sunlit branch: Rn - H - LE with its final fluxes.
    EXPECT_LT(std::fabs(s.net_radiation_sunlit[2] - s.sensible_heat_sunlit[2] - s.latent_heat_sunlit[2]), 1.0f);
    EXPECT_GT(s.an_sunlit[2], s.an_shaded[2]);
    // The element temperature is the mean of its branches weighted by a sunlit fraction of 0.6:
    // branches at 300 K and 295 K would give 298 K.
    EXPECT_NEAR(s.temperature[2], 0.6f * s.temperature_sunlit[2] + 0.4f * s.temperature_shaded[2], 1e-3f);
    // The terrain's longwave is the area-weighted mean over its primitives.
    ASSERT_EQ(s.primitive_temperatures.size(), 4u);
    // Exact equality shows that the overrides were written from the final temperatures, so the
    // last exchange and the returned state describe the same scene.
    EXPECT_EQ(s.primitive_temperatures[2], s.temperature[1]);
    EXPECT_EQ(s.instance_temperatures[0], s.temperature[2]);
}

TEST(JointCoupling, NonFiniteLongwaveNeverReportsConvergence) {
    OwnedJointThermoPhysiologyRequest r = joint_request(2);
    // A small budget ends the run quickly; with NaN longwave the loop should use up all three
    // iterations.
    r.max_iterations = 3;
    SyntheticScene scene{r};
    scene.poison = true;
    const JointThermoPhysiologyState s = joint_coupling_solve(r, scene.exchange());
    // NaN fails ordered comparisons, so a maximum gathered with a plain greater-than test could
    // stay at 0 and look converged. This guards against that.
    EXPECT_FALSE(s.history.converged);
    EXPECT_EQ(s.history.iterations, 3u);
}

TEST(JointCoupling, LargeIterationBudgetsReserveLittleAndGrow) {
    OwnedJointThermoPhysiologyRequest r = joint_request(1);
    // The largest int32 as a budget. A history reserved for the full budget would need room for
    // about two billion entries before the first iteration.
    r.max_iterations = 2147483647;
    SyntheticScene scene{r};
    const JointThermoPhysiologyState s = joint_coupling_solve(r, scene.exchange());
    EXPECT_TRUE(s.history.converged);
    // The run converges early, so the history must still fit within its initial reserve.
    EXPECT_LE(s.history.temperature_change_history.capacity(), CouplingConvergenceHistory::kInitialReserve);
}

TEST(JointCoupling, StateIdsIncrease) {
    const uint64_t a = qaro::backend::next_joint_state_id();
    const uint64_t b = qaro::backend::next_joint_state_id();
    // Neighbouring ids hold only while nothing else draws one between the two calls.
    EXPECT_EQ(b, a + 1);
}
