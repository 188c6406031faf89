#pragma once
// A resident Turbid domain with a small valid sample pool, and state values that
// fit it, for the state and field table tests.
#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace turbid_state_fixtures {

using namespace qaro::backend;

inline TurbidPlacedComponent placed_component(uint64_t k) {
    TurbidPlacedComponent c;
    c.instance_id = 100 + k;
    c.component_id = 1 + k;
    c.medium_id = 500 + k;
    c.geometry_id = 900 + k;
    for (int a = 0; a < 3; ++a) {
        c.bounds_min[a] = 0.0f;
        c.bounds_max[a] = 1.0f;
    }
    c.leaf_area_density = 2.0f;
    c.leaf_length = 0.1f;
    c.leaf_width = 0.05f;
    c.property_ids[0] = 70 + k;
    c.property_ids[3] = 80 + k;
    return c;
}

// The pool a sampler would return for `components`: `budget` samples per owner,
// each carrying its component's ids and property ids.
inline TurbidSamplingDebugResult sample_pool(const std::vector<TurbidPlacedComponent>& components, uint32_t budget) {
    TurbidSamplingDebugResult pool;
    pool.domain_revision = pool.geometry_revision = pool.sampling_revision = 1;
    pool.config.sample_budget = budget;
    pool.owner_offsets.push_back(0);
    for (const TurbidPlacedComponent& c : components) {
        pool.owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (uint32_t i = 0; i < budget; ++i) {
            qaro::turbid::TurbidLeafAreaSample s;
            s.sample_id = (c.component_id << 32) | i;
            s.position[0] = 0.2f + 0.1f * static_cast<float>(i);
            s.position[1] = s.position[2] = 0.2f;
            s.normal[0] = 0.6f;
            s.normal[2] = 0.8f;
            s.weight = 0.5f / static_cast<float>(budget);
            s.instance_id = c.instance_id;
            s.component_id = c.component_id;
            s.medium_id = c.medium_id;
            for (int p = 0; p < 4; ++p) s.property_ids[p] = c.property_ids[p];
            pool.samples.push_back(s);
        }
        pool.owner_offsets.push_back(pool.samples.size());
        pool.candidates_tested.push_back(2 * budget);
    }
    pool.identity = {2, "embree.cpp.turbid_sampling", true};
    return pool;
}

// Adds a resident of `owners` components with `budget` samples each, all
// revisions 1, and returns its domain id.
inline uint64_t add_resident(TurbidDomainStorage& storage, uint64_t key, size_t owners = 2, uint32_t budget = 2) {
    OwnedTurbidDomain d;
    for (size_t k = 0; k < owners; ++k) d.components.push_back(placed_component(k));
    d.overlap_offsets.assign(owners + 1, 0);
    d.view.domain_key = key;
    TurbidDomainDescriptor& desc = d.view.descriptor;
    desc.domain_revision = desc.geometry_revision = desc.transport_revision = 1;
    desc.property_revision = desc.illumination_revision = desc.microclimate_revision = 1;
    d.view.sampling_revision = 1;
    d.rebind_view();

    TurbidDomainStorage::Resident r;
    r.domain_id = allocate_turbid_id(turbid_domain_id_counter);
    r.sample_pool = sample_pool(d.components, budget);
    r.build_count = r.resident_revision = 1;
    r.requested_sample_budget = budget;
    r.domain = std::move(d);
    const uint64_t id = r.domain_id;
    storage.key_by_domain_id[id] = key;
    storage.residents.emplace(key, std::move(r));
    return id;
}

// Valid host values for n samples; `seed` varies them.
inline TurbidStateSoA state_values(size_t n, float seed = 1.0f) {
    TurbidStateSoA v;
    for (size_t i = 0; i < n; ++i) v.p_sun.push_back(static_cast<float>(i % 3) * 0.5f);
    for (TurbidStateFieldArrays* side : {&v.sunlit, &v.shaded}) {
        for (size_t f = 0; f < kTurbidStateFieldCount; ++f)
            for (size_t i = 0; i < n; ++i) side->fields[f].push_back(seed + static_cast<float>(f + i));
        side->converged.assign(n, 1);
    }
    return v;
}

// A radiation spectrum of `bands` bands over n samples.
inline TurbidRadiationSpectrum radiation_spectrum(size_t n, size_t bands) {
    TurbidRadiationSpectrum s;
    for (size_t b = 0; b < bands; ++b) {
        s.wavelengths.push_back(450.0f + 100.0f * static_cast<float>(b));
        s.band_widths.push_back(50.0f);
    }
    s.direct_spectrum.assign(n * bands, 2.0f);
    s.diffuse_spectrum.assign(n * bands, 1.0f);
    return s;
}

}  // namespace turbid_state_fixtures
