#pragma once
// Birth of a forward or flux photon: its generator is seeded from its global
// index, the source (sun or sky) is chosen, and the photon is placed above a
// periodic tile or around the scene's bounding box with its spectral weights.
#include <cstdint>
#include <vector>

#include "core/sampling.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

struct Photon {
    std::vector<double> weights;  // per band; times `energy` it is the energy carried
    double start_weight = 1.0;    // largest weight at emission: the scale of the termination tests
    float3 origin{0.0f, 0.0f, 0.0f};
    float3 direction{0.0f, 0.0f, -1.0f};
    StraightRay ray;      // the ray in flight (from origin along direction at emission)
    double energy = 0.0;  // the run's photon energy over the chosen source's probability
    bool from_sun = true;
    bool periodic = false;
    int32_t repetitions = 0;
};

// Puts a photon back to its state before emission, keeping the weights' storage.
void reset_photon(Photon& photon);

// False when no photon is emitted (grazing or missing sun, empty band set, or a
// source of probability 0); such a photon still counts in the run's total.
bool emit_photon(const EmbreeSceneManager& scene, int64_t photon_index, int32_t n_bands, RNG& rng, Photon& photon,
                 float area_width, float area_height, double photon_energy, float prob_sun);

}  // namespace qaro::embree
