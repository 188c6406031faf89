#pragma once
// Host evaluators of the soil and trunk models over lists of incidence cosines
// or trunk-ground geometries. Each writes one row per input into `out`
// (row-major). The callers check the array shapes; the evaluators refuse a
// frequency that is not finite and > 0 and cosines that are not finite
// (std::invalid_argument), and a row that came out not finite
// (std::runtime_error: parameters outside the models' range).
#include <cstddef>

namespace qaro::mw {

// Rows [T_B,H, T_B,V, r_H, r_V] (active false) or [s_HH, s_HV, s_VH, s_VV] (active true).
void evaluate_soil(float frequency, const float* soil_parameters, const float* cosines, size_t count, bool active,
                   float* out);

// Rows [R_H, R_V]: smooth-surface reflectivities.
void evaluate_soil_reflectivity(float frequency, const float* soil_parameters, const float* cosines, size_t count,
                                bool allow_hallikainen, float* out);

// Rows [T_B,H, T_B,V, R_H, R_V] of the trunk wood.
void evaluate_trunk(float frequency, const float* trunk_parameters, const float* cosines, size_t count, float* out);

// Rows [s_HH, s_VV] of the trunk-ground double bounce; the geometry arrays hold count rows of 3.
void evaluate_trunk_ground(float frequency, const float* soil_parameters, const float* trunk_parameters,
                           const float* directions_to_trunk, const float* directions_to_ground,
                           const float* ground_normals, size_t count, float* out);

}  // namespace qaro::mw
