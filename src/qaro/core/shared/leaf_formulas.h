// The leaf model shared by every backend: C3 photosynthesis (Farquhar, von
// Caemmerer and Berry) with Arrhenius temperature responses and high-temperature
// deactivation (Bernacchi), Ball-Berry stomatal conductance, a fluorescence
// yield, and the leaf energy balance with its Newton temperature step.
// Single precision, written once for C++ (inside qaro::physiology, after
// core/shared/shared_language.h) and for the GLSL shaders.
#ifndef QARO_LEAF_FORMULAS_H
#define QARO_LEAF_FORMULAS_H

QARO_CONST float kStefanBoltzmann = 5.6703744e-8f;
QARO_CONST float kAirDensity = 1.225f;        // kg m-3
QARO_CONST float kAirHeatCapacity = 1005.0f;  // J kg-1 K-1
QARO_CONST float kPsychrometric = 66.0f;      // Pa K-1
QARO_CONST float kDenominatorGuard = 1e-12f;
QARO_CONST float kMinLeafTemperature = 200.0f;
QARO_CONST float kMaxLeafTemperature = 350.0f;

struct LeafParameters {
    float vcmax25 QARO_INIT(0.0f);
    float jmax25 QARO_INIT(0.0f);
    float rd25 QARO_INIT(0.0f);
    float ball_berry_slope QARO_INIT(0.0f);
    float ball_berry_intercept QARO_INIT(0.0f);
    float quantum_yield QARO_INIT(0.0f);
};

// Rates and Michaelis-Menten constants at one leaf temperature.
struct LeafRates {
    float vcmax QARO_INIT(0.0f);
    float jmax QARO_INIT(0.0f);
    float rd QARO_INIT(0.0f);
    float km QARO_INIT(0.0f);          // Kc (1 + O / Ko)
    float gamma_star QARO_INIT(0.0f);  // CO2 compensation point
};

// Result of the intercellular CO2 iteration.
struct CiSolution {
    float an QARO_INIT(0.0f);
    float gs QARO_INIT(0.0f);
    float ci QARO_INIT(0.0f);
    bool converged QARO_INIT(false);
};

// Photosynthesis of one leaf at a fixed temperature.
struct LeafPhotosynthesis {
    float an QARO_INIT(0.0f);
    float gs QARO_INIT(0.0f);
    float ci QARO_INIT(0.0f);
    float phi_f QARO_INIT(0.0f);
    bool converged QARO_INIT(false);
};

// Microclimate and leaf properties of the energy balance.
struct LeafEnergyInputs {
    float absorbed_radiation QARO_INIT(0.0f);  // shortwave + longwave, W m-2
    float air_temperature QARO_INIT(0.0f);     // K
    float vapor_pressure QARO_INIT(0.0f);      // Pa
    float emissivity QARO_INIT(0.0f);
    float sidedness QARO_INIT(0.0f);
    float leaf_width QARO_INIT(0.0f);  // m
    float stomata_sides QARO_INIT(0.0f);
    float pressure QARO_INIT(0.0f);  // kPa
    float wind QARO_INIT(0.0f);      // m s-1
};

struct LeafEnergyTerms {
    float net_radiation QARO_INIT(0.0f);
    float sensible_heat QARO_INIT(0.0f);
    float latent_heat QARO_INIT(0.0f);
};

QARO_HD float clampf(float v, float lo, float hi) { return qmin(qmax(v, lo), hi); }

// Grey-body emission of `emitting_sides` x emissivity at temperature T.
QARO_HD float grey_body_emission(float emissivity_sides, float t) {
    return emissivity_sides * kStefanBoltzmann * (t * t * t * t);
}

// Tetens saturation vapour pressure (Pa) and its temperature derivative.
QARO_HD float saturation_vapor_pressure(float t) {
    const float tc = t - 273.15f;
    return 610.78f * qexp(17.27f * tc / (tc + 237.3f));
}

QARO_HD float saturation_vapor_pressure_slope(float t, float es) {
    const float denom = t - 273.15f + 237.3f;
    return 17.27f * es * 237.3f / (denom * denom);
}

// Arrhenius factor exp(Ea (T - T25) / (R T25 T)).
QARO_HD float arrhenius(float activation_energy, float t) {
    const float d = t - 298.15f;
    const float q = 2478.819f * t;
    return qexp(activation_energy * d / q);
}

// High-temperature deactivation, normalised to 1 at 25 degC.
QARO_HD float deactivation(float t) { return 1.2068106f / (1.0f + qexp((490.0f * t - 150000.0f) / (8.314f * t))); }

QARO_HD LeafRates leaf_rates_at(float t, LeafParameters p) {
    LeafRates r;
    const float deact = deactivation(t);
    r.vcmax = p.vcmax25 * arrhenius(65330.0f, t) * deact;
    r.jmax = p.jmax25 * arrhenius(43540.0f, t) * deact;
    r.rd = p.rd25 * arrhenius(46390.0f, t);
    const float kc = 404.9f * arrhenius(79430.0f, t);
    const float ko = 278.4f * arrhenius(36380.0f, t);
    r.gamma_star = 42.7f * arrhenius(37830.0f, t);
    r.km = kc * (1.0f + 209.0f / ko);
    return r;
}

// Smaller root of 0.7 J^2 - (I + Jmax) J + I Jmax = 0 with I = 0.3 APAR.
QARO_HD float electron_transport(float apar, float jmax) {
    const float i = 0.3f * apar;
    const float s = i + jmax;
    return (s - qsqrt(qmax(s * s - 2.8f * i * jmax, 0.0f))) / 1.4f;
}

// Where the ci iteration starts.
QARO_HD float initial_intercellular_co2(float ca) { return 0.7f * ca; }

// Fixed-point iteration of ci between the Rubisco and electron-transport limits
// and Ball-Berry conductance, from `ci`. Each step depends on ci alone, so a
// budget run in parts, each part resumed from the ci the last one returned,
// gives the result of one run. On the host the budget is counted in the
// caller's type, so an unsigned budget of 2^31 or more runs in full.
QARO_COUNT_TEMPLATE
QARO_HD CiSolution iterate_intercellular_co2(LeafRates rates, float j, float ca, float humidity, float slope,
                                             float intercept, float ci, QARO_COUNT max_iterations, float tolerance) {
    CiSolution result;
    result.an = 0.0f;
    result.gs = 0.0f;
    result.converged = false;
    for (QARO_COUNT it = QARO_COUNT(0); it < max_iterations; ++it) {
        const float wc = rates.vcmax * (ci - rates.gamma_star) / (ci + rates.km + kDenominatorGuard);
        const float wj = (j / 4.0f) * (ci - rates.gamma_star) / (ci + 2.0f * rates.gamma_star + kDenominatorGuard);
        const float an = qmin(wc, wj) - rates.rd;
        const float a_pos = qmax(an, 0.0f);
        const float gs = qmax(intercept, intercept + slope * a_pos * humidity / (ca + kDenominatorGuard));
        const float ci_next = qmin(ca, qmax(ca - 1.6f * a_pos / (gs + kDenominatorGuard), 10.0f));
        result.an = an;
        result.gs = gs;
        // The clamps above turn a NaN assimilation into a settled ci; that is no solution.
        const bool done = tolerance > qabs(ci_next - ci) && qabs(an) <= 3.4028235e38;
        ci = ci_next;
        if (done) {
            result.converged = true;
            break;
        }
    }
    result.ci = ci;
    return result;
}

// The iteration from its start, 0.7 Ca.
QARO_COUNT_TEMPLATE
QARO_HD CiSolution solve_intercellular_co2(LeafRates rates, float j, float ca, float humidity, float slope,
                                           float intercept, QARO_COUNT max_iterations, float tolerance) {
    return iterate_intercellular_co2(rates, j, ca, humidity, slope, intercept, initial_intercellular_co2(ca),
                                     max_iterations, tolerance);
}

// Chlorophyll fluorescence yield from the photochemical and excess-light terms.
QARO_HD float fluorescence_yield(float an, float apar, float jmax25, float quantum_yield) {
    if (quantum_yield <= 0.0f) return 0.0f;
    const float v = 0.425f * apar;
    float phi = 0.01f;
    if (!(v < 1e-6f)) {
        const float jsat = jmax25 / 0.8f;
        const float p = qmin(4.0f * qmax(an, 0.0f) / v, 0.8f);
        const float e = qmax(v - jsat, 0.0f);
        phi = 0.05f / (1.0f + 4.0f * p / 0.8f + 2.0f * e / (jsat + e + kDenominatorGuard));
    }
    return quantum_yield / 0.03f * phi;
}

// Photosynthesis with the ci iteration resumed from `ci` for at most
// `max_iterations` further steps.
QARO_COUNT_TEMPLATE
QARO_HD LeafPhotosynthesis leaf_photosynthesis_from(float t, float apar, LeafParameters p, float ca, float humidity,
                                                    float ci, QARO_COUNT max_iterations, float tolerance) {
    const LeafRates rates = leaf_rates_at(t, p);
    const float j = electron_transport(apar, rates.jmax);
    const CiSolution c = iterate_intercellular_co2(rates, j, ca, humidity, p.ball_berry_slope, p.ball_berry_intercept,
                                                   ci, max_iterations, tolerance);
    LeafPhotosynthesis result;
    result.an = c.an;
    result.gs = c.gs;
    result.ci = c.ci;
    result.converged = c.converged;
    result.phi_f = fluorescence_yield(c.an, apar, p.jmax25, p.quantum_yield);
    return result;
}

QARO_COUNT_TEMPLATE
QARO_HD LeafPhotosynthesis leaf_photosynthesis(float t, float apar, LeafParameters p, float ca, float humidity,
                                               QARO_COUNT max_iterations, float tolerance) {
    return leaf_photosynthesis_from(t, apar, p, ca, humidity, initial_intercellular_co2(ca), max_iterations,
                                    tolerance);
}

// Boundary-layer resistance (s m-1) from leaf width and wind, with a 0.1 m s-1 wind floor.
QARO_HD float boundary_layer_resistance(LeafEnergyInputs e) {
    return 200.0f * qsqrt(e.leaf_width / qmax(e.wind, 0.1f));
}

// Stomatal resistance (s m-1): molar density of air over the conductance.
QARO_HD float stomatal_resistance(float t, float gs, LeafEnergyInputs e) {
    return (1000.0f * e.pressure / (8.314f * t)) / qmax(gs, kDenominatorGuard);
}

QARO_HD LeafEnergyTerms leaf_energy_terms(float t, float gs, LeafEnergyInputs e) {
    const float rb = boundary_layer_resistance(e);
    const float rs = stomatal_resistance(t, gs, e);
    const float es = saturation_vapor_pressure(t);
    LeafEnergyTerms result;
    result.net_radiation = e.absorbed_radiation - grey_body_emission(e.emissivity * e.sidedness, t);
    result.sensible_heat = e.sidedness * kAirDensity * kAirHeatCapacity * (t - e.air_temperature) / rb;
    result.latent_heat = e.stomata_sides * (kAirDensity * kAirHeatCapacity / kPsychrometric) * (es - e.vapor_pressure) /
                      (rs + rb);
    return result;
}

// Newton step on Rn - H - LE at fixed conductance; at most 10 K, kept in [200, 350] K.
QARO_HD float leaf_newton_step(float t, float gs, LeafEnergyInputs e) {
    const LeafEnergyTerms terms = leaf_energy_terms(t, gs, e);
    const float f = terms.net_radiation - terms.sensible_heat - terms.latent_heat;
    const float rb = boundary_layer_resistance(e);
    const float rs = stomatal_resistance(t, gs, e);
    const float es = saturation_vapor_pressure(t);
    const float df = -4.0f * e.sidedness * e.emissivity * kStefanBoltzmann * (t * t * t) -
                     e.sidedness * kAirDensity * kAirHeatCapacity / rb -
                     saturation_vapor_pressure_slope(t, es) * e.stomata_sides *
                         (kAirDensity * kAirHeatCapacity / kPsychrometric) / (rs + rb);
    float next = t;
    if (qabs(df) > kDenominatorGuard) next = t - clampf(f / df, -10.0f, 10.0f);
    return clampf(next, kMinLeafTemperature, kMaxLeafTemperature);
}

// One leaf element of a physiology request.
struct LeafElementInputs {
    float apar QARO_INIT(0.0f);         // summed over bands
    float temperature QARO_INIT(0.0f);  // K; the Newton start when the temperature is solved
    float co2 QARO_INIT(0.0f);
    float relative_humidity QARO_INIT(0.0f);
    LeafParameters leaf;
    LeafEnergyInputs energy;  // read only in energy-balance mode
};

struct LeafElementSolution {
    LeafPhotosynthesis photosynthesis;
    float temperature QARO_INIT(0.0f);
    LeafEnergyTerms energy;
    bool converged QARO_INIT(false);
};

// Photosynthesis at the given temperature, optionally with the energy terms, or
// with the leaf temperature solved by Newton steps (each after a fresh ci loop).
QARO_HD LeafElementSolution solve_leaf_element(LeafElementInputs inputs, bool energy_balance, bool solve_temperature,
                                               int max_iterations, float tolerance) {
    LeafElementSolution result;
    float t = inputs.temperature;
    bool temperature_converged = true;
    if (energy_balance && solve_temperature) {
        temperature_converged = false;
        int k = 0;
        while (true) {
            const LeafPhotosynthesis p =
                leaf_photosynthesis(t, inputs.apar, inputs.leaf, inputs.co2, inputs.relative_humidity, max_iterations, tolerance);
            const float next = leaf_newton_step(t, p.gs, inputs.energy);
            const bool done = tolerance > qabs(next - t);
            t = next;
            if (done) {
                temperature_converged = true;
                break;
            }
            ++k;
            if (k == max_iterations) break;
        }
    }
    result.photosynthesis =
        leaf_photosynthesis(t, inputs.apar, inputs.leaf, inputs.co2, inputs.relative_humidity, max_iterations, tolerance);
    result.temperature = t;
    result.converged = temperature_converged && result.photosynthesis.converged;
    result.energy.net_radiation = 0.0f;
    result.energy.sensible_heat = 0.0f;
    result.energy.latent_heat = 0.0f;
    if (energy_balance) result.energy = leaf_energy_terms(t, result.photosynthesis.gs, inputs.energy);
    return result;
}

#endif  // QARO_LEAF_FORMULAS_H
