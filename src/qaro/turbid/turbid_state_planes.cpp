/*
 * Lays out a Turbid state as one flat float buffer, plane after plane, plus one word of
 * convergence bits per sample. The buffer starts zeroed, and sample i of plane p sits at p * n +
 * i: with n = 3, sample 1 of plane 2 is float 7.
 */
#include "turbid/turbid_state_planes.hpp"

#include <algorithm>

namespace qaro::backend {

PackedTurbidState pack_turbid_state(const OwnedTurbidState& state) {
    const size_t n = state.sample_ids.size();
    PackedTurbidState out;
    out.planes.assign(kTurbidStatePlaneCount * n, 0.0f);
    // Copies exactly n floats, n being the sample id count, so each source vector must hold at
    // least n values.
    const auto put = [&](uint32_t plane, const std::vector<float>& values) {
        std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), out.planes.begin() + plane * n);
    };
    put(kTurbidPSunPlane, state.p_sun);
    for (uint32_t f = 0; f < kTurbidStateFieldPlanes; ++f) {
        put(turbid_state_plane(0, f), state.sunlit.fields[f]);
        put(turbid_state_plane(1, f), state.shaded.fields[f]);
    }
    put(kTurbidLeafAreaPlane, state.leaf_areas);
    out.convergence.resize(n);
    for (size_t i = 0; i < n; ++i)
        out.convergence[i] = (state.sunlit.converged[i] != 0 ? kTurbidSunlitConverged : 0u) |
                             (state.shaded.converged[i] != 0 ? kTurbidShadedConverged : 0u);
    return out;
}

PackedTurbidState weighted_reduction_test_state(const std::vector<float>& values, const std::vector<float>& weights) {
    const size_t n = values.size();
    constexpr uint32_t kTemperature = static_cast<uint32_t>(TurbidStateField::temperature);
    PackedTurbidState out;
    out.planes.assign(kTurbidStatePlaneCount * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        // With equal leaf classes the p_sun blend drops out: for value 4, 0.5 * 4 + 0.5 * 4 is 4
        // again.
        out.planes[kTurbidPSunPlane * n + i] = 0.5f;
        out.planes[turbid_state_plane(0, kTemperature) * n + i] = values[i];
        out.planes[turbid_state_plane(1, kTemperature) * n + i] = values[i];
        out.planes[kTurbidLeafAreaPlane * n + i] = weights[i];
    }
    out.convergence.assign(n, kTurbidBothConverged);
    return out;
}

}  // namespace qaro::backend
