/*
 * Connects host energy-balance requests to the shared leaf model and packs the per-sample results
 * into a state block. The temperature solve handles one leaf class at a time and returns its
 * result without storing it. The flux step reads both class temperatures and the absorbed longwave
 * from the sample result, so these must be filled in first. Assembly comes last and combines the
 * finished results with the shortwave and sunlit fractions of the source state.
 */
#include "turbid/turbid_energy_balance.hpp"

#include <stdexcept>

#include "turbid/turbid_state_checks.hpp"

namespace qaro::backend {

namespace {

// Builds one class's arrays, with entry i belonging to sample i of the results.
TurbidStateFieldArrays energy_balance_class(const OwnedTurbidState& source, bool sunlit,
                                            const std::vector<TurbidEnergyBalanceSampleResult>& results) {
    const TurbidStateFieldArrays& from = sunlit ? source.sunlit : source.shaded;
    const size_t n = results.size();
    TurbidStateFieldArrays arrays;
    // Fields not set below stay zero in the finished block.
    for (std::vector<float>& field : arrays.fields) field.assign(n, 0.0f);
    arrays.converged.resize(n);
    // The solve holds absorbed shortwave fixed, so these fields carry over from the source class.
    // Assigning a whole vector also takes over the source's length, whatever n is.
    for (TurbidStateField f : {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                               TurbidStateField::absorbed_sw_direct, TurbidStateField::apar})
        arrays[f] = from[f];
    for (size_t i = 0; i < n; ++i) {
        const TurbidEnergyBalanceSampleResult& r = results[i];
        arrays[TurbidStateField::temperature][i] = sunlit ? r.temperature_sunlit : r.temperature_shaded;
        // One longwave value serves both classes, and as it already sums both faces it goes into
        // the top field whole.
        arrays[TurbidStateField::absorbed_lw_top][i] = r.absorbed_longwave;
        arrays[TurbidStateField::sensible_heat][i] = sunlit ? r.sensible_heat_sunlit : r.sensible_heat_shaded;
        arrays[TurbidStateField::latent_heat][i] = sunlit ? r.latent_heat_sunlit : r.latent_heat_shaded;
        arrays[TurbidStateField::emitted_longwave][i] = sunlit ? r.emitted_longwave_sunlit : r.emitted_longwave_shaded;
        // The sample has a single convergence flag, so the sunlit and shaded arrays receive the
        // same one.
        arrays.converged[i] = r.converged;
    }
    return arrays;
}

}  // namespace

// A solve that doesn't converge is reported through the flag and still returns its temperature, so
// callers have to look at both.
TurbidLeafTemperature solve_turbid_leaf_temperature(const OwnedTurbidEnergyBalanceRequest& r,
                                                    const turbid::TurbidEnergyBalanceOwnerParameters& o,
                                                    float temperature, float absorbed_longwave, float shortwave) {
    const physiology::SurfaceEnergyState s = physiology::turbid_leaf_class_solve(
        turbid_leaf_energy_owner(o), turbid_leaf_energy_climate(r), temperature, absorbed_longwave, shortwave);
    return {s.temperature, s.converged};
}

// Updates out in place: the temperatures and absorbed longwave are inputs and stay as they are, as
// does the converged flag.
void turbid_energy_balance_fluxes(const OwnedTurbidEnergyBalanceRequest& r,
                                  const turbid::TurbidEnergyBalanceOwnerParameters& o, float p,
                                  const TurbidEnergyBalanceBranchFluxes& sw, TurbidEnergyBalanceSampleResult& out) {
    const physiology::TurbidLeafFluxes f = physiology::turbid_leaf_fluxes(
        turbid_leaf_energy_owner(o), turbid_leaf_energy_climate(r), p, out.temperature_sunlit, out.temperature_shaded,
        out.absorbed_longwave, sw.sunlit_shortwave, sw.shaded_shortwave);
    out.sensible_heat_sunlit = f.sensible_sunlit;
    out.sensible_heat_shaded = f.sensible_shaded;
    out.latent_heat_sunlit = f.latent_sunlit;
    out.latent_heat_shaded = f.latent_shaded;
    out.emitted_longwave_sunlit = f.emitted_sunlit;
    out.emitted_longwave_shaded = f.emitted_shaded;
    // These four describe the sample as a whole; the state block takes only the per-class values
    // above.
    out.net_radiation = f.net_radiation;
    out.sensible_heat = f.sensible;
    out.latent_heat = f.latent;
    out.emitted_longwave = f.emitted;
}

TurbidStateSoA assemble_turbid_energy_balance_state(const TurbidDomainStorage::Resident& resident,
                                                    const OwnedTurbidEnergyBalanceRequest& r,
                                                    const OwnedTurbidState& source,
                                                    const std::vector<TurbidEnergyBalanceBranchFluxes>& fluxes,
                                                    const std::vector<TurbidEnergyBalanceSampleResult>& results) {
    validate_turbid_energy_balance_request(r, resident.descriptor());
    const size_t n = resident.sample_pool.samples.size();
    // Every input must have one entry per pool sample. Checking here keeps the block from mixing
    // arrays of different samples.
    if (source.sample_ids.size() != n || fluxes.size() != n || results.size() != n)
        throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    TurbidStateSoA block;
    block.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::energy_balance);
    block.workflow_revision = r.workflow_revision;
    block.p_sun = source.p_sun;
    block.sunlit = energy_balance_class(source, true, results);
    block.shaded = energy_balance_class(source, false, results);
    // Checked after filling, because the shortwave fields bring their length from the source
    // rather than from n.
    validate_turbid_state_field_arrays(block.sunlit, n);
    validate_turbid_state_field_arrays(block.shaded, n);
    return block;
}

}  // namespace qaro::backend
