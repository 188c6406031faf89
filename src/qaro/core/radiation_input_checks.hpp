#pragma once
// Value checks of the radiation inputs the energy-balance and turbid-leaf runs
// of every backend take from the caller: the sun's irradiance and the sky's
// radiances within [0, kMaxRadiance], optics within [0, 1] and a sun direction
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

inline void require_radiance_input(InputValues v, const char* name) {
    if (v.data != nullptr) require_radiance_values(v.data, v.size, name);
}

inline void require_unit_input(InputValues v, const char* name) {
    if (v.data != nullptr) require_unit_interval_values(v.data, v.size, name);
}

inline void require_shortwave_inputs(const ShortwaveInputs& in) {
    require_radiance_input(in.sun_irradiance, "sun_irradiance");
    require_radiance_input(in.sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiance_input(in.sky_directional_table, "sky_directional_table");
    require_unit_input(in.sw_albedos, "sw_albedos");
    require_unit_input(in.sw_reflectance, "sw_reflectance");
    require_unit_input(in.sw_back_reflectance, "sw_back_reflectance");
    require_unit_input(in.sw_transmittance, "sw_transmittance");
}

// The arrays of a turbid-leaf reverse transport (any backend).
struct LeafTransportInputs {
    InputValues sun_irradiance, sky_diffuse_radiance, sky_directional_table;
    InputValues medium_reflectance, medium_back_reflectance, medium_transmittance;
    InputValues instance_lw_radiance, instance_emissivity;  // read in thermal mode only
};

// Radiances and irradiances within [0, kMaxRadiance]; leaf optics and
// emissivities within [0, 1] (a transmittance above 1 would let a path gain
// energy without end).
inline void require_leaf_transport_inputs(const LeafTransportInputs& in, bool thermal_mode) {
    require_radiance_input(in.sun_irradiance, "sun_irradiance");
    require_radiance_input(in.sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiance_input(in.sky_directional_table, "sky_directional_table");
    require_unit_input(in.medium_reflectance, "medium_reflectance");
    require_unit_input(in.medium_back_reflectance, "medium_back_reflectance");
    require_unit_input(in.medium_transmittance, "medium_transmittance");
    if (!thermal_mode) return;
    require_radiance_input(in.instance_lw_radiance, "instance_lw_radiance");
    require_unit_input(in.instance_emissivity, "instance_emissivity");
}

inline void require_sun_direction(float x, float y, float z) {
    require_direction_or_zero(float3{x, y, z}, "sun direction");
}

}  // namespace qaro::backend
