#include "turbid/turbid_energy_balance.hpp"

#include <stdexcept>

#include "core/physiology/surface_energy_balance.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace qaro::backend {

namespace {

physiology::SurfaceEnergyInputs surface_inputs(const OwnedTurbidEnergyBalanceRequest& r,
                                               const turbid::TurbidEnergyBalanceOwnerParameters& o,
                                               float absorbed_longwave, float shortwave) {
    physiology::SurfaceEnergyInputs in;
    in.absorbed_radiation = absorbed_longwave + shortwave;
    in.emissivity = o.emissivity;
    in.sidedness = o.sidedness;
    in.sensible_derivative = o.sensible_derivative;
    in.latent_coefficient = o.latent_coefficient;
    in.ground_heat = o.ground_heat;
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    return in;
}

TurbidStateFieldArrays energy_balance_class(const OwnedTurbidState& source, bool sunlit,
                                            const std::vector<TurbidEnergyBalanceSampleResult>& results) {
    const TurbidStateFieldArrays& from = sunlit ? source.sunlit : source.shaded;
    const size_t n = results.size();
    TurbidStateFieldArrays arrays;
    for (std::vector<float>& field : arrays.fields) field.assign(n, 0.0f);
    arrays.converged.resize(n);
    for (TurbidStateField f : {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                               TurbidStateField::absorbed_sw_direct, TurbidStateField::apar})
        arrays[f] = from[f];
    for (size_t i = 0; i < n; ++i) {
        const TurbidEnergyBalanceSampleResult& r = results[i];
        arrays[TurbidStateField::temperature][i] = sunlit ? r.temperature_sunlit : r.temperature_shaded;
        arrays[TurbidStateField::absorbed_lw_top][i] = r.absorbed_longwave;
        arrays[TurbidStateField::sensible_heat][i] = sunlit ? r.sensible_heat_sunlit : r.sensible_heat_shaded;
        arrays[TurbidStateField::latent_heat][i] = sunlit ? r.latent_heat_sunlit : r.latent_heat_shaded;
        arrays[TurbidStateField::emitted_longwave][i] = sunlit ? r.emitted_longwave_sunlit : r.emitted_longwave_shaded;
        arrays.converged[i] = r.converged;
    }
    return arrays;
}

}  // namespace

TurbidLeafTemperature solve_turbid_leaf_temperature(const OwnedTurbidEnergyBalanceRequest& r,
                                                    const turbid::TurbidEnergyBalanceOwnerParameters& o,
                                                    float temperature, float absorbed_longwave, float shortwave) {
    const physiology::SurfaceEnergyState s = physiology::solve_surface_energy_balance(
        temperature, surface_inputs(r, o, absorbed_longwave, shortwave), true, r.newton_max_iterations,
        r.newton_tolerance);
    return {s.temperature, s.converged};
}

void turbid_energy_balance_fluxes(const OwnedTurbidEnergyBalanceRequest& r,
                                  const turbid::TurbidEnergyBalanceOwnerParameters& o, float p,
                                  const TurbidEnergyBalanceBranchFluxes& sw, TurbidEnergyBalanceSampleResult& out) {
    const auto at = [&](float t, float shortwave) {
        return physiology::solve_surface_energy_balance(t, surface_inputs(r, o, out.absorbed_longwave, shortwave),
                                                        false, 0, 0.0f);
    };
    const physiology::SurfaceEnergyState lit = at(out.temperature_sunlit, sw.sunlit_shortwave);
    const physiology::SurfaceEnergyState shade = at(out.temperature_shaded, sw.shaded_shortwave);
    const auto mix = [p](float a, float b) { return p * a + (1.0f - p) * b; };
    out.sensible_heat_sunlit = lit.sensible_heat;
    out.sensible_heat_shaded = shade.sensible_heat;
    out.latent_heat_sunlit = lit.latent_heat;
    out.latent_heat_shaded = shade.latent_heat;
    out.emitted_longwave_sunlit = lit.emitted_longwave;
    out.emitted_longwave_shaded = shade.emitted_longwave;
    out.net_radiation = mix(lit.net_radiation, shade.net_radiation);
    out.sensible_heat = mix(lit.sensible_heat, shade.sensible_heat);
    out.latent_heat = mix(lit.latent_heat, shade.latent_heat);
    out.emitted_longwave = mix(lit.emitted_longwave, shade.emitted_longwave);
}

TurbidStateSoA assemble_turbid_energy_balance_state(const TurbidDomainStorage::Resident& resident,
                                                    const OwnedTurbidEnergyBalanceRequest& r,
                                                    const OwnedTurbidState& source,
                                                    const std::vector<TurbidEnergyBalanceBranchFluxes>& fluxes,
                                                    const std::vector<TurbidEnergyBalanceSampleResult>& results) {
    validate_turbid_energy_balance_request(r, resident.descriptor());
    const size_t n = resident.sample_pool.samples.size();
    if (source.sample_ids.size() != n || fluxes.size() != n || results.size() != n)
        throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    TurbidStateSoA block;
    block.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::energy_balance);
    block.workflow_revision = r.workflow_revision;
    block.p_sun = source.p_sun;
    block.sunlit = energy_balance_class(source, true, results);
    block.shaded = energy_balance_class(source, false, results);
    validate_turbid_state_field_arrays(block.sunlit, n);
    validate_turbid_state_field_arrays(block.shaded, n);
    return block;
}

}  // namespace qaro::backend
