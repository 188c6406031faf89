/*
 * Turns array-of-values requests into single-element solves and writes the answers back by element
 * index. For each process, a record of pointers and scalars goes in, a body gathers element e into
 * the model's input struct, calls the model, and stores or returns the result. The bodies share no
 * mutable state and write only at index e, so elements can run in any order or in parallel. The
 * records own nothing: whoever fills them keeps the arrays alive and sized for every element index
 * used.
 */
#pragma once
// Per-element records of the leaf processes and the bodies that read them. The
// records hold plain addresses, so the CPU fills them with host memory and the
// CUDA kernels receive them by value with device memory; both then run the same
// per-element body. Layouts are fixed (the kernels take them as parameters).
#include <cstddef>
#include <cstdint>

#include "core/physiology/leaf_model.hpp"
#include "core/physiology/static_photosynthesis.hpp"
#include "core/physiology/surface_energy_balance.hpp"

namespace qaro::physiology {

// Inputs of the physiology solve; per-element arrays except `apar` [element,
// band].
struct PhysiologyElementArrays {
    int32_t n_elements;
    // Bands are contiguous within an element of `apar`, so that array holds n_elements * n_bands
    // values.
    int32_t n_bands;
    const float* apar;
    const float* temperature;
    const float* co2;
    const float* relative_humidity;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    // The two switches are 32-bit integers, where any non-zero value means on. Together they fill
    // eight bytes, which keeps the pointers after them aligned without padding.
    int32_t dynamic_energy_balance;
    int32_t solve_temperature;
    // This array and the others down to `stomata_sides` are read only when dynamic_energy_balance
    // is non-zero, so they may stay unset otherwise.
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* air_temperature;
    const float* vapor_pressure;
    const float* pressure;
    const float* wind;
    const float* emissivity;
    const float* sidedness;
    const float* leaf_width;
    const float* stomata_sides;
    int32_t max_iterations;
    float tolerance;
};
// With 8-byte pointers the size adds up as 8 for the counts, 80 for ten pointers, 8 for the
// switches, 80 for ten more pointers and 8 for the last two scalars, 184 in all. Adding, removing
// or reordering a field shifts these offsets, so host code and kernels have to be changed
// together.
static_assert(sizeof(PhysiologyElementArrays) == 184, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, apar) == 8, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, quantum_yield) == 80, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, dynamic_energy_balance) == 88, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, solve_temperature) == 92, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, absorbed_shortwave) == 96, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, stomata_sides) == 168, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, max_iterations) == 176, "physiology record layout");
static_assert(offsetof(PhysiologyElementArrays, tolerance) == 180, "physiology record layout");

// Outputs of the physiology solve, one value per element; a null array is not
// written.
struct PhysiologyOutputArrays {
    // Unlike the inputs, each of these pointers is tested before use, so a caller can ask for a
    // subset of the results.
    float* an;
    float* gs;
    float* ci;
    float* phi_f;
    uint8_t* converged;
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
};

// Gathers one element's values into the leaf model's input. The index is 64-bit so that the
// element and band product is not limited to the 32-bit range.
QARO_HD LeafElementInputs physiology_element_inputs(const PhysiologyElementArrays& r, int64_t e) {
    LeafElementInputs in;
    float apar = 0.0f;
    // Sums the element's row into one light total: with 3 bands, element 2 adds entries 6, 7 and
    // 8. With zero bands the total stays 0.
    for (int64_t b = 0; b < r.n_bands; ++b) apar += r.apar[e * r.n_bands + b];
    in.apar = apar;
    in.temperature = r.temperature[e];
    in.co2 = r.co2[e];
    in.relative_humidity = r.relative_humidity[e];
    in.leaf.vcmax25 = r.vcmax25[e];
    in.leaf.jmax25 = r.jmax25[e];
    in.leaf.rd25 = r.rd25[e];
    in.leaf.ball_berry_slope = r.ball_berry_slope[e];
    in.leaf.ball_berry_intercept = r.ball_berry_intercept[e];
    in.leaf.quantum_yield = r.quantum_yield[e];
    // Without the energy balance the energy inputs keep their defaults and none of the energy
    // arrays is touched.
    if (r.dynamic_energy_balance != 0) {
        // The model takes one radiation total, so shortwave and longwave must be in the same units
        // and on the same area basis.
        in.energy.absorbed_radiation = r.absorbed_shortwave[e] + r.absorbed_longwave[e];
        in.energy.air_temperature = r.air_temperature[e];
        in.energy.vapor_pressure = r.vapor_pressure[e];
        in.energy.emissivity = r.emissivity[e];
        in.energy.sidedness = r.sidedness[e];
        in.energy.leaf_width = r.leaf_width[e];
        in.energy.stomata_sides = r.stomata_sides[e];
        in.energy.pressure = r.pressure[e];
        in.energy.wind = r.wind[e];
    }
    return in;
}

// One element of the physiology solve, written into every output array given.
QARO_HD void solve_physiology_element(const PhysiologyElementArrays& r, const PhysiologyOutputArrays& out, int64_t e) {
    // The flag is kept because it decides both what the model solves and whether its fluxes are
    // reported.
    const bool energy = r.dynamic_energy_balance != 0;
    const LeafElementSolution s = solve_leaf_element(physiology_element_inputs(r, e), energy, r.solve_temperature != 0,
                                                     r.max_iterations, r.tolerance);
    if (out.an) out.an[e] = s.photosynthesis.an;
    if (out.gs) out.gs[e] = s.photosynthesis.gs;
    if (out.ci) out.ci[e] = s.photosynthesis.ci;
    if (out.phi_f) out.phi_f[e] = s.photosynthesis.phi_f;
    if (out.converged) out.converged[e] = s.converged ? 1 : 0;
    if (out.temperature) out.temperature[e] = s.temperature;
    // Without an energy balance the fluxes are written as zero, so a supplied array never keeps
    // old contents.
    if (out.net_radiation) out.net_radiation[e] = energy ? s.energy.net_radiation : 0.0f;
    if (out.sensible_heat) out.sensible_heat[e] = energy ? s.energy.sensible_heat : 0.0f;
    if (out.latent_heat) out.latent_heat[e] = energy ? s.energy.latent_heat : 0.0f;
}

// Inputs of the static photosynthesis process; the leaf parameters are per
// material.
struct PhotosynthesisElementArrays {
    int32_t n_elements;
    int32_t n_bands;
    // The three absorbed arrays are laid out [element, band] with n_bands values per element.
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* absorbed_direct;
    // One wavelength table of n_bands entries serves all elements, which is why it is passed on
    // without a row offset.
    const float* wavelengths;
    const float* sunlit_fraction;
    // A negative id marks an element without a material. Other ids index the material arrays
    // directly and must be below their length.
    const int32_t* material_ids;
    const uint8_t* material_active;
    const uint8_t* material_fluorescent;
    // The two temperatures are per element, unlike the leaf parameters that follow them.
    const float* temperature_sunlit;
    const float* temperature_shaded;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float co2;
    float relative_humidity;
    int32_t max_iterations;
    float tolerance;
};
// Two counts take 8 bytes, sixteen pointers 128 and four 4-byte scalars 16, which gives 152.
static_assert(sizeof(PhotosynthesisElementArrays) == 152, "photosynthesis record layout");
static_assert(offsetof(PhotosynthesisElementArrays, material_ids) == 48, "photosynthesis record layout");
static_assert(offsetof(PhotosynthesisElementArrays, temperature_sunlit) == 72, "photosynthesis record layout");
static_assert(offsetof(PhotosynthesisElementArrays, quantum_yield) == 128, "photosynthesis record layout");
static_assert(offsetof(PhotosynthesisElementArrays, co2) == 136, "photosynthesis record layout");
static_assert(offsetof(PhotosynthesisElementArrays, tolerance) == 148, "photosynthesis record layout");

// One element's static photosynthesis result, copied from the device as is.
struct PhotosynthesisElementOutputs {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float apar;
    float temperature_sunlit;
    float temperature_shaded;
    float sunlit_fraction;
    float apar_sunlit;
    float apar_shaded;
    float an_sunlit;
    float an_shaded;
    // Flags are single bytes at the end of the record. Twelve floats take 48 bytes and the flags
    // 2, and alignment to 4 pads the record to 52, the stride of an array of these records.
    uint8_t active;
    uint8_t converged;
};
static_assert(sizeof(PhotosynthesisElementOutputs) == 52, "photosynthesis output layout");
static_assert(offsetof(PhotosynthesisElementOutputs, an_shaded) == 44, "photosynthesis output layout");
static_assert(offsetof(PhotosynthesisElementOutputs, active) == 48, "photosynthesis output layout");
static_assert(offsetof(PhotosynthesisElementOutputs, converged) == 49, "photosynthesis output layout");

QARO_HD PhotosynthesisElementOutputs photosynthesis_element(const PhotosynthesisElementArrays& r, int64_t e) {
    const int32_t k = r.material_ids[e];
    // The sign test comes first and short-circuits, so a negative id never indexes the material
    // table.
    const bool active = k >= 0 && r.material_active[k] != 0;
    // An inactive element keeps the default leaf parameters. The solve is still called for it and
    // is told through `active`.
    LeafParameters leaf;
    bool fluorescent = false;
    if (active) {
        leaf.vcmax25 = r.vcmax25[k];
        leaf.jmax25 = r.jmax25[k];
        leaf.rd25 = r.rd25[k];
        leaf.ball_berry_slope = r.ball_berry_slope[k];
        leaf.ball_berry_intercept = r.ball_berry_intercept[k];
        leaf.quantum_yield = r.quantum_yield[k];
        fluorescent = r.material_fluorescent[k] != 0;
    }
    // Start of the element's bands in the three absorbed arrays: element 4 with 10 bands starts at
    // 40.
    const int64_t row = e * r.n_bands;
    const float f = r.sunlit_fraction[e];
    const StaticPhotosynthesisElement s = static_photosynthesis_element(
        active, fluorescent, r.absorbed_top + row, r.absorbed_bottom + row, r.absorbed_direct + row, r.wavelengths,
        r.n_bands, f, r.temperature_sunlit[e], r.temperature_shaded[e], leaf, r.co2, r.relative_humidity,
        r.max_iterations, r.tolerance);
    PhotosynthesisElementOutputs o;
    o.temperature = s.temperature;
    o.an = s.an;
    o.gs = s.gs;
    o.phi_f = s.phi_f;
    o.apar = s.apar;
    // The temperatures and the sunlit fraction are echoed from the inputs, for inactive elements
    // as well, so those arrays need an entry for every element.
    o.temperature_sunlit = r.temperature_sunlit[e];
    o.temperature_shaded = r.temperature_shaded[e];
    o.sunlit_fraction = f;
    o.apar_sunlit = s.apar_sunlit;
    o.apar_shaded = s.apar_shaded;
    o.an_sunlit = s.an_sunlit;
    o.an_shaded = s.an_shaded;
    // The reported flag is the one returned by the solve, not the material test made above.
    o.active = s.is_active ? 1 : 0;
    o.converged = s.converged ? 1 : 0;
    return o;
}

// Inputs of the surface energy balance of scene elements (fixed exchange
// coefficients).
struct FixedEnergyElementArrays {
    // The single 4-byte count is followed by 4 bytes of padding, since the pointer after it needs
    // 8-byte alignment.
    int32_t n_elements;
    const uint8_t* active;
    const float* temperature;
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    // Air temperature and vapor pressure are single values for the whole scene here, while the
    // physiology record holds them per element.
    float air_temperature;
    float vapor_pressure;
    int32_t max_iterations;  // 0: evaluate at the given temperatures
    float tolerance;
};
// The padded count takes 8 bytes, nine pointers 72 and four 4-byte scalars 16, which gives 96.
static_assert(sizeof(FixedEnergyElementArrays) == 96, "fixed-energy record layout");
static_assert(offsetof(FixedEnergyElementArrays, active) == 8, "fixed-energy record layout");
static_assert(offsetof(FixedEnergyElementArrays, ground_heat) == 72, "fixed-energy record layout");
static_assert(offsetof(FixedEnergyElementArrays, air_temperature) == 80, "fixed-energy record layout");
static_assert(offsetof(FixedEnergyElementArrays, max_iterations) == 88, "fixed-energy record layout");
static_assert(offsetof(FixedEnergyElementArrays, tolerance) == 92, "fixed-energy record layout");

// An inactive element keeps its temperature with zero fluxes, not converged.
QARO_HD SurfaceEnergyState fixed_energy_element(const FixedEnergyElementArrays& r, int64_t e) {
    // Returning here leaves the other arrays unread for this element. The fluxes and the flag come
    // from the defaults of SurfaceEnergyState, so changing those defaults changes what inactive
    // elements report.
    if (r.active[e] == 0) {
        SurfaceEnergyState idle;
        idle.temperature = r.temperature[e];
        return idle;
    }
    SurfaceEnergyInputs in;
    in.absorbed_radiation = r.absorbed_shortwave[e] + r.absorbed_longwave[e];
    in.emissivity = r.emissivity[e];
    in.sidedness = r.sidedness[e];
    in.sensible_derivative = r.sensible_derivative[e];
    in.latent_coefficient = r.latent_coefficient[e];
    in.ground_heat = r.ground_heat[e];
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    // The element's given temperature is the starting point. The iteration budget doubles as the
    // mode switch: 0 passes false and evaluates there, while 50 passes true and allows up to 50
    // iterations.
    return solve_surface_energy_balance(r.temperature[e], in, r.max_iterations > 0, r.max_iterations, r.tolerance);
}

// Outputs of the surface energy balance, one value per element.
struct SurfaceEnergyOutputArrays {
    // All six arrays are required, because the body below writes them without testing for null.
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    uint8_t* converged;
};

QARO_HD void solve_fixed_energy_element(const FixedEnergyElementArrays& r, const SurfaceEnergyOutputArrays& out,
                                        int64_t e) {
    // The inactive case is handled inside this call, so each output is written for every element
    // and none keeps old contents.
    const SurfaceEnergyState s = fixed_energy_element(r, e);
    out.temperature[e] = s.temperature;
    out.net_radiation[e] = s.net_radiation;
    out.sensible_heat[e] = s.sensible_heat;
    out.latent_heat[e] = s.latent_heat;
    out.emitted_longwave[e] = s.emitted_longwave;
    out.converged[e] = s.converged ? 1 : 0;
}

}  // namespace qaro::physiology
