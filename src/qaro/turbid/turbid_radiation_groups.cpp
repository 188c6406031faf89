/*
 * Condenses per-sample radiation state into one record per pool owner. An owner's samples are the
 * half-open range between two neighbouring owner offsets, and each band of that range goes through
 * turbid_radiation_owner_band with the leaf areas as weights. The state's per-sample arrays must
 * therefore keep the sample order of the domain's pool.
 */
#include "turbid/turbid_radiation_groups.hpp"

#include "turbid/turbid_state_items.hpp"

namespace qaro::backend {

std::vector<TurbidRadiationGroupResult> aggregate_turbid_radiation_groups(const OwnedTurbidState& state,
                                                                          const TurbidDomainStorage::Resident& domain) {
    const TurbidSamplingDebugResult& pool = domain.sample_pool;
    const size_t bands = state.spectrum.wavelengths.size();
    std::vector<TurbidRadiationGroupResult> groups;
    groups.reserve(pool.owners.size());
    for (size_t o = 0; o < pool.owners.size(); ++o) {
        TurbidRadiationGroupResult g;
        g.instance_id = pool.owners[o].instance_id;
        g.component_id = pool.owners[o].component_id;
        const uint64_t first = pool.owner_offsets[o], last = pool.owner_offsets[o + 1];
        g.support = last - first;
        g.absorbed_sw_direct.assign(bands, 0.0);
        g.absorbed_sw_diffuse.assign(bands, 0.0);
        const TurbidStridedFloats weights{state.leaf_areas.data(), sizeof(float)};
        // Leaf area and sunlit fraction come back with each band's result, so every pass
        // overwrites them; with no bands they keep their zero defaults.
        for (size_t b = 0; b < bands; ++b) {
            const DeviceRadiationAggregate r =
                turbid_radiation_owner_band(weights, state.p_sun.data(), state.spectrum.direct_spectrum.data(),
                                            state.spectrum.diffuse_spectrum.data(), first, last, bands, b);
            g.leaf_area = r.leaf_area;
            g.p_sun = r.p_sun;
            g.absorbed_sw_direct[b] = r.absorbed_sw_direct;
            g.absorbed_sw_diffuse[b] = r.absorbed_sw_diffuse;
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace qaro::backend
