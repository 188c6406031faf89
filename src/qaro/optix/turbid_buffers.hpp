#pragma once
// Device buffers of the OptiX scene's resident Turbid tables. The scene device
// record reads the field records; the scene releases all of them in free_gpu.
#include <cstdint>

#include "optix/optix_host_api.hpp"

namespace qaro::optix {

struct TurbidDomainBuffers {
    DevicePtr samples = 0;
    DevicePtr owner_offsets = 0;
};

struct TurbidStateBuffers {
    DevicePtr buffers[4] = {0, 0, 0, 0};
};

// One resident field: six device arrays, then their counts.
struct TurbidFieldBuffers {
    DevicePtr cells = 0;          // DeviceTurbidFieldCell per cell
    DevicePtr bounds = 0;         // DeviceTurbidFieldBounds per owner
    DevicePtr bins = 0;           // 32 DeviceTurbidFieldBin per cell
    DevicePtr front_source = 0;   // band count x cells x 32 f32
    DevicePtr back_source = 0;    // band count x cells x 32 f32
    DevicePtr instance_map = 0;   // i32 per scene instance: owner index or -1
    uint32_t band_count = 0;
    uint32_t instance_map_entries = 0;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
};

}  // namespace qaro::optix
