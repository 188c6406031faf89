#pragma once
// A resident Turbid domain of tetrahedral owners with samples placed and
// oriented by the test, its synthesized scene relations and a host state with
// distinct sunlit and shaded values, for the field build and lookup tests.
#include <cstdint>
#include <functional>
#include <vector>

#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_relations_install.hpp"
#include "turbid_state_fixtures.hpp"

namespace turbid_field_fixtures {

using namespace qaro::backend;

struct FieldScene {
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    TurbidFieldStorage fields;
    uint64_t domain_id = 0;
    qaro::turbid::TurbidStateToken state;

    // `owners` unit tetrahedra at the origin with `per_owner` samples each;
    // `place` may move and turn sample i (pool index) before the state is made.
    FieldScene(size_t owners, uint32_t per_owner,
               const std::function<void(size_t, qaro::turbid::TurbidLeafAreaSample&)>& place = {}) {
        domain_id = turbid_state_fixtures::add_resident(domains, 42, owners, per_owner);
        TurbidDomainStorage::Resident& r = domains.resident(domain_id);
        for (size_t i = 0; i < r.sample_pool.samples.size(); ++i) {
            auto& s = r.sample_pool.samples[i];
            const float f = static_cast<float>(i % per_owner) / static_cast<float>(per_owner);
            s.position[0] = 0.05f + 0.3f * f, s.position[1] = 0.1f + 0.2f * f, s.position[2] = 0.1f;
            if (place) place(i, s);
        }
        synthesize_turbid_relations(domains);
        state = states.upsert_host_state(r, values(r.sample_pool.samples.size()));
    }

    // Sunlit value 10 + i and shaded value 2 x i for every field, p_sun from 0 to 1.
    static TurbidStateSoA values(size_t n, float offset = 0.0f) {
        TurbidStateSoA v = turbid_state_fixtures::state_values(n);
        for (size_t i = 0; i < n; ++i) {
            v.p_sun[i] = static_cast<float>(i % 5) * 0.25f;
            for (size_t f = 0; f < kTurbidStateFieldCount; ++f) {
                v.sunlit.fields[f][i] = 10.0f + static_cast<float>(i) + offset + static_cast<float>(f);
                v.shaded.fields[f][i] = 2.0f * static_cast<float>(i) + offset + static_cast<float>(f);
            }
            v.sunlit[TurbidStateField::temperature][i] = 300.0f;
            v.shaded[TurbidStateField::temperature][i] = 300.0f;
        }
        return v;
    }

    const TurbidDomainStorage::Resident& resident() const { return domains.resident(domain_id); }
    const OwnedTurbidState& host_state() const { return states.resolve(state, domains); }

    TurbidFieldToken build(uint64_t budget = 1u << 24, TurbidFieldChannels channels = plain_channels(),
                           const TurbidSpectralInputs& spectral = {}) {
        return fields.build(domains, states, state, channels, budget, false, spectral);
    }

    static TurbidFieldChannels plain_channels() {
        TurbidFieldChannels c;
        c.source = TurbidStateField::an;
        c.direct = TurbidStateField::apar;
        c.diffuse = TurbidStateField::gs;
        return c;
    }
};

}  // namespace turbid_field_fixtures
