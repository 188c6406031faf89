// Surface energy balance of one element with prescribed exchange coefficients:
// Rabs - eps_s sigma T^4 - h (T - Ta) - c (es(T) - ea) - G = 0, solved by Newton
// steps of at most 20 K inside [200, 350] K. Shared by C++ and the GLSL shaders;
// needs core/shared/leaf_formulas.h first.
#ifndef QARO_SURFACE_ENERGY_FORMULAS_H
#define QARO_SURFACE_ENERGY_FORMULAS_H

struct SurfaceEnergyInputs {
    float absorbed_radiation QARO_INIT(0.0f);  // shortwave + longwave totals, W m-2
    float emissivity QARO_INIT(0.0f);
    float sidedness QARO_INIT(0.0f);
    float sensible_derivative QARO_INIT(0.0f);  // W m-2 K-1
    float latent_coefficient QARO_INIT(0.0f);   // W m-2 Pa-1
    float ground_heat QARO_INIT(0.0f);          // W m-2
    float air_temperature QARO_INIT(0.0f);      // K
    float vapor_pressure QARO_INIT(0.0f);       // Pa
};

struct SurfaceEnergyState {
    float temperature QARO_INIT(0.0f);
    float net_radiation QARO_INIT(0.0f);
    float sensible_heat QARO_INIT(0.0f);
    float latent_heat QARO_INIT(0.0f);
    float emitted_longwave QARO_INIT(0.0f);
    bool converged QARO_INIT(false);
};

QARO_HD float surface_energy_residual(float t, SurfaceEnergyInputs inputs) {
    return inputs.absorbed_radiation - grey_body_emission(inputs.emissivity * inputs.sidedness, t) -
           inputs.sensible_derivative * (t - inputs.air_temperature) -
           inputs.latent_coefficient * (saturation_vapor_pressure(t) - inputs.vapor_pressure) - inputs.ground_heat;
}

QARO_HD float surface_newton_step(float t, SurfaceEnergyInputs inputs) {
    const float f = surface_energy_residual(t, inputs);
    const float es = saturation_vapor_pressure(t);
    const float df = -4.0f * inputs.sidedness * inputs.emissivity * kStefanBoltzmann * (t * t * t) - inputs.sensible_derivative -
                     saturation_vapor_pressure_slope(t, es) * inputs.latent_coefficient;
    float next = t;
    if (qabs(df) > kDenominatorGuard) next = t - clampf(f / df, -20.0f, 20.0f);
    return clampf(next, kMinLeafTemperature, kMaxLeafTemperature);
}

// Solving mode iterates from t0; diagnostic mode (or no iteration allowed)
// evaluates the fluxes at t0 and reports no convergence.
QARO_HD SurfaceEnergyState solve_surface_energy_balance(float t0, SurfaceEnergyInputs inputs, bool solve,
                                                        int newton_max_iterations, float newton_tolerance) {
    SurfaceEnergyState result;
    result.converged = false;
    float t = t0;
    if (solve) {
        for (int k = 0; k < newton_max_iterations; ++k) {
            const float next = surface_newton_step(t, inputs);
            const bool done = newton_tolerance > qabs(next - t);
            t = next;
            if (done) {
                result.converged = true;
                break;
            }
        }
    }
    // A non-finite balance (non-finite inputs) is clamped into range by the
    // Newton step and can stop moving there; that is no solution.
    result.converged = result.converged && qabs(surface_energy_residual(t, inputs)) <= 3.4028235e38;
    const float emitted = grey_body_emission(inputs.emissivity * inputs.sidedness, t);
    result.temperature = t;
    result.net_radiation = inputs.absorbed_radiation - emitted;
    result.sensible_heat = inputs.sensible_derivative * (t - inputs.air_temperature);
    result.latent_heat = inputs.latent_coefficient * (saturation_vapor_pressure(t) - inputs.vapor_pressure);
    result.emitted_longwave = emitted;
    return result;
}

#endif  // QARO_SURFACE_ENERGY_FORMULAS_H
