/*
 * Deals photon chunks to workers under one lock and checks a scene before a photon run. A worker
 * loops over take, traces the range it got and calls release; the held mark keeps a slot with one
 * worker at a time, and release moves that slot on to its next chunk.
 */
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

PhotonChunks::PhotonChunks(int64_t first, int64_t end, int slots)
    : first_(first), end_(end), slots_(slots), next_(static_cast<size_t>(slots), 0), held_(static_cast<size_t>(slots), 0) {}

bool PhotonChunks::take(int& slot, int64_t& begin, int64_t& stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    int best = -1;
    // Ties go to the lowest slot. With 3 slots from photon 0, slot 1 after one finished chunk
    // starts its next at 64 * (1 * 3 + 1) = 256.
    for (int s = 0; s < slots_; ++s)
        if (held_[s] == 0 && chunk_begin(s) < end_ && (best < 0 || next_[s] < next_[best])) best = s;
    if (best < 0) return false;
    held_[best] = 1;
    slot = best;
    begin = chunk_begin(best);
    stop = std::min(begin + kPhotonChunk, end_);
    return true;
}

void PhotonChunks::release(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[slot] = 0;
    ++next_[slot];
}

}  // namespace qaro::embree
