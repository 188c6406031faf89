#pragma once
// The lock a Turbid binding holds on its scene: the CPU scene is shared with
// threads that run without the interpreter lock, so its tables are changed and
// read under the scene's access lock; the OptiX scene is only reached with the
// interpreter lock held and needs none.
#include "embree/embree_scene_manager.hpp"
#include "module/scene_access_lock.hpp"
#include "optix/scene_manager.hpp"

namespace qaro::module {

inline SceneAccessLock scene_lock(embree::EmbreeSceneManager& scene, SceneAccess mode) {
    return {scene.access_mutex(), mode};
}

struct NoSceneLock {
    ~NoSceneLock() {}  // held for the call like a real lock
};
inline NoSceneLock scene_lock(SceneManager&, SceneAccess) { return {}; }

}  // namespace qaro::module
