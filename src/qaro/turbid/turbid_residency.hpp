#pragma once
// Residency bookkeeping of a scene's Turbid tables: which domains and states are
// resident at which revision and buffer generation, and the counters every
// backend keeps of its commits (the device counters stay 0 on the CPU).
#include <cstdint>
#include <vector>

namespace qaro::backend {

struct TurbidResidentBufferDiagnostics {
    uint64_t id = 0;  // domain id
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct TurbidDomainResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
};

struct TurbidStateResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
    uint64_t aggregate_download_count = 0;
    uint64_t sample_download_count = 0;
    uint64_t device_reduction_count = 0;
};

struct TurbidFieldResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
    uint64_t device_assembly_count = 0;
    uint64_t device_lookup_count = 0;
};

// Domain residency: entries by ascending domain id, then the domain counters.
struct TurbidResidencyDiagnostics {
    std::vector<TurbidResidentBufferDiagnostics> domains;
    TurbidDomainResidencyCounters counters;
};

struct TurbidResidentStateDiagnostics {
    uint64_t state_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
};

// State residency: entries by ascending state id, then the state counters.
struct TurbidStateResidencyDiagnostics {
    std::vector<TurbidResidentStateDiagnostics> states;
    TurbidStateResidencyCounters counters;
};

}  // namespace qaro::backend
