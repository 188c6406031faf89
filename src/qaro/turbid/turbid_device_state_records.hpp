#pragma once
// Device layouts of resident Turbid states and the records the CUDA Turbid
// kernels exchange with their host launchers. A state lives in one buffer of 30
// planes of n f32 (plane 0 p_sun, 1-14 the sunlit values of the fourteen state
// fields in field order, 15-28 the shaded ones, 29 the leaf area) and one u32
// convergence word per sample (bit 0 sunlit, bit 1 shaded). Every offset is
// pinned: the kernels read these records raw.
#include <stddef.h>
#include <stdint.h>

#include "core/vec.hpp"

namespace qaro::backend {

constexpr uint32_t kTurbidStatePlaneCount = 30;
constexpr uint32_t kTurbidStateFieldPlanes = 14;
constexpr uint32_t kTurbidPSunPlane = 0;
constexpr uint32_t kTurbidLeafAreaPlane = 29;
constexpr uint32_t kTurbidSunlitConverged = 1u;
constexpr uint32_t kTurbidShadedConverged = 2u;
constexpr uint32_t kTurbidBothConverged = 3u;

// Plane of field `field` (0 .. 13) of leaf class `shaded` (0 sunlit, 1 shaded).
QARO_HD uint32_t turbid_state_plane(uint32_t shaded, uint32_t field) {
    return 1u + kTurbidStateFieldPlanes * shaded + field;
}

// One owner and band of a radiation-stage state (index owner x bands + band).
struct DeviceRadiationAggregate {
    double leaf_area = 0.0;
    double p_sun = 0.0;
    double absorbed_sw_direct = 0.0;
    double absorbed_sw_diffuse = 0.0;
    uint64_t support = 0;
};
static_assert(sizeof(DeviceRadiationAggregate) == 40, "radiation aggregate is a fixed device layout");
static_assert(offsetof(DeviceRadiationAggregate, p_sun) == 8, "radiation aggregate layout");
static_assert(offsetof(DeviceRadiationAggregate, absorbed_sw_direct) == 16, "radiation aggregate layout");
static_assert(offsetof(DeviceRadiationAggregate, absorbed_sw_diffuse) == 24, "radiation aggregate layout");
static_assert(offsetof(DeviceRadiationAggregate, support) == 32, "radiation aggregate layout");

// One owner and requested field of a state reduction (index owner x fields + field).
struct DeviceMoments {
    double leaf_area = 0.0;
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double p_sun = 0.0;
    uint64_t support = 0;
    uint64_t converged = 0;  // samples converged in both leaf classes
};
static_assert(sizeof(DeviceMoments) == 64, "state moments are a fixed device layout");
static_assert(offsetof(DeviceMoments, mean) == 8, "state moments layout");
static_assert(offsetof(DeviceMoments, sunlit_mean) == 16, "state moments layout");
static_assert(offsetof(DeviceMoments, shaded_mean) == 24, "state moments layout");
static_assert(offsetof(DeviceMoments, second_moment) == 32, "state moments layout");
static_assert(offsetof(DeviceMoments, p_sun) == 40, "state moments layout");
static_assert(offsetof(DeviceMoments, support) == 48, "state moments layout");
static_assert(offsetof(DeviceMoments, converged) == 56, "state moments layout");

// The only argument of the static-physiology kernel, passed by value.
struct DeviceStaticPhysiologyRequest {
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint64_t radiation_state = 0;   // radiation-stage state planes (input)
    uint64_t owner_offsets = 0;     // owners + 1 u64 sample offsets
    uint64_t owner_parameters = 0;  // 36-byte owner parameter records
    uint64_t co2 = 0;               // f32 per owner
    uint64_t relative_humidity = 0;  // f32 per owner
    uint32_t max_iterations = 0;
    float tolerance = 0.0f;
    uint64_t output_state = 0;
    uint64_t output_convergence = 0;
};
static_assert(sizeof(DeviceStaticPhysiologyRequest) == 72, "static physiology request is a fixed device layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, owner_count) == 4, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, radiation_state) == 8, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, owner_offsets) == 16, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, owner_parameters) == 24, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, co2) == 32, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, relative_humidity) == 40, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, max_iterations) == 48, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, tolerance) == 52, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, output_state) == 56, "static physiology request layout");
static_assert(offsetof(DeviceStaticPhysiologyRequest, output_convergence) == 64, "static physiology request layout");

}  // namespace qaro::backend
