/*
 * Builds the value block of a static-physiology state from a radiation state and per-owner
 * parameters. After the request, stage and sample count are checked, the sunlit fraction, spectrum
 * and shortwave fields are carried over, and the leaf model is solved for both classes of each
 * sample. Fields that neither step fills, such as longwave and heat fluxes, stay zero. One
 * interrupt counter runs through all solves, so many short solves lead to a poll just as one long
 * solve does.
 */
#include "turbid/turbid_static_physiology.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/run_interrupt.hpp"
#include "turbid/turbid_physiology_items.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace qaro::backend {

namespace {

using turbid::TurbidStaticPhysiologyOwnerParameters;

constexpr TurbidStateField kCarriedShortwave[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                                  TurbidStateField::absorbed_sw_direct, TurbidStateField::apar};

TurbidStateFieldArrays zero_class(size_t n) {
    TurbidStateFieldArrays arrays;
    for (std::vector<float>& field : arrays.fields) field.assign(n, 0.0f);
    arrays.converged.assign(n, 1);
    return arrays;
}

// Iterations of the leaf model between two looks for an interrupt: a few milliseconds.
constexpr uint32_t kIterationsPerPoll = 1u << 16;

// Looks for an interrupt once kIterationsPerPoll iterations have run since the last look.
class IterationPoll {
public:
    // The count carries over between solves: at 100 iterations each, 655 solves add up to 65500
    // and the 656th triggers the poll.
    void spent(uint32_t iterations) {
        since_ += iterations;
        if (since_ < kIterationsPerPoll) return;
        since_ = 0;
        poll_run_interrupt();
    }

private:
    uint64_t since_ = 0;
};

// The class's budget in parts of at most kIterationsPerPoll iterations, each
// resumed from the ci the one before left: the result of one run.
TurbidLeafClassResult leaf_class_in_parts(const TurbidStaticPhysiologyOwnerParameters& p, float temperature,
                                          float apar, float co2, float humidity, uint32_t max_iterations,
                                          float tolerance, IterationPoll& poll) {
    // The starting ci is computed once, outside the loop; computing it again for a part would
    // discard the progress made so far.
    float ci = physiology::initial_intercellular_co2(co2);
    uint32_t left = max_iterations;
    TurbidLeafClassResult l;
    // The body runs at least once, so l is set even for a budget of 0. A budget of 150000 runs as
    // 65536, 65536 and 18928 unless an earlier part converges.
    do {
        const uint32_t part = std::min(left, kIterationsPerPoll);
        l = turbid_static_leaf_class_from(p, temperature, apar, co2, humidity, ci, part, tolerance);
        ci = l.ci;
        left -= part;
        // Charges the whole part even if the model converged sooner, so polls can come early but
        // not late.
        poll.spent(part);
    } while (!l.converged && left > 0);
    return l;
}

void solve_class(TurbidStateFieldArrays& arrays, size_t s, const TurbidStaticPhysiologyOwnerParameters& p,
                 float temperature, float co2, float humidity, uint32_t max_iterations, float tolerance,
                 IterationPoll& poll) {
    // Takes APAR from the same arrays it writes to, so the caller must have copied the shortwave
    // fields for sample s beforehand.
    const TurbidLeafClassResult l = leaf_class_in_parts(p, temperature, arrays[TurbidStateField::apar][s], co2,
                                                        humidity, max_iterations, tolerance, poll);
    arrays[TurbidStateField::an][s] = l.an;
    arrays[TurbidStateField::gs][s] = l.gs;
    arrays[TurbidStateField::ci][s] = l.ci;
    arrays[TurbidStateField::phi_f][s] = l.phi_f;
    arrays.converged[s] = l.converged ? 1 : 0;
}

}  // namespace

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& r,
                                                       const OwnedTurbidState& radiation) {
    validate_turbid_static_physiology_request(r, resident.descriptor());
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    const size_t n = pool.samples.size();
    if (radiation.token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation))
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    // The loops below index the radiation arrays with pool sample positions, so the counts must
    // agree first.
    if (radiation.sample_ids.size() != n)
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
    TurbidStateSoA block;
    block.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::static_physiology);
    block.workflow_revision = r.workflow_revision;
    block.p_sun = radiation.p_sun;
    block.spectrum = radiation.spectrum;
    block.sunlit = zero_class(n);
    block.shaded = zero_class(n);
    IterationPoll poll;
    // Owner o of the request is matched by position with the pool's offsets, and supplies the
    // temperatures, CO2 and humidity for all samples in that range.
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const TurbidStaticPhysiologyOwnerParameters& p = r.owners[o];
        for (uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s) {
            for (TurbidStateField f : kCarriedShortwave) {
                block.sunlit[f][s] = radiation.sunlit[f][s];
                block.shaded[f][s] = radiation.shaded[f][s];
            }
            block.sunlit[TurbidStateField::temperature][s] = p.temperature_sunlit;
            block.shaded[TurbidStateField::temperature][s] = p.temperature_shaded;
            solve_class(block.sunlit, s, p, p.temperature_sunlit, r.co2[o], r.relative_humidity[o], r.max_iterations,
                        r.tolerance, poll);
            solve_class(block.shaded, s, p, p.temperature_shaded, r.co2[o], r.relative_humidity[o], r.max_iterations,
                        r.tolerance, poll);
        }
    }
    validate_turbid_state_field_arrays(block.sunlit, n);
    validate_turbid_state_field_arrays(block.shaded, n);
    return block;
}

}  // namespace qaro::backend
