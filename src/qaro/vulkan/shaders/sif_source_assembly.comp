#version 460
#extension GL_GOOGLE_include_directive : require
// SIF source assembly in four passes: 0 bins every sample and accumulates the
// sums, counts and per-instance totals; 1, 2 and 3 turn the spatial, orientation
// and joint sums into means (empty bins take the instance mean, empty joint bins
// the additive combination of their cell and orientation means).
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/grid_cell_formulas.h"
#include "core/shared/sif_binning_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Positions { float positions[]; };
layout(std430, set = 0, binding = 1) readonly buffer Normals { float normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, set = 0, binding = 3) readonly buffer GridDims { int grid_dims[]; };
layout(std430, set = 0, binding = 4) readonly buffer Source { float source_band_major[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectSource { float direct_source_band_major[]; };
layout(std430, set = 0, binding = 6) readonly buffer BoundsMin { float bounds_min[]; };
layout(std430, set = 0, binding = 7) readonly buffer BoundsMax { float bounds_max[]; };
// Float fields are accumulated as bit patterns with compare-and-swap adds.
layout(std430, set = 0, binding = 8) coherent buffer Spatial { uint spatial_field[]; };
layout(std430, set = 0, binding = 9) coherent buffer Orientation { uint orientation_field[]; };
layout(std430, set = 0, binding = 10) coherent buffer Joint { uint joint_field[]; };
layout(std430, set = 0, binding = 11) coherent buffer DirectJoint { uint direct_joint_field[]; };
layout(std430, set = 0, binding = 12) coherent buffer Total { uint total[]; };
layout(std430, set = 0, binding = 13) coherent buffer DirectTotal { uint direct_total[]; };
layout(std430, set = 0, binding = 14) coherent buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, set = 0, binding = 15) coherent buffer OrientationCounts { uint orientation_counts[]; };
layout(std430, set = 0, binding = 16) coherent buffer JointCounts { uint joint_counts[]; };
layout(std430, set = 0, binding = 17) coherent buffer Accepted { uint accepted[]; };

layout(push_constant) uniform Push {
    uint pass_index;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
} pc;

#define DEFINE_FLOAT_ADD(name, array)                                        \
    void name(uint k, float v) {                                             \
        uint expected = array[k];                                            \
        while (true) {                                                       \
            const uint desired = floatBitsToUint(uintBitsToFloat(expected) + v); \
            const uint seen = atomicCompSwap(array[k], expected, desired);   \
            if (seen == expected) break;                                     \
            expected = seen;                                                 \
        }                                                                    \
    }

DEFINE_FLOAT_ADD(add_spatial, spatial_field)
DEFINE_FLOAT_ADD(add_orientation, orientation_field)
DEFINE_FLOAT_ADD(add_joint, joint_field)
DEFINE_FLOAT_ADD(add_direct_joint, direct_joint_field)
DEFINE_FLOAT_ADD(add_total, total)
DEFINE_FLOAT_ADD(add_direct_total, direct_total)

uint orientation_count() { return uint(pc.theta_bins) * uint(pc.phi_bins); }

void accumulate_sample(uint s) {
    const uint i = uint(instance_ids[s]);
    const uint C = uint(pc.cell_stride), O = orientation_count(), B = uint(pc.n_bands), S = uint(pc.n_samples);
    const int c = sif_cell_of_point(positions[3 * s], positions[3 * s + 1], positions[3 * s + 2], bounds_min[3 * i],
                                  bounds_min[3 * i + 1], bounds_min[3 * i + 2], bounds_max[3 * i],
                                  bounds_max[3 * i + 1], bounds_max[3 * i + 2], grid_dims[3 * i],
                                  grid_dims[3 * i + 1], grid_dims[3 * i + 2]);
    const int o = sif_orientation_bin(normals[3 * s], normals[3 * s + 1], normals[3 * s + 2], pc.theta_bins,
                                      pc.phi_bins);
    if (c < 0 || o < 0) return;
    const uint cell = uint(c), bin = uint(o);
    atomicAdd(accepted[i], 1u);
    atomicAdd(spatial_counts[i * C + cell], 1u);
    atomicAdd(orientation_counts[i * O + bin], 1u);
    atomicAdd(joint_counts[(i * C + cell) * O + bin], 1u);
    for (uint b = 0u; b < B; ++b) {
        const float v = source_band_major[b * S + s];
        const float w = direct_source_band_major[b * S + s];
        add_spatial((i * C + cell) * B + b, v);
        add_orientation((i * O + bin) * B + b, v);
        add_joint(((i * C + cell) * O + bin) * B + b, v);
        add_total(i * B + b, v);
        add_direct_joint(((i * C + cell) * O + bin) * B + b, w);
        add_direct_total(i * B + b, w);
    }
}

float instance_mean(uint i, uint b) {
    const uint n = accepted[i];
    return n > 0u ? uintBitsToFloat(total[i * uint(pc.n_bands) + b]) / float(n) : 0.0f;
}

float instance_direct_mean(uint i, uint b) {
    const uint n = accepted[i];
    return n > 0u ? uintBitsToFloat(direct_total[i * uint(pc.n_bands) + b]) / float(n) : 0.0f;
}

// Bin means; an empty bin takes the instance mean. Index k = ((i * bins) + bin) * B + b.
void finalise_spatial(uint k) {
    const uint B = uint(pc.n_bands), C = uint(pc.cell_stride);
    const uint b = k % B, ic = k / B, i = ic / C;
    const uint n = spatial_counts[ic];
    const float sum = uintBitsToFloat(spatial_field[k]);
    spatial_field[k] = floatBitsToUint(n > 0u ? sum / float(n) : instance_mean(i, b));
}

void finalise_orientation(uint k) {
    const uint B = uint(pc.n_bands), O = orientation_count();
    const uint b = k % B, io = k / B, i = io / O;
    const uint n = orientation_counts[io];
    const float sum = uintBitsToFloat(orientation_field[k]);
    orientation_field[k] = floatBitsToUint(n > 0u ? sum / float(n) : instance_mean(i, b));
}

void finalise_joint(uint k) {
    const uint B = uint(pc.n_bands), O = orientation_count(), C = uint(pc.cell_stride);
    const uint b = k % B, ico = k / B, o = ico % O, ic = ico / O, i = ic / C;
    const uint n = joint_counts[ico];
    if (n > 0u) {
        joint_field[k] = floatBitsToUint(uintBitsToFloat(joint_field[k]) / float(n));
        direct_joint_field[k] = floatBitsToUint(uintBitsToFloat(direct_joint_field[k]) / float(n));
    } else if (accepted[i] > 0u) {
        const float combined = uintBitsToFloat(spatial_field[ic * B + b]) +
                               uintBitsToFloat(orientation_field[(i * O + o) * B + b]) - instance_mean(i, b);
        joint_field[k] = floatBitsToUint(max(combined, 0.0f));
        direct_joint_field[k] = floatBitsToUint(instance_direct_mean(i, b));
    }
}

void main() {
    const uint k = dispatch_item_index();
    const uint I = uint(pc.n_instances), B = uint(pc.n_bands), C = uint(pc.cell_stride), O = orientation_count();
    if (pc.pass_index == 0u) {
        if (k < uint(pc.n_samples)) accumulate_sample(k);
    } else if (pc.pass_index == 1u) {
        if (k < I * C * B) finalise_spatial(k);
    } else if (pc.pass_index == 2u) {
        if (k < I * O * B) finalise_orientation(k);
    } else if (k < I * C * O * B) {
        finalise_joint(k);
    }
}
