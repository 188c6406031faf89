#pragma once
// Periodic images on OptiX: extra instance records that put into the tile
// column every copy of an instance reaching past a wall (core/periodic_images.hpp).
// Each carries its original's instance id, so every hit reads the user's
// instance; the traced record is the hit's instance index.
#include <vector>

#include "optix/scene_manager.hpp"

namespace qaro::optix {

// Whether the scene repeats over a periodic tile.
bool scene_repeats(const SceneManager& scene);

// The records of the images the scene's instances need (none unless the scene
// repeats), to follow the user's records in the instance build input.
std::vector<OptixInstance> periodic_image_records(const SceneManager& scene);

}  // namespace qaro::optix
