// Camera rays in packets: the lanes' query distances and hits come from the
// path's own first trace, run on a stand-in tracer, so the packet answers
// exactly the query a single ray would have made.
#include "embree/camera_packets.hpp"

#include <cstring>

namespace qaro::embree {
namespace {

// Stands in for the tracer in a path's first trace: records the query distance
// the trace asks for and answers with `answer` (a miss at that distance when none).
struct LaneTracer {
    walks::PeriodicTile tile_;
    float window_ = 0.0f;
    const backend::RayHit* answer = nullptr;
    mutable float asked = 0.0f;

    walks::PeriodicTile tile() const { return tile_; }
    float window() const { return window_; }

    backend::RayHit trace(const StraightRay&, float t_max) const {
        asked = t_max;
        if (answer != nullptr) return *answer;
        backend::RayHit miss;
        miss.t = t_max;
        return miss;
    }
};

struct Uncounted {
    void count_ray_cast(walks::RayKind) const {}
};

// What walks::camera_trace reads of a walk.
struct LaneWalk {
    const LaneTracer& tracer;
    Uncounted tally;
};

backend::RayHit first_trace(const LaneTracer& tracer, const StraightRay& ray) {
    LaneWalk walk{tracer, {}};
    return walks::camera_trace(walk, ray, 0, 0);
}

void put_lane(RTCRayHit8& packet, int k, const RTCRayHit& rh) {
    packet.ray.org_x[k] = rh.ray.org_x, packet.ray.org_y[k] = rh.ray.org_y, packet.ray.org_z[k] = rh.ray.org_z;
    packet.ray.tnear[k] = rh.ray.tnear;
    packet.ray.dir_x[k] = rh.ray.dir_x, packet.ray.dir_y[k] = rh.ray.dir_y, packet.ray.dir_z[k] = rh.ray.dir_z;
    packet.ray.time[k] = rh.ray.time;
    packet.ray.tfar[k] = rh.ray.tfar;
    packet.ray.mask[k] = rh.ray.mask;
    packet.ray.id[k] = rh.ray.id;
    packet.ray.flags[k] = rh.ray.flags;
    packet.hit.geomID[k] = rh.hit.geomID;
    packet.hit.primID[k] = rh.hit.primID;
    packet.hit.instID[0][k] = rh.hit.instID[0];
}

RTCRayHit get_lane(const RTCRayHit8& packet, int k) {
    RTCRayHit rh;
    rh.ray.org_x = packet.ray.org_x[k], rh.ray.org_y = packet.ray.org_y[k], rh.ray.org_z = packet.ray.org_z[k];
    rh.ray.tnear = packet.ray.tnear[k];
    rh.ray.dir_x = packet.ray.dir_x[k], rh.ray.dir_y = packet.ray.dir_y[k], rh.ray.dir_z = packet.ray.dir_z[k];
    rh.ray.time = packet.ray.time[k];
    rh.ray.tfar = packet.ray.tfar[k];
    rh.ray.mask = packet.ray.mask[k];
    rh.ray.id = packet.ray.id[k];
    rh.ray.flags = packet.ray.flags[k];
    rh.hit.Ng_x = packet.hit.Ng_x[k], rh.hit.Ng_y = packet.hit.Ng_y[k], rh.hit.Ng_z = packet.hit.Ng_z[k];
    rh.hit.u = packet.hit.u[k], rh.hit.v = packet.hit.v[k];
    rh.hit.primID = packet.hit.primID[k];
    rh.hit.geomID = packet.hit.geomID[k];
    rh.hit.instID[0] = packet.hit.instID[0][k];
    return rh;
}

}  // namespace

void trace_camera_packet(const EmbreeSceneManager& scene, const EmbreeTracer& tracer, CameraPacket& packet) {
    const walks::PeriodicTile tile = tracer.tile();
    const float window = tracer.window();
    alignas(32) int valid[kCameraPacketWidth] = {};
    float limits[kCameraPacketWidth];
    alignas(32) RTCRayHit8 rays;
    std::memset(&rays, 0, sizeof rays);
    for (int k = 0; k < packet.count; ++k) {
        const StraightRay& ray = packet.rays[k];
        const LaneTracer probe{tile, window};
        first_trace(probe, ray);
        limits[k] = probe.asked;
        // The single-ray query of a ray from a point that has met nothing: no filter.
        backend::Ray query;
        query.origin = ray.origin;
        query.direction = ray.direction;
        query.t_min = 0.0f;
        query.t_max = limits[k];
        if (!walks::traceable_ray(query)) continue;
        put_lane(rays, k, embree_ray_hit(query));
        valid[k] = -1;
    }
    rtc_intersect8(valid, scene.scene, rays);
    for (int k = 0; k < packet.count; ++k) {
        backend::RayHit found;
        found.t = limits[k];
        if (valid[k] != 0 && rays.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID)
            found = complete_embree_hit(scene, get_lane(rays, k), packet.rays[k].origin, packet.rays[k].direction);
        packet.hits[k] = first_trace(LaneTracer{tile, window, &found}, packet.rays[k]);
    }
}

}  // namespace qaro::embree
