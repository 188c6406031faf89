#pragma once
// Value checks of the radiation inputs the energy-balance runs of every backend
// take from the caller: the sun's irradiance and the sky's radiances within
// [0, kMaxRadiance], the short-wave optics within [0, 1] and a sun direction
// with bounded components (exactly zero: no sun). Lengths are the runs' own
// checks; these come after them.
#include <cstddef>

#include "core/input_checks.hpp"
#include "core/vec.hpp"

namespace qaro::backend {

// An optional input array, absent when `data` is null.
struct InputValues {
    const float* data = nullptr;
    size_t size = 0;
};

struct ShortwaveInputs {
    InputValues sun_irradiance, sky_diffuse_radiance, sky_directional_table;
    InputValues sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance;
};

inline void require_shortwave_inputs(const ShortwaveInputs& in) {
    const auto radiance = [](InputValues v, const char* name) {
        if (v.data != nullptr) require_radiance_values(v.data, v.size, name);
    };
    const auto unit = [](InputValues v, const char* name) {
        if (v.data != nullptr) require_unit_interval_values(v.data, v.size, name);
    };
    radiance(in.sun_irradiance, "sun_irradiance");
    radiance(in.sky_diffuse_radiance, "sky_diffuse_radiance");
    radiance(in.sky_directional_table, "sky_directional_table");
    unit(in.sw_albedos, "sw_albedos");
    unit(in.sw_reflectance, "sw_reflectance");
    unit(in.sw_back_reflectance, "sw_back_reflectance");
    unit(in.sw_transmittance, "sw_transmittance");
}

inline void require_sun_direction(float x, float y, float z) {
    require_direction_or_zero(float3{x, y, z}, "sun direction");
}

}  // namespace qaro::backend
