#pragma once
// The leaf model shared by every backend: C3 photosynthesis (Farquhar, von
// Caemmerer and Berry) with Arrhenius temperature responses and high-temperature
// deactivation (Bernacchi), Ball-Berry stomatal conductance, a fluorescence
// yield, and the leaf energy balance with its Newton temperature step.
// Everything is single precision; device code calls the same functions.
#include <cmath>

#include "core/vec.hpp"

namespace qaro::physiology {

constexpr float kStefanBoltzmann = 5.6703744e-8f;
constexpr float kAirDensity = 1.225f;         // kg m-3
constexpr float kAirHeatCapacity = 1005.0f;   // J kg-1 K-1
constexpr float kPsychrometric = 66.0f;       // Pa K-1
constexpr float kDenominatorGuard = 1e-12f;
constexpr float kMinLeafTemperature = 200.0f;
constexpr float kMaxLeafTemperature = 350.0f;

struct LeafParameters {
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;
};

// Rates and Michaelis-Menten constants at one leaf temperature.
struct LeafRates {
    float vcmax = 0.0f;
    float jmax = 0.0f;
    float rd = 0.0f;
    float km = 0.0f;          // Kc (1 + O / Ko)
    float gamma_star = 0.0f;  // CO2 compensation point
};

// Result of the intercellular CO2 iteration.
struct CiSolution {
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    bool converged = false;
};

// Photosynthesis of one leaf at a fixed temperature.
struct LeafPhotosynthesis {
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    float phi_f = 0.0f;
    bool converged = false;
};

// Microclimate and leaf properties of the energy balance.
struct LeafEnergyInputs {
    float absorbed_radiation = 0.0f;  // shortwave + longwave, W m-2
    float air_temperature = 0.0f;     // K
    float vapor_pressure = 0.0f;      // Pa
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float leaf_width = 0.0f;  // m
    float stomata_sides = 0.0f;
    float pressure = 0.0f;  // kPa
    float wind = 0.0f;      // m s-1
};

struct LeafEnergyTerms {
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
};

QARO_HD float clampf(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

// Grey-body emission of `emitting_sides` x emissivity at temperature T.
QARO_HD float grey_body_emission(float emissivity_sides, float t) {
    return emissivity_sides * kStefanBoltzmann * (t * t * t * t);
}

// Tetens saturation vapour pressure (Pa) and its temperature derivative.
QARO_HD float saturation_vapor_pressure(float t) {
    const float tc = t - 273.15f;
    return 610.78f * std::exp(17.27f * tc / (tc + 237.3f));
}

QARO_HD float saturation_vapor_pressure_slope(float t, float es) {
    const float denom = t - 273.15f + 237.3f;
    return 17.27f * es * 237.3f / (denom * denom);
}

// Arrhenius factor exp(Ea (T - T25) / (R T25 T)).
QARO_HD float arrhenius(float activation_energy, float t) {
    const float d = t - 298.15f;
    const float q = 2478.819f * t;
    return std::exp(activation_energy * d / q);
}

// High-temperature deactivation, normalised to 1 at 25 degC.
QARO_HD float deactivation(float t) { return 1.2068106f / (1.0f + std::exp((490.0f * t - 150000.0f) / (8.314f * t))); }

QARO_HD LeafRates leaf_rates_at(float t, const LeafParameters& p) {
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
    return (s - std::sqrt(std::fmax(s * s - 2.8f * i * jmax, 0.0f))) / 1.4f;
}

// Fixed-point iteration of ci between the Rubisco and electron-transport limits
// and Ball-Berry conductance, starting at 0.7 Ca. The budget is counted in its
// own type, so an unsigned budget of 2^31 or more runs in full.
template <typename Count>
QARO_HD CiSolution solve_intercellular_co2(const LeafRates& rates, float j, float ca, float humidity, float slope,
                                           float intercept, Count max_iterations, float tolerance) {
    CiSolution out;
    float ci = 0.7f * ca;
    for (Count it = 0; it < max_iterations; ++it) {
        const float wc = rates.vcmax * (ci - rates.gamma_star) / (ci + rates.km + kDenominatorGuard);
        const float wj = (j / 4.0f) * (ci - rates.gamma_star) / (ci + 2.0f * rates.gamma_star + kDenominatorGuard);
        const float an = std::fmin(wc, wj) - rates.rd;
        const float a_pos = std::fmax(an, 0.0f);
        const float gs = std::fmax(intercept, intercept + slope * a_pos * humidity / (ca + kDenominatorGuard));
        const float ci_next = std::fmin(ca, std::fmax(ca - 1.6f * a_pos / (gs + kDenominatorGuard), 10.0f));
        out.an = an;
        out.gs = gs;
        // The clamps above turn a NaN assimilation into a settled ci; that is no solution.
        const bool done = tolerance > std::fabs(ci_next - ci) && std::fabs(an) <= 3.4028235e38f;
        ci = ci_next;
        if (done) {
            out.converged = true;
            break;
        }
    }
    out.ci = ci;
    return out;
}

// Chlorophyll fluorescence yield from the photochemical and excess-light terms.
QARO_HD float fluorescence_yield(float an, float apar, float jmax25, float quantum_yield) {
    if (quantum_yield <= 0.0f) return 0.0f;
    const float v = 0.425f * apar;
    float phi = 0.01f;
    if (!(v < 1e-6f)) {
        const float jsat = jmax25 / 0.8f;
        const float p = std::fmin(4.0f * std::fmax(an, 0.0f) / v, 0.8f);
        const float e = std::fmax(v - jsat, 0.0f);
        phi = 0.05f / (1.0f + 4.0f * p / 0.8f + 2.0f * e / (jsat + e + kDenominatorGuard));
    }
    return quantum_yield / 0.03f * phi;
}

template <typename Count>
QARO_HD LeafPhotosynthesis leaf_photosynthesis(float t, float apar, const LeafParameters& p, float ca, float humidity,
                                               Count max_iterations, float tolerance) {
    const LeafRates rates = leaf_rates_at(t, p);
    const float j = electron_transport(apar, rates.jmax);
    const CiSolution c = solve_intercellular_co2(rates, j, ca, humidity, p.ball_berry_slope, p.ball_berry_intercept,
                                                 max_iterations, tolerance);
    LeafPhotosynthesis out;
    out.an = c.an;
    out.gs = c.gs;
    out.ci = c.ci;
    out.converged = c.converged;
    out.phi_f = fluorescence_yield(c.an, apar, p.jmax25, p.quantum_yield);
    return out;
}

// Boundary-layer resistance (s m-1) from leaf width and wind, with a 0.1 m s-1 wind floor.
QARO_HD float boundary_layer_resistance(const LeafEnergyInputs& e) {
    return 200.0f * std::sqrt(e.leaf_width / std::fmax(e.wind, 0.1f));
}

// Stomatal resistance (s m-1): molar density of air over the conductance.
QARO_HD float stomatal_resistance(float t, float gs, const LeafEnergyInputs& e) {
    return (1000.0f * e.pressure / (8.314f * t)) / std::fmax(gs, kDenominatorGuard);
}

QARO_HD LeafEnergyTerms leaf_energy_terms(float t, float gs, const LeafEnergyInputs& e) {
    const float rb = boundary_layer_resistance(e);
    const float rs = stomatal_resistance(t, gs, e);
    const float es = saturation_vapor_pressure(t);
    LeafEnergyTerms out;
    out.net_radiation = e.absorbed_radiation - grey_body_emission(e.emissivity * e.sidedness, t);
    out.sensible_heat = e.sidedness * kAirDensity * kAirHeatCapacity * (t - e.air_temperature) / rb;
    out.latent_heat = e.stomata_sides * (kAirDensity * kAirHeatCapacity / kPsychrometric) * (es - e.vapor_pressure) /
                      (rs + rb);
    return out;
}

// Newton step on Rn - H - LE at fixed conductance; at most 10 K, kept in [200, 350] K.
QARO_HD float leaf_newton_step(float t, float gs, const LeafEnergyInputs& e) {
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
    if (std::fabs(df) > kDenominatorGuard) next = t - clampf(f / df, -10.0f, 10.0f);
    return clampf(next, kMinLeafTemperature, kMaxLeafTemperature);
}

}  // namespace qaro::physiology

namespace qaro::physiology {

// One leaf element of a physiology request.
struct LeafElementInputs {
    float apar = 0.0f;         // summed over bands
    float temperature = 0.0f;  // K; the Newton start when the temperature is solved
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    LeafParameters leaf;
    LeafEnergyInputs energy;  // read only in energy-balance mode
};

struct LeafElementSolution {
    LeafPhotosynthesis photosynthesis;
    float temperature = 0.0f;
    LeafEnergyTerms energy;
    bool converged = false;
};

// Photosynthesis at the given temperature, optionally with the energy terms, or
// with the leaf temperature solved by Newton steps (each after a fresh ci loop).
QARO_HD LeafElementSolution solve_leaf_element(const LeafElementInputs& in, bool energy_balance, bool solve_temperature,
                                               int max_iterations, float tolerance) {
    LeafElementSolution out;
    float t = in.temperature;
    bool temperature_converged = true;
    if (energy_balance && solve_temperature) {
        temperature_converged = false;
        for (int k = 0;;) {
            const LeafPhotosynthesis p =
                leaf_photosynthesis(t, in.apar, in.leaf, in.co2, in.relative_humidity, max_iterations, tolerance);
            const float next = leaf_newton_step(t, p.gs, in.energy);
            const bool done = tolerance > std::fabs(next - t);
            t = next;
            if (done) {
                temperature_converged = true;
                break;
            }
            if (++k == max_iterations) break;
        }
    }
    out.photosynthesis =
        leaf_photosynthesis(t, in.apar, in.leaf, in.co2, in.relative_humidity, max_iterations, tolerance);
    out.temperature = t;
    out.converged = temperature_converged && out.photosynthesis.converged;
    if (energy_balance) out.energy = leaf_energy_terms(t, out.photosynthesis.gs, in.energy);
    return out;
}

}  // namespace qaro::physiology
