#pragma once
// One branch (sunlit or shaded class) of one joint element in one coupling
// iteration: with its absorbed longwave held fixed, solve the surface
// temperature from the energy balance (Farquhar elements together with net
// assimilation and stomatal conductance), damp the step and report the fluxes
// and the three convergence measures. Single precision throughout.
#include <cmath>

#include "core/physiology/leaf_model.hpp"
#include "core/physiology/surface_energy_balance.hpp"

namespace qaro::physiology {

// Fixed iteration budget and step tolerance (K, and ci in umol mol-1) of every
// Newton and ci loop of the step.
constexpr int kJointStepIterations = 20;
constexpr float kJointStepTolerance = 0.01f;

struct JointBranchResult {
    float temperature = 0.0f;  // damped new branch temperature, K
    float an = 0.0f;
    float gs = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float temperature_change = 0.0f;
    float energy_residual = 0.0f;
    float physiology_change = 0.0f;
    bool converged = false;
};

// The element's inputs of one step, gathered from the request and state.
struct JointBranchInputs {
    bool farquhar = false;
    float temperature = 0.0f;         // T_in, K
    float absorbed_shortwave = 0.0f;  // W m-2
    float absorbed_longwave = 0.0f;   // W m-2
    float apar = 0.0f;                // umol m-2 s-1
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float sensible_derivative = 0.0f;
    float latent_coefficient = 0.0f;
    float ground_heat = 0.0f;
    float leaf_width = 0.0f;
    float stomata_sides = 0.0f;
    LeafParameters leaf;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float pressure = 0.0f;  // kPa
    float wind = 0.0f;
    float damping = 1.0f;
};

// The branch's previous net assimilation and conductance (0 at a solve's start).
struct JointBranchMemory {
    float* previous_an = nullptr;
    float* previous_gs = nullptr;
};

QARO_HD float joint_relative_change(float x, float previous) {
    return std::fabs(x - previous) / std::fmax(std::fabs(previous), std::fmax(std::fabs(x), 1e-6f));
}

QARO_HD SurfaceEnergyInputs joint_surface_inputs(const JointBranchInputs& in) {
    SurfaceEnergyInputs s;
    s.absorbed_radiation = in.absorbed_shortwave + in.absorbed_longwave;
    s.emissivity = in.emissivity;
    s.sidedness = in.sidedness;
    s.sensible_derivative = in.sensible_derivative;
    s.latent_coefficient = in.latent_coefficient;
    s.ground_heat = in.ground_heat;
    s.air_temperature = in.air_temperature;
    s.vapor_pressure = in.vapor_pressure;
    return s;
}

QARO_HD LeafElementInputs joint_leaf_inputs(const JointBranchInputs& in) {
    LeafElementInputs leaf;
    leaf.apar = in.apar;
    leaf.temperature = in.temperature;
    leaf.co2 = in.co2;
    leaf.relative_humidity = in.relative_humidity;
    leaf.leaf = in.leaf;
    leaf.energy.absorbed_radiation = in.absorbed_shortwave + in.absorbed_longwave;
    leaf.energy.air_temperature = in.air_temperature;
    leaf.energy.vapor_pressure = in.vapor_pressure;
    leaf.energy.emissivity = in.emissivity;
    leaf.energy.sidedness = in.sidedness;
    leaf.energy.leaf_width = in.leaf_width;
    leaf.energy.stomata_sides = in.stomata_sides;
    leaf.energy.pressure = in.pressure;
    leaf.energy.wind = in.wind;
    return leaf;
}

// Never throws. A non-finite residual (from non-finite inputs) never converges.
QARO_HD JointBranchResult joint_element_step(const JointBranchInputs& in, JointBranchMemory memory) {
    JointBranchResult out;
    float solved = in.temperature;
    float residual_without_ground = 0.0f;
    if (in.farquhar) {
        const LeafElementInputs leaf = joint_leaf_inputs(in);
        const LeafElementSolution s = solve_leaf_element(leaf, true, true, kJointStepIterations, kJointStepTolerance);
        solved = s.temperature;
        // Net assimilation is reported non-negative; conductance already uses it so.
        out.an = std::fmax(s.photosynthesis.an, 0.0f);
        out.gs = s.photosynthesis.gs;
        out.net_radiation = s.energy.net_radiation;
        out.sensible_heat = s.energy.sensible_heat;
        out.latent_heat = s.energy.latent_heat;
        out.converged = s.converged;
        const float change = joint_relative_change(out.gs, *memory.previous_gs);
        const float an_change = joint_relative_change(out.an, *memory.previous_an);
        out.physiology_change = change > an_change ? change : an_change;
        *memory.previous_an = out.an;
        *memory.previous_gs = out.gs;
    } else {
        const SurfaceEnergyInputs surface = joint_surface_inputs(in);
        const SurfaceEnergyState s =
            solve_surface_energy_balance(in.temperature, surface, true, kJointStepIterations, kJointStepTolerance);
        solved = s.temperature;
        out.net_radiation = s.net_radiation;
        out.sensible_heat = s.sensible_heat;
        out.latent_heat = s.latent_heat;
        out.converged = s.converged;
    }
    residual_without_ground = out.net_radiation - out.sensible_heat - out.latent_heat;
    out.temperature = in.temperature + (solved - in.temperature) * in.damping;
    out.temperature_change = std::fabs(out.temperature - in.temperature);
    out.energy_residual = std::fabs(residual_without_ground - in.ground_heat);
    // The Newton loops clamp a non-finite step into [200, 350] K and can then stop
    // moving; that is no solution.
    const bool finite = std::fabs(out.energy_residual) <= 3.4028235e38f &&
                        std::fabs(out.physiology_change) <= 3.4028235e38f;
    out.converged = out.converged && finite;
    return out;
}

}  // namespace qaro::physiology
