#pragma once
// Device buffers of the OptiX scene's resident Turbid tables, keyed by id, and
// the views the CUDA launchers read. The scene owns every address (from the
// CUDA allocator), releases replaced ones after each commit and all of them in
// free_gpu; the scene device record reads the field records.
#include <cstdint>
#include <vector>

#include "optix/optix_host_api.hpp"

namespace qaro::optix {

// One resident domain: its pool's 96-byte samples and u64 owner offsets.
struct TurbidDomainBuffers {
    DevicePtr samples = 0;
    DevicePtr owner_offsets = 0;
    uint64_t resident_revision = 0;  // of the domain whose pool was uploaded
    uint64_t buffer_generation_id = 0;
};

// One resident state: 30 f32 planes and a convergence word per sample, and the
// sample-major direct and diffuse spectra of a device radiation state.
struct TurbidStateBuffers {
    DevicePtr state = 0;
    DevicePtr convergence = 0;
    DevicePtr direct_spectrum = 0;   // 0 for states committed from the host
    DevicePtr diffuse_spectrum = 0;  // 0 for states committed from the host
    uint32_t band_count = 0;
    uint64_t resident_revision = 0;  // the state revision whose data the buffers hold
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
};

// One resident field: six device arrays, then their counts and identities.
struct TurbidFieldBuffers {
    DevicePtr cells = 0;          // DeviceTurbidFieldCell per host cell
    DevicePtr bounds = 0;         // DeviceTurbidFieldBounds per owner
    DevicePtr bins = 0;           // 32 DeviceTurbidFieldBin per cell
    DevicePtr front_source = 0;   // cells x 32 x band count f32
    DevicePtr back_source = 0;    // cells x 32 x band count f32
    DevicePtr instance_map = 0;   // u32 per scene instance: owner index or 0xFFFFFFFF
    uint32_t band_count = 0;
    uint32_t instance_map_entries = 0;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
};

// The device addresses and counts of one resident domain.
struct TurbidDomainDeviceView {
    DevicePtr samples = 0;
    DevicePtr owner_offsets = 0;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
};

// The device addresses of one resident state.
struct TurbidStateDeviceView {
    DevicePtr state = 0;
    DevicePtr convergence = 0;
    DevicePtr direct_spectrum = 0;
    DevicePtr diffuse_spectrum = 0;
    uint32_t band_count = 0;
};

}  // namespace qaro::optix
