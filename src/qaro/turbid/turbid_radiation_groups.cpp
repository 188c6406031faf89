#include "turbid/turbid_radiation_groups.hpp"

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
        for (uint64_t s = first; s < last; ++s) g.leaf_area += state.leaf_areas[s];
        g.absorbed_sw_direct.assign(bands, 0.0);
        g.absorbed_sw_diffuse.assign(bands, 0.0);
        for (uint64_t s = first; s < last; ++s) {
            const double w = state.leaf_areas[s] / g.leaf_area;
            g.p_sun += w * state.p_sun[s];
            for (size_t b = 0; b < bands; ++b) {
                g.absorbed_sw_direct[b] += w * state.spectrum.direct_spectrum[s * bands + b];
                g.absorbed_sw_diffuse[b] += w * state.spectrum.diffuse_spectrum[s * bands + b];
            }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace qaro::backend
