#pragma once
// Resident Turbid domains whose sample pools carry their components' property
// ids, as a sampler leaves them, and state values that fit them, for the state
// and field table tests.
#include <cstdint>
#include <vector>

#include "turbid/turbid_state_storage.hpp"
#include "turbid_fixtures.hpp"

namespace turbid_state_fixtures {

using namespace qaro::backend;
using turbid_fixtures::message_of;

inline void copy_property_ids(const OwnedTurbidDomain& domain, TurbidSamplingDebugResult& pool) {
    apply_turbid_property_ids(domain.components.data(), domain.components.data() + domain.components.size(), pool);
}

// The pool of `budget` samples per owner that a sampler returns for `domain`.
inline TurbidSamplingDebugResult sample_pool(const OwnedTurbidDomain& domain, uint32_t budget) {
    TurbidSamplingDebugResult pool = turbid_fixtures::pool_for(domain, budget);
    copy_property_ids(domain, pool);
    return pool;
}

// Adds a resident of `owners` components with `budget` samples each, all
// revisions 1, and returns its domain id.
inline uint64_t add_resident(TurbidDomainStorage& storage, uint64_t key, size_t owners = 2, uint32_t budget = 2) {
    const uint64_t id = turbid_fixtures::add_resident(storage, turbid_fixtures::tetra_domain(owners, key), budget);
    TurbidDomainStorage::Resident& r = storage.resident(id);
    copy_property_ids(r.domain, r.sample_pool);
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
