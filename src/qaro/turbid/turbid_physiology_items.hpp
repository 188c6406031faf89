#pragma once
// Static physiology of one Turbid leaf-area sample, written once for the host
// assembly and the CUDA kernel: each leaf class solved at its owner's class
// temperature with the APAR a radiation-stage state gave it.
#include <stdint.h>

#include "core/physiology/leaf_model.hpp"
#include "core/vec.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_items.hpp"

namespace qaro::backend {

// Fluorescence is reported only for fluorescent owners.
QARO_HD physiology::LeafParameters turbid_static_leaf(const turbid::TurbidStaticPhysiologyOwnerParameters& p) {
    return {p.vcmax25, p.jmax25, p.rd25, p.ball_berry_slope, p.ball_berry_intercept,
            p.fluorescent == 1 ? p.quantum_yield : 0.0f};
}

// The four solved fields of a leaf class; an inactive owner keeps them 0 and
// counts as converged.
struct TurbidLeafClassResult {
    float an = 0.0f, gs = 0.0f, ci = 0.0f, phi_f = 0.0f;
    bool converged = true;
};

// The class's leaf model with its ci iteration resumed from `ci` for at most
// `max_iterations` steps; the result's ci resumes it again.
QARO_HD TurbidLeafClassResult turbid_static_leaf_class_from(const turbid::TurbidStaticPhysiologyOwnerParameters& p,
                                                            float temperature, float apar, float co2, float humidity,
                                                            float ci, uint32_t max_iterations, float tolerance) {
    TurbidLeafClassResult r;
    if (p.active == 0) return r;
    const physiology::LeafPhotosynthesis l = physiology::leaf_photosynthesis_from(
        temperature, apar, turbid_static_leaf(p), co2, humidity, ci, max_iterations, tolerance);
    r.an = l.an;
    r.gs = l.gs;
    r.ci = l.ci;
    r.phi_f = l.phi_f;
    r.converged = l.converged;
    return r;
}

QARO_HD TurbidLeafClassResult turbid_static_leaf_class(const turbid::TurbidStaticPhysiologyOwnerParameters& p,
                                                       float temperature, float apar, float co2, float humidity,
                                                       uint32_t max_iterations, float tolerance) {
    return turbid_static_leaf_class_from(p, temperature, apar, co2, humidity,
                                         physiology::initial_intercellular_co2(co2), max_iterations, tolerance);
}

// The shortwave fields a static-physiology state carries over from its radiation state.
constexpr uint32_t kTurbidCarriedShortwaveFields = 4;  // absorbed top, bottom, both faces, APAR
constexpr uint32_t kTurbidFieldApar = 3;
constexpr uint32_t kTurbidFieldTemperature = 6;
constexpr uint32_t kTurbidFieldAn = 7;
constexpr uint32_t kTurbidFieldGs = 8;
constexpr uint32_t kTurbidFieldCi = 9;
constexpr uint32_t kTurbidFieldPhiF = 10;

// Sample s of a device request: all 30 planes and the convergence word.
QARO_HD void assemble_turbid_static_physiology_item(const DeviceStaticPhysiologyRequest& r, uint32_t s) {
    const uint64_t n = r.sample_count;
    const float* in = reinterpret_cast<const float*>(static_cast<uintptr_t>(r.radiation_state));
    float* out = reinterpret_cast<float*>(static_cast<uintptr_t>(r.output_state));
    uint32_t* convergence = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r.output_convergence));
    const uint64_t* offsets = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(r.owner_offsets));
    for (uint32_t k = 0; k < kTurbidStatePlaneCount; ++k) out[k * n + s] = 0.0f;
    out[kTurbidPSunPlane * n + s] = in[kTurbidPSunPlane * n + s];
    out[kTurbidLeafAreaPlane * n + s] = in[kTurbidLeafAreaPlane * n + s];
    convergence[s] = kTurbidBothConverged;
    const uint32_t o = turbid_owner_of_sample(offsets, r.owner_count, s);
    if (o == r.owner_count) return;
    const turbid::TurbidStaticPhysiologyOwnerParameters& p =
        reinterpret_cast<const turbid::TurbidStaticPhysiologyOwnerParameters*>(
            static_cast<uintptr_t>(r.owner_parameters))[o];
    const float co2 = reinterpret_cast<const float*>(static_cast<uintptr_t>(r.co2))[o];
    const float humidity = reinterpret_cast<const float*>(static_cast<uintptr_t>(r.relative_humidity))[o];
    uint32_t word = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t f = 0; f < kTurbidCarriedShortwaveFields; ++f)
            out[turbid_state_plane(c, f) * n + s] = in[turbid_state_plane(c, f) * n + s];
        const float temperature = c == 0 ? p.temperature_sunlit : p.temperature_shaded;
        out[turbid_state_plane(c, kTurbidFieldTemperature) * n + s] = temperature;
        const TurbidLeafClassResult l =
            turbid_static_leaf_class(p, temperature, in[turbid_state_plane(c, kTurbidFieldApar) * n + s], co2,
                                     humidity, r.max_iterations, r.tolerance);
        out[turbid_state_plane(c, kTurbidFieldAn) * n + s] = l.an;
        out[turbid_state_plane(c, kTurbidFieldGs) * n + s] = l.gs;
        out[turbid_state_plane(c, kTurbidFieldCi) * n + s] = l.ci;
        out[turbid_state_plane(c, kTurbidFieldPhiF) * n + s] = l.phi_f;
        if (l.converged) word |= c == 0 ? kTurbidSunlitConverged : kTurbidShadedConverged;
    }
    convergence[s] = word;
}

}  // namespace qaro::backend
