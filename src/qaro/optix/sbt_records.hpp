#pragma once
// Host bytes of the shader binding table records: a 32-byte header packed by
// the driver for a program group, then the record's payload. The header packer
// is passed in (the driver's optixSbtRecordPackHeader, or a test's stand-in).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "optix/optix_host_api.hpp"
#include "optix/scene_device_record.hpp"

namespace qaro::optix {

constexpr size_t kSbtHeaderBytes = 32;
constexpr size_t kRaygenRecordBytes = 48;
constexpr size_t kMissRecordBytes = 48;
constexpr size_t kHitRecordBytes = 80;

// Writes the 32-byte header of `group` into `header`; returns an OptiX result
// code.
using SbtHeaderPacker = OptixResult (*)(OptixProgramGroup group, void* header);

// A 48-byte record: header, 16 zero bytes (raygen, main and eb miss records).
std::array<uint8_t, 48> header_only_record(SbtHeaderPacker pack, OptixProgramGroup group, const char* label);

// The microwave miss record: header, then three f32 of 2.725 (cosmic
// background, K).
std::array<uint8_t, 48> microwave_miss_record(SbtHeaderPacker pack, OptixProgramGroup group, const char* label);

// Main hit array: for mesh i, record 2i (radiance group) and 2i+1 (shadow
// group), both carrying its HitGroupData; empty for a scene without meshes.
std::vector<uint8_t> main_hit_records(SbtHeaderPacker pack, OptixProgramGroup radiance, OptixProgramGroup shadow,
                                      const std::vector<HitGroupData>& meshes, const char* label);

// Hit array of the single-group families (microwave, energy balance):
// max(meshes, 1) slots of two records; a slot without a mesh carries zeros.
std::vector<uint8_t> family_hit_records(SbtHeaderPacker pack, OptixProgramGroup group,
                                        const std::vector<HitGroupData>& meshes, const char* label);

}  // namespace qaro::optix
