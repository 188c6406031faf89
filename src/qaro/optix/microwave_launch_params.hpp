#pragma once
// The 280-byte launch record of the microwave pipelines ("params" of their
// programs), the device material record's layout and the per-pixel hit entry.
// Device code includes this header too, so it holds plain records only.
#include <cstddef>
#include <cstdint>

#include "core/sensor.hpp"

namespace qaro {

struct MicrowaveLaunchParams {
    uint64_t mw_film;
    uint32_t mw_width;
    uint32_t mw_height;
    uint32_t mw_n_channels;
    uint8_t reserved_20[4];
    uint64_t mw_traversable;
    uint64_t mw_materials;
    uint32_t mw_n_materials;
    uint8_t reserved_44[4];
    uint64_t mw_material_map;
    float mw_frequency;
    float mw_wavelength;
    float mw_air_temperature;
    float mw_atm_tau;
    SensorData mw_sensor;
    int32_t mw_max_depth;
    int32_t mw_spp;
    uint8_t reserved_216[8];
    uint64_t mw_hits;
    uint64_t mw_rngs;
    uint32_t mw_n_pixels;
    uint8_t reserved_244[16];
    float mw_scene_size[2];
    float mw_max_height;
    int32_t mw_num_repetitions;
    uint8_t reserved_276[4];
};
static_assert(sizeof(MicrowaveLaunchParams) == 280, "MicrowaveLaunchParams is a 280-byte wire format");
static_assert(offsetof(MicrowaveLaunchParams, mw_n_channels) == 16, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_traversable) == 24, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_n_materials) == 40, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_material_map) == 48, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_atm_tau) == 68, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_sensor) == 72, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_max_depth) == 208, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_hits) == 224, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_n_pixels) == 240, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_scene_size) == 260, "MicrowaveLaunchParams layout");
static_assert(offsetof(MicrowaveLaunchParams, mw_num_repetitions) == 272, "MicrowaveLaunchParams layout");

namespace mw {

// Byte offsets in the 96-byte device material record (MwMaterialData): the
// type; soils: parameters 0-8 (f32), the permittivity model (i32), the rms
// height and the twelfth value; vegetation and trunks: their parameters, then
// the table addresses, the bins A, B, C and a trunk's specular table.
constexpr size_t kMaterialRecordBytes = 96;
constexpr size_t kMaterialType = 0, kMaterialParams = 8;
constexpr size_t kSoilModel = 44, kSoilRms = 48, kSoilTwelfth = 52;
constexpr size_t kMaterialMueller = 40, kMaterialCosineCdf = 48, kMaterialAzimuthCdf = 56, kMaterialBins = 64;
constexpr size_t kTrunkSpecular = 80, kTrunkSpecularCount = 88;

}  // namespace mw

}  // namespace qaro
