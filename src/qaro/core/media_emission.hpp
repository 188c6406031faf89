#pragma once
// Cell and orientation bin of the per-instance SIF source fields that leaves
// inside vegetation volumes emit from (core/shared/sif_source_field_formulas.h,
// which the camera shader shares): spatial grid over the instance's box, leaf
// normals binned in zenith x azimuth. (Their thermal emission is in
// core/shared/leaf_emission_formulas.h.)
#include <cstdint>

#include "core/shared/sif_source_field_formulas.h"
#include "core/vec.hpp"

namespace qaro {

// Cell (iz * ny + iy) * nx + ix of point p in the box [lo, hi] cut into dims.
QARO_HD int32_t sif_source_cell(const float* lo, const float* hi, const int32_t* dims, const float3& p) {
    return shared::sif_field_cell(p, float3{lo[0], lo[1], lo[2]}, float3{hi[0], hi[1], hi[2]}, dims[0], dims[1],
                                  dims[2]);
}

// Orientation bin zenith_bin * n_phi + azimuth_bin of a leaf normal, turned to
// the upper hemisphere first.
QARO_HD int32_t sif_orientation_bin(float3 n, int32_t n_theta, int32_t n_phi) {
    return shared::sif_leaf_orientation_bin(n, n_theta, n_phi);
}

}  // namespace qaro
