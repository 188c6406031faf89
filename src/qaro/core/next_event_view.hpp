#pragma once
// Next-event estimate of a forward photon toward a viewing direction: the
// energy per steradian that one scattering event sends toward the view and
// that leaves the scene. It is the same for an opaque surface and for a leaf
// inside a vegetation medium (the leaf's normal and side as sampled for the
// collision): the BSDF of the struck side times |n . v| times the energy the
// photon carries, times the transmittance of the view ray to the top of the
// scene. Summed over a periodic tile's photons it is the mean radiance toward
// v times the tile area times cos(view zenith).
#include <cmath>
#include <cstdint>

#include "core/bsdf.hpp"
#include "core/material.hpp"
#include "core/media_hotspot.hpp"
#include "core/vec.hpp"

namespace qaro {

// Views the estimate skips: a local view direction grazing the scattering plane.
constexpr float kNextEventGrazing = 1e-6f;

QARO_HD bool next_event_view_usable(const float3& local_view) { return !(std::fabs(local_view.z) < kNextEventGrazing); }

// Transmittance of the view ray from a scattering event (its optical depth in
// `view_ray`). For the first scattering event of a sun photon the volumes it
// crossed on the way in (`sun_path`, with the lengths it travelled in each)
// raise it near the retro-direction, exactly as the camera path raises the
// sun's transmittance of its first event: the two rays are swapped, the joint
// probability of both gaps is the same. `view` is the view direction, `sun`
// the direction back along the photon's arrival. Null `sun_path`: plain
// exp(-tau). 0 when the ray is blocked.
QARO_HD float next_event_view_transmittance(const OpticalTurbidMediumData* media, int32_t n_media,
                                            const ShadowDepthResult& view_ray, const MediaList* sun_path,
                                            const float3& view, const float3& sun) {
    if (view_ray.blocked) return 0.0f;
    return correlated_transmittance(media, n_media, view_ray, sun_path, view, sun);
}

// Energy per steradian sent toward the view in band b: wo is the local
// direction back along the arriving photon, wv the local view direction, the
// photon carries weight x energy in that band.
QARO_HD double next_event_view_energy(const MaterialData& m, int band, const float3& wo, const float3& wv,
                                      const float* S, int n_bands, bool back_side, double weight, double energy,
                                      float transmittance) {
    const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, band, &wo, &wv, S, n_bands, back_side,
                                  false);
    return static_cast<double>(f) * weight * static_cast<double>(std::fabs(wv.z)) * energy *
           static_cast<double>(transmittance);
}

}  // namespace qaro
