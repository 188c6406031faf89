#pragma once
// One photon of a flux run and its tallies: energy arriving at and leaving the
// vertical grid columns, and (with media) what is absorbed per column,
// triangle, medium and on the terrain, what escapes and what was emitted.
#include <cstdint>

#include "embree/embree_scene_manager.hpp"
#include "embree/photon_emission.hpp"

namespace qaro::embree {

struct SharedTableLog;

// Fixed values of a flux run.
struct FluxSetup {
    int32_t nx = 0, ny = 0, n_bands = 0;
    int32_t max_bounces = 0;  // column arrivals recorded per photon; 0 records all
    float cx = 0.0f, cy = 0.0f;
    double energy = 0.0;      // energy unit of one photon before the source probability
    float prob_sun = 1.0f;
    int32_t max_depth = 0, rr_depth = 0;
};

// One tally slot's accumulators (the per-triangle one is shared by all slots);
// a null pointer is not tallied.
struct FluxTallies {
    double* arrivals = nullptr;
    double* departures = nullptr;
    double* arrivals_sun = nullptr;
    double* arrivals_sky = nullptr;
    double* absorbed = nullptr;
    double* absorbed_sun = nullptr;
    double* absorbed_sky = nullptr;
    double* absorbed_triangle = nullptr;     // shared by all slots
    SharedTableLog* triangle_log = nullptr;  // this slot's additions to `absorbed_triangle`
    const int32_t* primitive_offsets = nullptr;  // per instance, its first global primitive
    int32_t n_prims = 0;
    double* absorbed_medium = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// `photon` is the worker's scratch, reset here for every photon.
void flux_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                         const FluxTallies& tallies, Photon& photon);
void flux_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                       const FluxTallies& tallies, Photon& photon);

}  // namespace qaro::embree
