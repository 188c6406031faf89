#pragma once
// The scene relations bind each Turbid crown part to the backend instance whose
// leaves the camera path meets there. Relations that a batch build synthesizes
// number their parts 0, 1, 2, ..., whatever the scene's instances are, so with
// the ground added first they name the ground. A part must name an instance
// whose mesh carries an optical medium and lies where the part is; else the
// crown would render without its emission, so these checks raise instead.
#include <cstdint>

#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// Every part of the domain with `domain_key`; std::invalid_argument naming the
// first part whose instance does not carry its medium.
void require_domain_part_instances(const EmbreeSceneManager& scene, uint64_t domain_key);

// Every part of a domain whose resident field is an observation source of `kind`
// (what a camera run in that emission mode looks up by instance).
void require_observation_part_instances(const EmbreeSceneManager& scene, backend::TurbidObservationSourceKind kind);

}  // namespace qaro::embree
