#pragma once
// Scattering steps shared by the forward and flux photons: a bounce off an
// opaque surface, and a leaf met inside an optical turbid medium (its normal
// from the medium's leaf-angle distribution, then a bounce off that leaf).
#include <cstdint>

#include "core/sampling.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/photon_emission.hpp"

namespace qaro::embree {

// Local frame of a scattering point and the direction back along the arriving photon.
struct ScatterFrame {
    Frame frame;
    float3 wo;
};

ScatterFrame scatter_frame(const float3& normal, const float3& direction);

// A leaf struck inside a medium: its material, the side struck and the frame on
// its normal turned toward the photon.
struct LeafStrike {
    const MaterialData* material = nullptr;
    int32_t medium_id = -1;
    bool back_side = false;
    ScatterFrame local;
};

// Validates the medium and its leaf material and samples the leaf normal;
// false when the medium or its material is not usable (the photon ends).
bool medium_leaf(const EmbreeSceneManager& scene, int32_t medium_id, const float3& direction, RNG& rng,
                 LeafStrike& leaf);

// Samples the next direction off an opaque surface, updates the weights with
// the BSDF and Russian roulette, starts the photon's ray off the surface and
// counts the depth. False when the photon ends. `window`: the scene's surface window.
bool scatter_off_surface(const EmbreeSceneManager& scene, const HitRecord& hit, const ScatterFrame& local,
                         Photon& photon, RNG& rng, int32_t& depth, int32_t rr_depth, float window);

// The same off a leaf inside a medium, with the reflect/transmit choice from
// the band-averaged spectra; the photon's next ray starts at the event.
bool scatter_off_leaf(const EmbreeSceneManager& scene, const LeafStrike& leaf, const float3& event_position,
                      Photon& photon, RNG& rng, int32_t& depth, int32_t rr_depth);

// A photon of a periodic scene that leaves the tile without a hit re-enters
// through the opposite wall while its wraps last; false when it escapes.
bool wrap_escaping_photon(const EmbreeSceneManager& scene, Photon& photon, int32_t& wraps);

// Cosine-weighted sample triple: three draws r1, r2, r3 handed over as (r3, r2, r1).
void draw_scatter_sample(RNG& rng, float u[3]);

}  // namespace qaro::embree
