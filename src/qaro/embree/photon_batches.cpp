#include "embree/photon_batches.hpp"

#include <stdexcept>
#include <string>

#include "embree/run_checks.hpp"

namespace qaro::embree {

std::pair<float, float> photon_domain_extent(const EmbreeSceneManager& scene) {
    if (scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f) return {scene.scene_x_size, scene.scene_y_size};
    return {scene.sensor.ortho_w, scene.sensor.ortho_h};
}

void check_photon_scene(const EmbreeSceneManager& scene, const char* run, int n_bands) {
    if (n_bands != scene.n_bands)
        throw std::invalid_argument(std::string(run) + " band count must match the scene's band count");
    SpectralUse use;
    use.sun = true;
    use.sky = true;
    check_scene_for_run(scene, use);
}

}  // namespace qaro::embree
