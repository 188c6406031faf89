// The leaf energy balance of one Turbid leaf-area sample: per leaf class the
// Newton temperature solve on its absorbed longwave and shortwave, the damped
// update of both classes, their fluxes and p-weighted mixtures, and the
// sample's term of its owner's longwave source. Shared by C++ and the GLSL
// shaders; needs core/shared/leaf_formulas.h and
// core/shared/surface_energy_formulas.h first.
#ifndef QARO_TURBID_LEAF_ENERGY_FORMULAS_H
#define QARO_TURBID_LEAF_ENERGY_FORMULAS_H

// The owner's leaf coefficients.
struct TurbidLeafEnergyOwner {
    float emissivity QARO_INIT(0.0f);
    float sidedness QARO_INIT(0.0f);
    float sensible_derivative QARO_INIT(0.0f);  // W m-2 K-1
    float latent_coefficient QARO_INIT(0.0f);   // W m-2 Pa-1
    float ground_heat QARO_INIT(0.0f);          // W m-2
};

// Microclimate, Newton limits and damping of the request.
struct TurbidLeafEnergyClimate {
    float air_temperature QARO_INIT(0.0f);  // K
    float vapor_pressure QARO_INIT(0.0f);   // Pa
    int newton_max_iterations QARO_INIT(0);
    float newton_tolerance QARO_INIT(0.0f);  // K
    float damping QARO_INIT(1.0f);
};

QARO_HD SurfaceEnergyInputs turbid_leaf_surface_inputs(TurbidLeafEnergyOwner owner, TurbidLeafEnergyClimate climate,
                                                       float absorbed_longwave, float shortwave) {
    SurfaceEnergyInputs s;
    s.absorbed_radiation = absorbed_longwave + shortwave;
    s.emissivity = owner.emissivity;
    s.sidedness = owner.sidedness;
    s.sensible_derivative = owner.sensible_derivative;
    s.latent_coefficient = owner.latent_coefficient;
    s.ground_heat = owner.ground_heat;
    s.air_temperature = climate.air_temperature;
    s.vapor_pressure = climate.vapor_pressure;
    return s;
}

// Newton solve of one leaf class from `temperature`.
QARO_HD SurfaceEnergyState turbid_leaf_class_solve(TurbidLeafEnergyOwner owner, TurbidLeafEnergyClimate climate,
                                                   float temperature, float absorbed_longwave, float shortwave) {
    return solve_surface_energy_balance(temperature, turbid_leaf_surface_inputs(owner, climate, absorbed_longwave, shortwave),
                                        true, climate.newton_max_iterations, climate.newton_tolerance);
}

struct TurbidLeafUpdate {
    float sunlit QARO_INIT(0.0f);  // damped class temperatures, K
    float shaded QARO_INIT(0.0f);
    float change QARO_INIT(0.0f);  // the larger class step, K
    bool newton_converged QARO_INIT(false);
};

// One damped update of both classes, each solved from its current temperature
// (sunlit first).
QARO_HD TurbidLeafUpdate turbid_leaf_damped_update(TurbidLeafEnergyOwner owner, TurbidLeafEnergyClimate climate,
                                                   float sunlit, float shaded, float absorbed_longwave,
                                                   float sunlit_shortwave, float shaded_shortwave) {
    const SurfaceEnergyState lit = turbid_leaf_class_solve(owner, climate, sunlit, absorbed_longwave, sunlit_shortwave);
    const SurfaceEnergyState shade = turbid_leaf_class_solve(owner, climate, shaded, absorbed_longwave, shaded_shortwave);
    const float d = climate.damping;
    TurbidLeafUpdate result;
    result.sunlit = d * lit.temperature + (1.0f - d) * sunlit;
    result.shaded = d * shade.temperature + (1.0f - d) * shaded;
    const float a = qabs(result.sunlit - sunlit);
    const float b = qabs(result.shaded - shaded);
    result.change = a < b ? b : a;
    result.newton_converged = lit.converged && shade.converged;
    return result;
}

// Newton convergence of both classes from their current temperatures, which stay.
QARO_HD bool turbid_leaf_newton_converged(TurbidLeafEnergyOwner owner, TurbidLeafEnergyClimate climate, float sunlit,
                                          float shaded, float absorbed_longwave, float sunlit_shortwave,
                                          float shaded_shortwave) {
    const SurfaceEnergyState lit = turbid_leaf_class_solve(owner, climate, sunlit, absorbed_longwave, sunlit_shortwave);
    const SurfaceEnergyState shade = turbid_leaf_class_solve(owner, climate, shaded, absorbed_longwave, shaded_shortwave);
    return lit.converged && shade.converged;
}

struct TurbidLeafFluxes {
    float sensible_sunlit QARO_INIT(0.0f);
    float sensible_shaded QARO_INIT(0.0f);
    float latent_sunlit QARO_INIT(0.0f);
    float latent_shaded QARO_INIT(0.0f);
    float emitted_sunlit QARO_INIT(0.0f);
    float emitted_shaded QARO_INIT(0.0f);
    // Mixtures weighted by the sunlit probability.
    float net_radiation QARO_INIT(0.0f);
    float sensible QARO_INIT(0.0f);
    float latent QARO_INIT(0.0f);
    float emitted QARO_INIT(0.0f);
};

QARO_HD float turbid_sunlit_mix(float p, float sunlit, float shaded) { return p * sunlit + (1.0f - p) * shaded; }

// Both classes' fluxes at the given temperatures.
QARO_HD TurbidLeafFluxes turbid_leaf_fluxes(TurbidLeafEnergyOwner owner, TurbidLeafEnergyClimate climate, float p_sun,
                                            float sunlit, float shaded, float absorbed_longwave,
                                            float sunlit_shortwave, float shaded_shortwave) {
    const SurfaceEnergyState lit = solve_surface_energy_balance(
        sunlit, turbid_leaf_surface_inputs(owner, climate, absorbed_longwave, sunlit_shortwave), false, 0, 0.0f);
    const SurfaceEnergyState shade = solve_surface_energy_balance(
        shaded, turbid_leaf_surface_inputs(owner, climate, absorbed_longwave, shaded_shortwave), false, 0, 0.0f);
    TurbidLeafFluxes f;
    f.sensible_sunlit = lit.sensible_heat;
    f.sensible_shaded = shade.sensible_heat;
    f.latent_sunlit = lit.latent_heat;
    f.latent_shaded = shade.latent_heat;
    f.emitted_sunlit = lit.emitted_longwave;
    f.emitted_shaded = shade.emitted_longwave;
    f.net_radiation = turbid_sunlit_mix(p_sun, lit.net_radiation, shade.net_radiation);
    f.sensible = turbid_sunlit_mix(p_sun, lit.sensible_heat, shade.sensible_heat);
    f.latent = turbid_sunlit_mix(p_sun, lit.latent_heat, shade.latent_heat);
    f.emitted = turbid_sunlit_mix(p_sun, lit.emitted_longwave, shade.emitted_longwave);
    return f;
}

// One sample's term of its owner's longwave source: w eps sigma (p Ts^4 + (1 - p) Tsh^4);
// the owner radiates the sum over its samples / the sum of w, / pi.
QARO_WIDE_TEMPLATE
QARO_HD QARO_WIDE turbid_sample_emission(float weight, float emissivity, float p_sun, float sunlit, float shaded) {
    const QARO_WIDE w = QARO_WIDE(weight);
    const QARO_WIDE p = QARO_WIDE(p_sun);
    const QARO_WIDE ts = QARO_WIDE(sunlit);
    const QARO_WIDE th = QARO_WIDE(shaded);
    return w * QARO_WIDE(emissivity) * QARO_WIDE(5.670374419e-8) *
           (p * ts * ts * ts * ts + (QARO_WIDE(1.0) - p) * th * th * th * th);
}

#endif  // QARO_TURBID_LEAF_ENERGY_FORMULAS_H
