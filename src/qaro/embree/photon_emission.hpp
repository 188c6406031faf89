#pragma once
// Forward and flux photons on the CPU: the photon (core/walks/photon_walk.hpp)
// with its band weights in a vector the worker reuses, the photon view of the
// CPU scene, and the birth of a photon there.
#include <cstdint>
#include <vector>

#include "core/walks/photon_walk.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

using Photon = walks::Photon<std::vector<double>>;

// What the photon walks read of the CPU scene.
walks::PhotonView photon_view(const EmbreeSceneManager& scene);

// Puts a photon back to its state before emission, keeping the weights' storage.
inline void reset_photon(Photon& photon) { walks::reset_photon(photon); }

// False when no photon is emitted (grazing or missing sun, empty band set, or a
// source of probability 0); such a photon still counts in the run's total.
bool emit_photon(const EmbreeSceneManager& scene, int64_t photon_index, int32_t n_bands, RNG& rng, Photon& photon,
                 float area_width, float area_height, double photon_energy, float prob_sun);

}  // namespace qaro::embree
