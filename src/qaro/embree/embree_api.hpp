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

// Closest hits of a packet of rays: the lanes with valid[k] == -1 are traced,
// the others are left as they are; `valid` is aligned to 32 bytes. (The query's
// coherent mode, a frustum traversal, is slower on camera rays of a forest.)
#if QARO_EMBREE_VERSION >= 4
inline void rtc_intersect8(const int* valid, RTCScene scene, RTCRayHit8& rayhit) {
    rtcIntersect8(valid, scene, &rayhit);
}
#else
inline void rtc_intersect8(const int* valid, RTCScene scene, RTCRayHit8& rayhit) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect8(valid, scene, &context, &rayhit);
}
#endif

// Queries whose candidate hits pass a filter first: the filter receives the
// caller's context (a struct that begins with `QueryContext`) and clears
// valid[0] to refuse a hit. The scenes need kFilterSceneFlag.
#if QARO_EMBREE_VERSION >= 4
using QueryContext = RTCRayQueryContext;
constexpr RTCSceneFlags kFilterSceneFlag = RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS;

inline void init_query_context(QueryContext& context) { rtcInitRayQueryContext(&context); }

inline void rtc_intersect1_filtered(RTCScene scene, RTCRayHit& rayhit, QueryContext& context,
                                    RTCFilterFunctionN filter) {
    RTCIntersectArguments args;
    rtcInitIntersectArguments(&args);
    args.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
    args.context = &context;
    args.filter = filter;
    rtcIntersect1(scene, &rayhit, &args);
}

inline void rtc_occluded1_filtered(RTCScene scene, RTCRay& ray, QueryContext& context, RTCFilterFunctionN filter) {
    RTCOccludedArguments args;
    rtcInitOccludedArguments(&args);
    args.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
    args.context = &context;
    args.filter = filter;
    rtcOccluded1(scene, &ray, &args);
}
#else
using QueryContext = RTCIntersectContext;
constexpr RTCSceneFlags kFilterSceneFlag = RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION;

inline void init_query_context(QueryContext& context) { rtcInitIntersectContext(&context); }

inline void rtc_intersect1_filtered(RTCScene scene, RTCRayHit& rayhit, QueryContext& context,
                                    RTCFilterFunctionN filter) {
    context.filter = filter;
    rtcIntersect1(scene, &context, &rayhit);
}

inline void rtc_occluded1_filtered(RTCScene scene, RTCRay& ray, QueryContext& context, RTCFilterFunctionN filter) {
    context.filter = filter;
    rtcOccluded1(scene, &context, &ray);
}
#endif

// Instance id of the hit at the top level (the only level the CPU scene uses).
inline unsigned hit_instance_id(const RTCRayHit& rayhit) { return rayhit.hit.instID[0]; }

}  // namespace qaro::embree
