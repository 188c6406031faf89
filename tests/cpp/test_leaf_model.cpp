// The leaf model and the surface energy balance: analytic limits and the
// bounds of the Newton temperature steps.
#include <gtest/gtest.h>

#include <cmath>

#include "core/physiology/leaf_model.hpp"
#include "core/physiology/surface_energy_balance.hpp"

using namespace qaro::physiology;

namespace {

// The values go in by position, so reordering the LeafParameters fields would shift them without
// an error. The test at 25 C pins the first three as vcmax 60, jmax 120 and rd 1.
LeafParameters typical_leaf() { return {60.0f, 120.0f, 1.0f, 9.0f, 0.01f, 0.5f}; }

// Only the absorbed radiation varies. The emissivity 0.97 and sidedness 2 are written out again in
// the fixed-temperature test's expected net radiation, so change them together.
LeafEnergyInputs typical_energy(float absorbed) {
    LeafEnergyInputs e;
    e.absorbed_radiation = absorbed;
    e.air_temperature = 298.0f;
    e.vapor_pressure = 1500.0f;
    e.emissivity = 0.97f;
    e.sidedness = 2.0f;
    e.leaf_width = 0.05f;
    e.stomata_sides = 1.0f;
    e.pressure = 101.325f;
    e.wind = 1.0f;
    return e;
}

LeafElementInputs typical_element(float apar, float temperature, float absorbed) {
    LeafElementInputs in;
    in.apar = apar;
    in.temperature = temperature;
    in.co2 = 400.0f;
    in.relative_humidity = 0.6f;
    in.leaf = typical_leaf();
    in.energy = typical_energy(absorbed);
    return in;
}

}  // namespace

TEST(LeafModel, RatesEqualTheirReferenceValuesAt25C) {
    const LeafRates r = leaf_rates_at(298.15f, typical_leaf());
    EXPECT_NEAR(r.vcmax, 60.0f, 1e-3f);
    EXPECT_NEAR(r.jmax, 120.0f, 1e-3f);
    EXPECT_NEAR(r.rd, 1.0f, 1e-5f);
    EXPECT_NEAR(r.gamma_star, 42.7f, 1e-4f);
    // Michaelis constant with oxygen competing, Kc (1 + O / Ko), about 708.9.
    EXPECT_NEAR(r.km, 404.9f * (1.0f + 209.0f / 278.4f), 1e-2f);
}

TEST(LeafModel, DarknessGivesRespirationAndMinimumConductance) {
    const LeafParameters leaf = typical_leaf();
    for (float t : {283.15f, 298.15f, 310.0f}) {
        const LeafPhotosynthesis p = leaf_photosynthesis(t, 0.0f, leaf, 400.0f, 0.6f, 50, 0.01f);
        // Respiration varies with temperature, so the expected value is taken at t and not from
        // the 25 C parameter.
        const LeafRates r = leaf_rates_at(t, leaf);
        EXPECT_FLOAT_EQ(p.an, -r.rd);
        EXPECT_FLOAT_EQ(p.gs, leaf.ball_berry_intercept);
        EXPECT_FLOAT_EQ(p.ci, 400.0f);  // no assimilation: ci rises to Ca
        EXPECT_FLOAT_EQ(p.phi_f, leaf.quantum_yield / 0.03f * 0.01f);
    }
}

TEST(LeafModel, LightSaturatedLeafAssimilatesAndCiStaysBetweenFloorAndCa) {
    const LeafPhotosynthesis p = leaf_photosynthesis(298.15f, 1500.0f, typical_leaf(), 400.0f, 0.7f, 200, 1e-3f);
    EXPECT_TRUE(p.converged);
    EXPECT_GT(p.an, 5.0f);
    // The upper bound is vcmax: the factor (ci - gamma_star) / (ci + km) stays below 1, so the
    // carboxylation rate cannot reach it.
    EXPECT_LT(p.an, 60.0f);
    EXPECT_GT(p.gs, 0.01f);
    EXPECT_GE(p.ci, 10.0f);
    EXPECT_LE(p.ci, 400.0f);
}

// A single iteration evaluates the rates at the starting ci, 0.7 * 400 = 280, so the result has a
// closed form. By hand j is about 99.1, wc 14.4 and wj 16.1; the smaller, less rd 1, gives an near
// 13.4.
TEST(LeafModel, OneCiIterationStartsAtSeventyPercentOfCa) {
    const LeafParameters leaf = typical_leaf();
    const LeafPhotosynthesis p = leaf_photosynthesis(298.15f, 800.0f, leaf, 400.0f, 0.7f, 1, 1e-3f);
    const LeafRates r = leaf_rates_at(298.15f, leaf);
    const float j = electron_transport(800.0f, r.jmax);
    const float ci = 280.0f;
    const float wc = r.vcmax * (ci - r.gamma_star) / (ci + r.km + 1e-12f);
    const float wj = (j / 4.0f) * (ci - r.gamma_star) / (ci + 2.0f * r.gamma_star + 1e-12f);
    EXPECT_FLOAT_EQ(p.an, std::fmin(wc, wj) - r.rd);
    EXPECT_FALSE(p.converged);
}

TEST(LeafModel, ZeroQuantumYieldGivesNoFluorescence) {
    LeafParameters leaf = typical_leaf();
    leaf.quantum_yield = 0.0f;
    EXPECT_EQ(leaf_photosynthesis(298.15f, 1000.0f, leaf, 400.0f, 0.7f, 50, 1e-3f).phi_f, 0.0f);
}

TEST(LeafModel, ElectronTransportIsTheSmallerRootOfTheLightResponse) {
    for (float apar : {0.0f, 100.0f, 2000.0f}) {
        const float jmax = 120.0f, i = 0.3f * apar, j = electron_transport(apar, jmax);
        // For apar 100, i is 30 and the roots are about 27.5 and 186.7. Both satisfy this
        // equation; only the bound below, min(30, 120), rules out the larger one.
        EXPECT_NEAR(0.7f * j * j - (i + jmax) * j + i * jmax, 0.0f, 1e-2f);
        EXPECT_LE(j, std::fmin(i, jmax) + 1e-3f);
    }
}

TEST(LeafModel, NewtonStepsStayInsideTheirLimits) {
    for (float absorbed : {0.0f, 300.0f, 2000.0f, 1e5f}) {
        const LeafEnergyInputs e = typical_energy(absorbed);
        for (float t : {150.0f, 200.0f, 280.0f, 300.0f, 345.0f, 400.0f}) {
            const float next = leaf_newton_step(t, 0.2f, e);
            EXPECT_GE(next, 200.0f);
            EXPECT_LE(next, 350.0f);
            const float clamped = clampf(t, 200.0f, 350.0f);
            // A step moves at most 10, plus whatever brings an outside start back into 200 to 350:
            // from 300 that allows 10, from 400 it allows 50 + 10. The inner clamp changes none of
            // the temperatures tried here.
            EXPECT_LE(std::fabs(next - clampf(t, 150.0f, 450.0f)), std::fabs(t - clamped) + 10.0f + 1e-3f);
        }
    }
}

TEST(LeafModel, SolvedLeafTemperatureBalancesTheEnergyTerms) {
    const LeafElementSolution s = solve_leaf_element(typical_element(1200.0f, 298.0f, 900.0f), true, true, 100, 1e-4f);
    EXPECT_TRUE(s.converged);
    EXPECT_GT(s.temperature, 290.0f);
    EXPECT_LT(s.temperature, 320.0f);
    const float residual = s.energy.net_radiation - s.energy.sensible_heat - s.energy.latent_heat;
    EXPECT_LT(std::fabs(residual), 0.5f);
}

TEST(LeafModel, FixedTemperatureModeKeepsTheInputTemperature) {
    // The second flag switches the temperature solve off. The leaf is then held 7 K above the air,
    // need not be in balance, and converged reports the photosynthesis loop alone.
    const LeafElementSolution s = solve_leaf_element(typical_element(500.0f, 305.0f, 400.0f), true, false, 100, 1e-3f);
    EXPECT_EQ(s.temperature, 305.0f);
    EXPECT_EQ(s.converged, s.photosynthesis.converged);
    EXPECT_FLOAT_EQ(s.energy.net_radiation, 400.0f - 0.97f * 2.0f * kStefanBoltzmann * std::pow(305.0f, 4.0f));
}

TEST(SurfaceEnergyBalance, NewtonStepIsBoundedAndConvergesToTheBalance) {
    SurfaceEnergyInputs in;
    in.absorbed_radiation = 700.0f;
    in.emissivity = 0.95f;
    in.sidedness = 1.0f;
    in.sensible_derivative = 15.0f;
    in.latent_coefficient = 0.01f;
    in.ground_heat = 20.0f;
    in.air_temperature = 295.0f;
    in.vapor_pressure = 1200.0f;
    for (float t : {100.0f, 250.0f, 295.0f, 349.0f, 500.0f}) {
        const float next = surface_newton_step(t, in);
        EXPECT_GE(next, 200.0f);
        EXPECT_LE(next, 350.0f);
        // Together the three checks fix the far starts: 100 is first raised to 180, and a full
        // step of 20 just reaches 200; 500 is lowered to 370 and ends at 350.
        EXPECT_LE(std::fabs(next - clampf(t, 180.0f, 370.0f)), 20.0f + 1e-3f);
    }
    const SurfaceEnergyState s = solve_surface_energy_balance(280.0f, in, true, 50, 1e-4f);
    EXPECT_TRUE(s.converged);
    EXPECT_LT(std::fabs(surface_energy_residual(s.temperature, in)), 1e-2f);
    // The stored fluxes must belong to the final temperature; values kept from an earlier step
    // would not add up to this residual.
    EXPECT_FLOAT_EQ(s.net_radiation - s.sensible_heat - s.latent_heat - in.ground_heat,
                    surface_energy_residual(s.temperature, in));
}

TEST(SurfaceEnergyBalance, DiagnosticModeHoldsTheTemperature) {
    SurfaceEnergyInputs in;
    in.absorbed_radiation = 500.0f;
    in.emissivity = 1.0f;
    in.sidedness = 2.0f;
    in.air_temperature = 290.0f;
    const SurfaceEnergyState s = solve_surface_energy_balance(300.0f, in, false, 10, 1e-3f);
    EXPECT_EQ(s.temperature, 300.0f);
    // No solve ran, so convergence is not claimed although the temperature is final.
    EXPECT_FALSE(s.converged);
    EXPECT_FLOAT_EQ(s.emitted_longwave, 2.0f * kStefanBoltzmann * 300.0f * 300.0f * 300.0f * 300.0f);
}
