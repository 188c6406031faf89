#pragma once
// Periodic images on Vulkan: extra top-level instances that put into the tile
// column every copy of an instance reaching past a wall (core/periodic_images.hpp).
// Each carries its original's custom index, so every hit reads the user's
// instance; the traced top-level instance is the ray query's instance id.
#include <vector>

#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

// The top-level records of the images the scene's instances need (none unless the scene repeats).
std::vector<VkAccelerationStructureInstanceKHR> periodic_image_records(const VulkanSceneManager& scene);

// Copies the scene's periodic tile into a push block with tile_x, tile_y and tile_repetitions.
template <typename Push>
void set_push_tile(Push& push, const VulkanSceneManager& scene) {
    push.tile_x = scene.scene_x_size;
    push.tile_y = scene.scene_y_size;
    push.tile_repetitions = scene.repetitive_count;
}

}  // namespace qaro::vulkan
