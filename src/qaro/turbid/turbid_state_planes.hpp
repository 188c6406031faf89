#pragma once
// A Turbid state as the GPU backends hold it: the plane layout of
// turbid_device_state_records.hpp (30 planes of n f32) and one convergence word
// per sample, packed from a host state, built for the weighted-reduction test,
// and read back at chosen samples.
#include <cstdint>
#include <utility>
#include <vector>

#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::backend {

struct PackedTurbidState {
    std::vector<float> planes;
    std::vector<uint32_t> convergence;
};

// The planes and convergence words of a host state.
PackedTurbidState pack_turbid_state(const OwnedTurbidState& state);

// The state of the weighted-reduction test: one owner whose two leaf classes
// both carry `values` as temperature, half sunlit, converged, weighted by the
// leaf areas `weights` (checked by the caller).
PackedTurbidState weighted_reduction_test_state(const std::vector<float>& values, const std::vector<float>& weights);

// p_sun and the sunlit and shaded values of `fields` at `positions` of a state
// of n samples, each float read with `value_at(float index)`, in request order.
template <typename ValueAt>
TurbidStateSampleDiagnostics turbid_state_plane_samples(uint64_t n, const std::vector<uint64_t>& positions,
                                                        const std::vector<TurbidStateField>& fields,
                                                        ValueAt&& value_at) {
    TurbidStateSampleDiagnostics out;
    out.p_sun.reserve(positions.size());
    for (const uint64_t s : positions) out.p_sun.push_back(value_at(kTurbidPSunPlane * n + s));
    out.fields.reserve(fields.size());
    for (const TurbidStateField field : fields) {
        const uint32_t q = static_cast<uint32_t>(field);
        TurbidStateSampleDiagnostic entry;
        entry.field = field;
        entry.sunlit.reserve(positions.size());
        entry.shaded.reserve(positions.size());
        for (const uint64_t s : positions) {
            entry.sunlit.push_back(value_at(turbid_state_plane(0, q) * n + s));
            entry.shaded.push_back(value_at(turbid_state_plane(1, q) * n + s));
        }
        out.fields.push_back(std::move(entry));
    }
    return out;
}

}  // namespace qaro::backend
