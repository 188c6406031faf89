// Lidar radiometry every backend evaluates, written once for C++ and GLSL
// (see shared_language.h).
#ifndef QARO_LIDAR_FORMULAS_H
#define QARO_LIDAR_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Lambertian surface return at range R seen at |cos| c by a receiver of area A:
// energy * (A / R^2) * c / pi, per unit reflectance.
QARO_SHARED float lidar_surface_return(float energy, float area, float range, float cos_incidence) {
    return energy * (area / (range * range)) * cos_incidence / 3.14159265f;
}

// Volume backscatter phase factor of a leaf-angle distribution for a beam with
// zenith cosine mu.
QARO_SHARED float lidar_backscatter_gamma(int leaf_angle_type, float mu) {
    if (leaf_angle_type == 0) return 0.33333334f;
    if (leaf_angle_type == 1) return 0.625f * mu * mu + 0.125f;
    if (leaf_angle_type == 2) return 0.375f - 0.125f * mu * mu;
    return 0.25f * mu * mu + 0.25f;
}

// Bin holding range r (truncation), -1 outside [0, num_bins).
QARO_SHARED int lidar_range_bin(float r, float min_range, float resolution, int num_bins) {
    const float f = (r - min_range) / resolution;
    if (!(f >= 0.0f) || !(f < QARO_FLOAT(num_bins))) return -1;
    return QARO_INT(f);
}

QARO_SHARED float lidar_bin_centre(int k, float min_range, float resolution) {
    return min_range + (QARO_FLOAT(k) + 0.5f) * resolution;
}

// First bin whose centre lies at or beyond ra (clamped to [0, num_bins]) and
// last bin whose centre lies before rb (clamped to [-1, num_bins - 1]).
QARO_SHARED int lidar_first_segment_bin(float ra, float min_range, float resolution, int num_bins) {
    const float a = ceil((ra - min_range) / resolution - 0.5f);
    return a > 0.0f ? (a < QARO_FLOAT(num_bins) ? QARO_INT(a) : num_bins) : 0;
}

QARO_SHARED int lidar_last_segment_bin(float rb, float min_range, float resolution, int num_bins) {
    const float b = ceil((rb - min_range) / resolution - 0.5f) - 1.0f;
    return b < QARO_FLOAT(num_bins - 1) ? (b > -1.0f ? QARO_INT(b) : -1) : num_bins - 1;
}

QARO_SHARED_END

#endif
