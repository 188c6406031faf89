/*
 * Fills two kinds of process request for two owners, with values a test can vary by argument. Each
 * builder writes the storage vectors first and binds the views last, since later growth of a
 * vector could move its data.
 */
#pragma once
// Turbid process requests for two-owner tetrahedral domains: a radiation
// request of uniform optics and a static-physiology request with one active,
// fluorescent owner and one inactive owner.
#include <cstdint>
#include <vector>

#include "turbid/turbid_process_requests.hpp"

namespace turbid_process_fixtures {

using namespace qaro::backend;

inline OwnedTurbidRadiationRequest radiation_request(const std::vector<float>& wavelengths, float reflectance = 0.1f,
                                              float back_reflectance = 0.1f, float transmittance = 0.1f) {
    OwnedTurbidRadiationRequest r;
    r.workflow_revision = 2;
    r.wavelengths_storage = wavelengths;
    const size_t b = wavelengths.size();
    r.band_widths_storage.assign(b, 10.0f);
    r.direct_irradiance_storage.assign(b, 1.0f);
    r.sky_radiance_storage.assign(b, 0.2f);
    for (uint64_t k = 0; k < 2; ++k) {
        // The same instance, component and medium ids that component(k) in the Turbid fixtures
        // gives, so the request fits a domain of two such tetrahedra.
        r.owners_storage.push_back({100 + k, k + 1, 500 + k, static_cast<int32_t>(k), static_cast<int32_t>(k)});
        // Optics are stored owner by owner: band i of owner k is at k * b + i, so with three bands
        // owner 1 starts at 3.
        for (size_t i = 0; i < b; ++i) {
            r.reflectance_storage.push_back(reflectance);
            r.back_reflectance_storage.push_back(back_reflectance);
            r.transmittance_storage.push_back(transmittance);
        }
    }
    r.rays_per_sample = 1;
    r.max_depth = 1;
    r.bind_views();
    return r;
}

inline OwnedTurbidStaticPhysiologyRequest static_request(uint32_t max_iterations, float temperature = 298.15f) {
    OwnedTurbidStaticPhysiologyRequest r;
    r.workflow_revision = 3;
    r.radiation_token = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    qaro::turbid::TurbidStaticPhysiologyOwnerParameters p;
    p.vcmax25 = 50.0f;
    p.jmax25 = 90.0f;
    p.rd25 = 1.0f;
    p.ball_berry_slope = 9.0f;
    p.ball_berry_intercept = 0.02f;
    p.quantum_yield = 0.6f;
    p.active = 1;
    p.fluorescent = 1;
    p.temperature_sunlit = temperature;
    p.temperature_shaded = temperature;
    // Both owners are copies of p and differ only in the active flag; the second keeps fluorescent
    // set.
    r.owners_storage = {p, p};
    r.owners_storage[1].active = 0;
    // One entry per owner, in the order of the owners above.
    r.co2_storage = {400.0f, 400.0f};
    r.relative_humidity_storage = {0.6f, 0.6f};
    r.max_iterations = max_iterations;
    r.tolerance = 0.01f;
    r.bind_views();
    return r;
}

}  // namespace turbid_process_fixtures
