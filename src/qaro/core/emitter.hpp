#pragma once
// The sun-like emitter record shared by every scene manager (device layout, 80 bytes).
#include <cstdint>

#include "core/vec.hpp"

namespace qaro {

// Kind of the emitter; stored as given. The CPU renderers treat every kind as a distant sun.
enum class EmitterType : int32_t { sun = 0 };

struct EmitterData {
    EmitterType type = EmitterType::sun;
    float3 direction{0.0f, 0.0f, 0.0f};  // unit vector from the scene toward the sun
    uint32_t reserved0[3] = {};
    int32_t spectral_offset = 0;         // sun irradiance per band in the spectral table
    uint32_t reserved1[12] = {};
};
static_assert(sizeof(EmitterData) == 80, "EmitterData is a fixed device layout");

// Solid angle of the sun disc (sr); a camera ray inside it sees irradiance / this,
// divided in double precision and rounded once to f32.
constexpr double kSunSolidAngle = 6.794e-05;
// Cosine of the sun disc's angular radius (about 0.27 degrees).
constexpr float kSunDiscCosine = 0.999989f;

}  // namespace qaro
