#pragma once
// The leaf-area sample pool of a Turbid domain: the records a sampler returns and
// a resident domain keeps whole. The sample record is read raw by the device
// code, so its 96-byte layout is fixed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_sampling_config.hpp"

namespace qaro::turbid {

// One leaf-area integration point of an owner's volume.
struct TurbidLeafAreaSample {
    uint64_t sample_id = 0;  // (stable owner tag << 32) | candidate index
    float position[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};
    float weight = 0.0f;  // leaf area the sample stands for
    uint32_t reserved = 0;
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    uint64_t property_ids[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TurbidLeafAreaSample) == 96);
static_assert(offsetof(TurbidLeafAreaSample, position) == 8);
static_assert(offsetof(TurbidLeafAreaSample, weight) == 32);
static_assert(offsetof(TurbidLeafAreaSample, instance_id) == 40);
static_assert(offsetof(TurbidLeafAreaSample, property_ids) == 64);

// The placed component that owns a run of samples; owner k is component k.
struct TurbidSampleOwner {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
};
static_assert(sizeof(TurbidSampleOwner) == 24);

}  // namespace qaro::turbid

namespace qaro::backend {

struct TurbidSamplingDebugResult {
    // Which sampler drew the pool: backend 0 optix, 1 vulkan, 2 embree.
    struct PrivateExecutionIdentity {
        uint8_t backend = 0;
        std::string executor;
        bool native = false;
    };

    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;
    std::vector<turbid::TurbidLeafAreaSample> samples;  // owner by owner
    std::vector<turbid::TurbidSampleOwner> owners;      // one per component, in order
    std::vector<uint64_t> owner_offsets;                // owners + 1 entries, 0 .. sample count
    std::vector<uint32_t> candidates_tested;            // one per owner
    PrivateExecutionIdentity identity;
};

}  // namespace qaro::backend
