#pragma once
// Camera sample paths through scenes with optical turbid media: free paths
// between leaves inside vegetation volumes, leaf normals from the volumes'
// leaf-angle distributions, boundary crossings and periodic wraps, with the
// direct sun of every scattering event attenuated by the media along the
// shadow ray (hotspot-corrected at the first event).
#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "embree/backward_path_steps.hpp"

namespace qaro::embree {

// Traces one camera ray (after the terrain-following start) into the worker's
// scratch; the worker seeds `rng`, resets the scratch and accumulates the sample.
void backward_path_media(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, float3 origin,
                         float3 direction);

// Sun transmittance from a scattering point: the plain exp(-tau) of the shadow
// ray, and the hotspot-corrected value (equal to it beyond the first event).
struct SunTransmittance {
    bool blocked = true;
    float plain = 0.0f;
    float corrected = 0.0f;
};

// `view` is the camera ray's volume list at the first event (depth 0), else null;
// `toward_sensor` the unit direction back along the arriving ray.
// `ray` is the shadow ray toward the sun.
SunTransmittance media_sun_transmittance(const SurfacePathContext& ctx, const StraightRay& ray, const MediaList& path,
                                         const MediaList* view, const float3& toward_sensor);

}  // namespace qaro::embree
