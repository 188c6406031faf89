#pragma once
// Surface energy balance of one element with prescribed exchange coefficients:
// Rabs - eps_s sigma T^4 - h (T - Ta) - c (es(T) - ea) - G = 0, solved by Newton
// steps of at most 20 K inside [200, 350] K.
#include <cmath>

#include "core/physiology/leaf_model.hpp"

namespace qaro::physiology {

struct SurfaceEnergyInputs {
    float absorbed_radiation = 0.0f;  // shortwave + longwave totals, W m-2
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float sensible_derivative = 0.0f;  // W m-2 K-1
    float latent_coefficient = 0.0f;   // W m-2 Pa-1
    float ground_heat = 0.0f;          // W m-2
    float air_temperature = 0.0f;      // K
    float vapor_pressure = 0.0f;       // Pa
};

struct SurfaceEnergyState {
    float temperature = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float emitted_longwave = 0.0f;
    bool converged = false;
};

QARO_HD float surface_energy_residual(float t, const SurfaceEnergyInputs& in) {
    return in.absorbed_radiation - grey_body_emission(in.emissivity * in.sidedness, t) -
           in.sensible_derivative * (t - in.air_temperature) -
           in.latent_coefficient * (saturation_vapor_pressure(t) - in.vapor_pressure) - in.ground_heat;
}

QARO_HD float surface_newton_step(float t, const SurfaceEnergyInputs& in) {
    const float f = surface_energy_residual(t, in);
    const float es = saturation_vapor_pressure(t);
    const float df = -4.0f * in.sidedness * in.emissivity * kStefanBoltzmann * (t * t * t) - in.sensible_derivative -
                     saturation_vapor_pressure_slope(t, es) * in.latent_coefficient;
    float next = t;
    if (std::fabs(df) > kDenominatorGuard) next = t - clampf(f / df, -20.0f, 20.0f);
    return clampf(next, kMinLeafTemperature, kMaxLeafTemperature);
}

// Solving mode iterates from t0; diagnostic mode (or no iteration allowed)
// evaluates the fluxes at t0 and reports no convergence.
QARO_HD SurfaceEnergyState solve_surface_energy_balance(float t0, const SurfaceEnergyInputs& in, bool solve,
                                                        int newton_max_iterations, float newton_tolerance) {
    SurfaceEnergyState out;
    float t = t0;
    if (solve) {
        for (int k = 0; k < newton_max_iterations; ++k) {
            const float next = surface_newton_step(t, in);
            const bool done = newton_tolerance > std::fabs(next - t);
            t = next;
            if (done) {
                out.converged = true;
                break;
            }
        }
    }
    // A non-finite balance (non-finite inputs) is clamped into range by the
    // Newton step and can stop moving there; that is no solution.
    out.converged = out.converged && std::fabs(surface_energy_residual(t, in)) <= 3.4028235e38f;
    const float emitted = grey_body_emission(in.emissivity * in.sidedness, t);
    out.temperature = t;
    out.net_radiation = in.absorbed_radiation - emitted;
    out.sensible_heat = in.sensible_derivative * (t - in.air_temperature);
    out.latent_heat = in.latent_coefficient * (saturation_vapor_pressure(t) - in.vapor_pressure);
    out.emitted_longwave = emitted;
    return out;
}

}  // namespace qaro::physiology
