#pragma once
// Camera rays in packets: the first traces of a block of camera paths through
// one Embree packet query. Camera rays of neighbouring pixels are coherent, so
// one packet traversal costs less than as many single ones; each lane's hit is
// exactly the one the path's own first trace (walks::camera_trace at depth 0)
// would give, so the paths go on from it unchanged.
#include "core/walks/camera_path.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {

constexpr int kCameraPacketWidth = 8;

// The first rays of up to kCameraPacketWidth camera paths and, once traced,
// their hits.
struct CameraPacket {
    int count = 0;
    StraightRay rays[kCameraPacketWidth];
    backend::RayHit hits[kCameraPacketWidth];
};

// Traces the packet's rays: hits[k] becomes walks::camera_trace(w, rays[k], 0, 0)
// of a walk over `tracer` on `scene`. Every ray must be a camera ray from a point
// (walks::first_camera_ray), one that no surface has stopped yet.
void trace_camera_packet(const EmbreeSceneManager& scene, const EmbreeTracer& tracer, CameraPacket& packet);

}  // namespace qaro::embree
