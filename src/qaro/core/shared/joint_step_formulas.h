// One branch (sunlit or shaded class) of one joint element in one coupling
// iteration: with its absorbed longwave held fixed, solve the surface
// temperature from the energy balance (Farquhar elements together with net
// assimilation and stomatal conductance), damp the step and report the fluxes
// and the three convergence measures. Single precision throughout. Shared by
// C++ and the GLSL shaders; needs core/shared/leaf_formulas.h and
// core/shared/surface_energy_formulas.h first.
#ifndef QARO_JOINT_STEP_FORMULAS_H
#define QARO_JOINT_STEP_FORMULAS_H

// Fixed iteration budget and step tolerance (K, and ci in umol mol-1) of every
// Newton and ci loop of the step.
QARO_CONST int kJointStepIterations = 20;
QARO_CONST float kJointStepTolerance = 0.01f;

struct JointBranchResult {
    float temperature QARO_INIT(0.0f);  // damped new branch temperature, K
    float an QARO_INIT(0.0f);
    float gs QARO_INIT(0.0f);
    float net_radiation QARO_INIT(0.0f);
    float sensible_heat QARO_INIT(0.0f);
    float latent_heat QARO_INIT(0.0f);
    float temperature_change QARO_INIT(0.0f);
    float energy_residual QARO_INIT(0.0f);
    float physiology_change QARO_INIT(0.0f);
    bool converged QARO_INIT(false);
};

// The element's inputs of one step, gathered from the request and state.
struct JointBranchInputs {
    bool farquhar QARO_INIT(false);
    float temperature QARO_INIT(0.0f);         // T_in, K
    float absorbed_shortwave QARO_INIT(0.0f);  // W m-2
    float absorbed_longwave QARO_INIT(0.0f);   // W m-2
    float apar QARO_INIT(0.0f);                // umol m-2 s-1
    float emissivity QARO_INIT(0.0f);
    float sidedness QARO_INIT(0.0f);
    float sensible_derivative QARO_INIT(0.0f);
    float latent_coefficient QARO_INIT(0.0f);
    float ground_heat QARO_INIT(0.0f);
    float leaf_width QARO_INIT(0.0f);
    float stomata_sides QARO_INIT(0.0f);
    LeafParameters leaf;
    float air_temperature QARO_INIT(0.0f);
    float vapor_pressure QARO_INIT(0.0f);
    float co2 QARO_INIT(0.0f);
    float relative_humidity QARO_INIT(0.0f);
    float pressure QARO_INIT(0.0f);  // kPa
    float wind QARO_INIT(0.0f);
    float damping QARO_INIT(1.0f);
};

QARO_HD float joint_relative_change(float x, float previous) {
    return qabs(x - previous) / qmax(qabs(previous), qmax(qabs(x), 1e-6f));
}

QARO_HD SurfaceEnergyInputs joint_surface_inputs(JointBranchInputs inputs) {
    SurfaceEnergyInputs s;
    s.absorbed_radiation = inputs.absorbed_shortwave + inputs.absorbed_longwave;
    s.emissivity = inputs.emissivity;
    s.sidedness = inputs.sidedness;
    s.sensible_derivative = inputs.sensible_derivative;
    s.latent_coefficient = inputs.latent_coefficient;
    s.ground_heat = inputs.ground_heat;
    s.air_temperature = inputs.air_temperature;
    s.vapor_pressure = inputs.vapor_pressure;
    return s;
}

QARO_HD LeafElementInputs joint_leaf_inputs(JointBranchInputs inputs) {
    LeafElementInputs leaf;
    leaf.apar = inputs.apar;
    leaf.temperature = inputs.temperature;
    leaf.co2 = inputs.co2;
    leaf.relative_humidity = inputs.relative_humidity;
    leaf.leaf = inputs.leaf;
    leaf.energy.absorbed_radiation = inputs.absorbed_shortwave + inputs.absorbed_longwave;
    leaf.energy.air_temperature = inputs.air_temperature;
    leaf.energy.vapor_pressure = inputs.vapor_pressure;
    leaf.energy.emissivity = inputs.emissivity;
    leaf.energy.sidedness = inputs.sidedness;
    leaf.energy.leaf_width = inputs.leaf_width;
    leaf.energy.stomata_sides = inputs.stomata_sides;
    leaf.energy.pressure = inputs.pressure;
    leaf.energy.wind = inputs.wind;
    return leaf;
}

// The branch memory (the previous iteration's an and gs, 0 at a solve's start)
// comes in; a Farquhar branch's result an and gs are its memory afterwards.
// Never fails. A non-finite residual (from non-finite inputs) never converges.
QARO_HD JointBranchResult joint_branch_step(JointBranchInputs inputs, float previous_an, float previous_gs) {
    JointBranchResult result;
    result.an = 0.0f;
    result.gs = 0.0f;
    result.physiology_change = 0.0f;
    float solved = inputs.temperature;
    if (inputs.farquhar) {
        const LeafElementInputs leaf = joint_leaf_inputs(inputs);
        const LeafElementSolution s = solve_leaf_element(leaf, true, true, kJointStepIterations, kJointStepTolerance);
        solved = s.temperature;
        // Net assimilation is reported non-negative; conductance already uses it so.
        result.an = qmax(s.photosynthesis.an, 0.0f);
        result.gs = s.photosynthesis.gs;
        result.net_radiation = s.energy.net_radiation;
        result.sensible_heat = s.energy.sensible_heat;
        result.latent_heat = s.energy.latent_heat;
        result.converged = s.converged;
        const float change = joint_relative_change(result.gs, previous_gs);
        const float an_change = joint_relative_change(result.an, previous_an);
        result.physiology_change = change > an_change ? change : an_change;
    } else {
        const SurfaceEnergyInputs surface = joint_surface_inputs(inputs);
        const SurfaceEnergyState s =
            solve_surface_energy_balance(inputs.temperature, surface, true, kJointStepIterations, kJointStepTolerance);
        solved = s.temperature;
        result.net_radiation = s.net_radiation;
        result.sensible_heat = s.sensible_heat;
        result.latent_heat = s.latent_heat;
        result.converged = s.converged;
    }
    const float residual_without_ground = result.net_radiation - result.sensible_heat - result.latent_heat;
    result.temperature = inputs.temperature + (solved - inputs.temperature) * inputs.damping;
    result.temperature_change = qabs(result.temperature - inputs.temperature);
    result.energy_residual = qabs(residual_without_ground - inputs.ground_heat);
    // The Newton loops clamp a non-finite step into [200, 350] K and can then stop
    // moving; that is no solution.
    const bool finite = qabs(result.energy_residual) <= 3.4028235e38 && qabs(result.physiology_change) <= 3.4028235e38;
    result.converged = result.converged && finite;
    return result;
}

#endif  // QARO_JOINT_STEP_FORMULAS_H
