#pragma once
// What a photon walk reads of a scene beyond the common view: the height of
// the plane photons of a periodic tile are born above, and the instance count
// that bounds per-triangle tallies.
#include <cstdint>

#include "core/walks/scene_view.hpp"

namespace qaro::walks {

struct PhotonView {
    SceneView scene;
    float measurement_plane = 0.0f;
    int32_t instance_count = 0;
};

}  // namespace qaro::walks
