#pragma once
// The Embree 4 calls the CPU backend uses. On Embree 3 (Debian 12) the few that
// differ are adapted here; everything else is the same API under both headers.
#if QARO_EMBREE_VERSION >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace qaro::embree {

// Closest hit of one ray; rayhit.hit.geomID is RTC_INVALID_GEOMETRY_ID on a miss.
inline void rtc_intersect1(RTCScene scene, RTCRayHit& rayhit) {
#if QARO_EMBREE_VERSION >= 4
    rtcIntersect1(scene, &rayhit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &rayhit);
#endif
}

// Any hit along the ray; sets ray.tfar to -inf when something occludes it.
inline void rtc_occluded1(RTCScene scene, RTCRay& ray) {
#if QARO_EMBREE_VERSION >= 4
    rtcOccluded1(scene, &ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
#endif
}

// Instance id of the hit at the top level (the only level the CPU scene uses).
inline unsigned hit_instance_id(const RTCRayHit& rayhit) { return rayhit.hit.instID[0]; }

}  // namespace qaro::embree
