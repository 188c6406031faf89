#pragma once
// Which Turbid fields a scene holds resident, at which revision and buffer
// generation, with the scene's seven field counters. On the CPU backend the host
// table is the residency and a field's buffer generation is its revision.
#include <cstdint>
#include <vector>

namespace qaro::backend {

struct TurbidFieldResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;  // fields whose revision a commit changed
    uint64_t commit_count = 0;
    uint64_t device_assembly_count = 0;
    uint64_t device_lookup_count = 0;
};

struct TurbidResidentFieldDiagnostics {
    uint64_t field_id = 0;
    uint64_t domain_id = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct TurbidFieldResidencyDiagnostics {
    std::vector<TurbidResidentFieldDiagnostics> fields;  // ascending field id
    TurbidFieldResidencyCounters counters;
};

}  // namespace qaro::backend
