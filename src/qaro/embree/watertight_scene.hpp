#pragma once
// Embree's fast triangle test can let a ray through an edge that two triangles
// of one mesh share when the ray meets the edge exactly, as a lidar beam aimed
// along a grid at a ground of triangles does. Meshes built in Embree's robust
// mode take a watertight test there. A lidar run traces the fast scene as every
// run does and asks a twin of its top level over robust meshes whether a
// surface lies before the fast hit: only then does the twin's hit replace it,
// so beams that meet no such edge keep their results.
#include <vector>

#include "embree/embree_api.hpp"

namespace qaro::embree {

class EmbreeSceneManager;
struct EmbreeMesh;

// One mesh's triangle scene, built with `flags` (scene_building.cpp).
RTCScene build_mesh_scene(RTCDevice device, const EmbreeMesh& mesh, RTCSceneFlags flags);

// Where the twin is asked for a surface before a fast hit at query distance t
// of a ray whose origin's largest coordinate has magnitude `origin_scale`: short
// of t by what the two tests' distances of one surface may differ, some float
// steps of the distances and coordinates involved (`window`: the scene's
// surface window, some float steps of its largest coordinate).
inline float before_fast_hit(float t, float origin_scale, float window) {
    return t - (t + origin_scale) * 0x1p-18f - window;
}

// The twin of a built scene's top level: its instances and periodic images
// under the same ids and transforms, over the scene's robust meshes. Made by a
// run before its workers start, while the scene cannot change.
class WatertightScene {
public:
    explicit WatertightScene(EmbreeSceneManager& scene);
    ~WatertightScene();
    WatertightScene(const WatertightScene&) = delete;
    WatertightScene& operator=(const WatertightScene&) = delete;

    RTCScene top() const { return top_; }

private:
    RTCScene top_ = nullptr;
};

}  // namespace qaro::embree
