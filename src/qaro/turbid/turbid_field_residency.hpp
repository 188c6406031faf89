#pragma once
// Which Turbid fields a scene holds resident, at which revision and buffer
// generation, with the scene's seven field counters. On the CPU backend the host
// table is the residency and a field's buffer generation is its revision.
#include <cstdint>
#include <vector>

#include "turbid/turbid_residency.hpp"

namespace qaro::backend {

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

// The front and back spectral source arrays of a resident field as the device holds them.
struct TurbidFieldSpectraDiagnostic {
    std::vector<float> front;
    std::vector<float> back;
};

}  // namespace qaro::backend
