#pragma once
// Sun transmittance of a first scattering point inside vegetation volumes, raised
// near the retro-direction: the shadow ray runs back through the gaps the camera
// ray already crossed (hotspot). Each volume the camera ray was inside gets its
// own conditional factor; the depth of every other volume applies unchanged.
#include <cmath>

#include "core/media_list.hpp"
#include "core/optical_turbid.hpp"

namespace qaro {

// shadow: the shadow ray's optical depth with per-entry lengths and depths for
// the tracked `view` list; view.path_lengths are the camera ray's lengths.
// s: unit direction toward the sun; v: unit direction back toward the sensor.
QARO_HD float hotspot_transmittance(const OpticalTurbidMediumData* media, int32_t n_media,
                                    const ShadowDepthResult& shadow, const MediaList& view, const float3& s,
                                    const float3& v) {
    const float sd[3] = {s.x, s.y, s.z};
    const float vd[3] = {v.x, v.y, v.z};
    float product = 1.0f;
    float counted_depth = 0.0f;
    for (int i = 0; i < view.count; ++i) {
        const int32_t m = view.medium_ids[i];
        if (m < 0 || m >= n_media) continue;
        const float shadow_length = shadow.tracked_lengths[i];
        const float depth = shadow.tracked_depths[i];
        if (!(shadow_length > 0.0f) || !(depth > 0.0f)) continue;
        product *= conditional_hotspot_transmittance(media[m], depth, shadow_length, view.path_lengths[i], sd, vd);
        counted_depth += depth;
    }
    return std::exp(-std::fmax(shadow.optical_depth - counted_depth, 0.0f)) * product;
}

// Transmittance of a ray whose optical depth is in `ray`: with the hotspot
// correction for the volumes a correlated ray crossed (`other`, with its
// lengths; `other_direction` points back along it), else plain exp(-tau).
QARO_HD float correlated_transmittance(const OpticalTurbidMediumData* media, int32_t n_media,
                                       const ShadowDepthResult& ray, const MediaList* other,
                                       const float3& ray_direction, const float3& other_direction) {
    if (other == nullptr) return std::exp(-ray.optical_depth);
    return hotspot_transmittance(media, n_media, ray, *other, ray_direction, other_direction);
}

}  // namespace qaro
