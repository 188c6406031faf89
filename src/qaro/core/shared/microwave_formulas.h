// Microwave physics of one ray from the caller's precomputed tables, written
// once for C++ and GLSL (see shared_language.h): the Vulkan wavefront shader
// calls it, core/mw shares its trunk-axis rule, and any other device program of
// the microwave runs can call it too. Table layouts:
// - Response tables: R rows per material at incidence cosines j / (R - 1),
//   read by linear interpolation between the two nodes around a cosine.
// - Mueller tables act on modified Stokes vectors (I_H, I_V, U, V), 16 floats
//   per entry, row-major (row: the scattered component, column: the incident
//   one), in units of 1/sr: the phase matrix, whose intensity element integrates
//   to at most 1 over the scattered directions (the layer's single-scattering
//   albedo scales it). Entry (a, b, c): a of A equal bins of the incident
//   propagation cosine over [-1, 1], b of B bins of the scattered cosine over
//   [-1, 1], c of C bins of the scattered minus the incident azimuth, centred
//   on 2 pi c / C (so forward and, for even C, backward scattering sit in the
//   middle of a bin). The cosine CDF holds, per a, the B cumulative
//   probabilities of b; the azimuth CDF, per (a, b), the C cumulative
//   probabilities of c.
// - Trunk dihedral tables: 257 cosines i / 256 of the radar wave's incidence
//   (|d.z|) by 256 azimuths 2 pi k / 256 of its propagation direction about
//   the trunk axis' azimuth, two values (HH, VV) per node.
#ifndef QARO_MICROWAVE_FORMULAS_H
#define QARO_MICROWAVE_FORMULAS_H
#include "core/shared/periodic_tile.h"
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Path cosines below this count as this: a grazing path crosses a finite depth.
QARO_CONST float kMicrowaveMinCosine = 0.01f;
QARO_CONST int kDihedralCosineNodes = 257;
QARO_CONST int kDihedralAzimuthNodes = 256;

// The node below a cosine among R nodes j / (R - 1), the one above, and the weight of the one above.
struct CosineNode {
    int j0;
    int j1;
    float f;
};

QARO_SHARED CosineNode cosine_node(float mu, int R) {
    const float x = clamp(mu, 0.0f, 1.0f) * float(R - 1);
    CosineNode n;
    n.j0 = int(floor(x));
    if (n.j0 > R - 1) n.j0 = R - 1;
    if (n.j0 < 0) n.j0 = 0;
    n.j1 = n.j0 + 1 < R ? n.j0 + 1 : R - 1;
    n.f = x - float(n.j0);
    return n;
}

// A vegetation layer of nadir optical depth tau crossed at path cosine mu.
QARO_SHARED float layer_transmittance(float tau, float mu) {
    return exp(-max(tau, 0.0f) / max(mu, kMicrowaveMinCosine));
}

// Its thermal emission (tau-omega): the absorbed part of the extinction, at its temperature.
QARO_SHARED float layer_emission(float omega, float transmittance, float temperature) {
    return (1.0f - omega) * (1.0f - transmittance) * temperature;
}

// The part of the radiation crossing it that the layer scatters.
QARO_SHARED float layer_scattering(float omega, float transmittance) { return omega * (1.0f - transmittance); }

// First-order backscatter of the layer per unit of its phase matrix at the
// backscatter direction: 4 pi mu omega times the depth integral of the two-way
// loss, (1 - gamma^2) / 2. two_way is gamma^2.
QARO_SHARED float layer_backscatter_scale(float omega, float mu, float two_way) {
    return 6.2831855f * mu * omega * (1.0f - two_way);
}

// The same for the Rayleigh phase function, 3 / (8 pi) at backscatter (the
// water-cloud form 0.75 omega mu (1 - gamma^2)), on HH and VV.
QARO_SHARED float water_cloud_backscatter(float omega, float mu, float two_way) {
    return layer_backscatter_scale(omega, mu, two_way) * 0.119366208f;
}

// The coherent part of a rough surface's reflectivity, at most the smooth
// surface's; the rest of the rough reflectivity is reflected diffusely.
QARO_SHARED float coherent_reflectivity(float rough, float smooth_surface) {
    return clamp(min(rough, smooth_surface), 0.0f, 1.0f);
}

// The U and V elements of a coherent reflection with power reflectivities rh
// and rv, their phase difference taken as zero.
QARO_SHARED float coherent_cross_reflectivity(float rh, float rv) { return sqrt(max(rh * rv, 0.0f)); }

// A plane-parallel atmosphere of nadir optical depth tau along a path cosine mu.
QARO_SHARED float atmosphere_transmittance(float tau, float mu) {
    return tau > 0.0f ? exp(-tau / max(mu, kMicrowaveMinCosine)) : 1.0f;
}

QARO_SHARED float atmosphere_brightness(float air_temperature, float transmittance) {
    return air_temperature * (1.0f - transmittance);
}

// Azimuth of a direction, and an azimuth taken into [0, 2 pi).
QARO_SHARED float direction_azimuth(vec3 d) { return qatan2(d.y, d.x); }

QARO_SHARED float wrapped_azimuth(float phi) { return phi - floor(phi / 6.2831855f) * 6.2831855f; }

// Bin of a cosine among n equal bins over [-1, 1], and of an azimuth among n
// bins of width 2 pi / n centred on 2 pi c / n.
QARO_SHARED int cosine_bin(float mu, int n) {
    const int b = int(floor((mu + 1.0f) * 0.5f * float(n)));
    return b < 0 ? 0 : (b > n - 1 ? n - 1 : b);
}

QARO_SHARED int azimuth_bin(float phi, int n) {
    const int b = int(floor(wrapped_azimuth(phi) / 6.2831855f * float(n) + 0.5f));
    return b < 0 ? 0 : (b > n - 1 ? 0 : b);
}

// First float of entry (a, b, c) of a Mueller table that starts at `offset`.
QARO_SHARED int mueller_entry(int offset, int a, int b, int c, int B, int C) {
    return offset + 16 * ((a * B + b) * C + c);
}

// First float of the entry for a wave propagating along `incident` scattered
// into `scattered`.
QARO_SHARED int mueller_entry_for(int offset, int A, int B, int C, vec3 incident, vec3 scattered) {
    return mueller_entry(offset, cosine_bin(incident.z, A), cosine_bin(scattered.z, B),
                         azimuth_bin(direction_azimuth(scattered) - direction_azimuth(incident), C), B, C);
}

// Intensity element of a Mueller matrix: the total scattered for unpolarised incidence.
QARO_SHARED float mueller_intensity(float hh, float hv, float vh, float vv) { return 0.5f * (hh + hv + vh + vv); }

// Azimuth of a trunk axis; a vertical axis has azimuth 0.
QARO_SHARED float trunk_axis_azimuth(vec3 axis) {
    const float off_axis = sqrt(max(1.0f - axis.z * axis.z, 0.0f));
    return off_axis >= 1e-6f ? qatan2(axis.y, axis.x) : 0.0f;
}

// Continuous node coordinates of a radar wave propagating along d in a trunk's
// dihedral table: x over the cosines (0 to 256), y over the azimuths (0 to 256, periodic).
QARO_SHARED vec2 dihedral_coordinates(vec3 d, float axis_azimuth) {
    const float x = clamp(abs(d.z), 0.0f, 1.0f) * float(kDihedralCosineNodes - 1);
    const float y = wrapped_azimuth(direction_azimuth(d) - axis_azimuth) / 6.2831855f * float(kDihedralAzimuthNodes);
    return make_vec2(x, y);
}

// The downward propagation direction of node (i, k), for building the table.
QARO_SHARED vec3 dihedral_node_direction(int i, int k, float axis_azimuth) {
    const float mu = float(i) / float(kDihedralCosineNodes - 1);
    const float phi = axis_azimuth + 6.2831855f * float(k) / float(kDihedralAzimuthNodes);
    const float s = sqrt(max(1.0f - mu * mu, 0.0f));
    return make_vec3(s * cos(phi), s * sin(phi), -mu);
}

// From the trunk toward the ground: the direction whose mirror image in a
// horizontal ground goes back to the radar.
QARO_SHARED vec3 dihedral_ground_direction(vec3 d) { return make_vec3(-d.x, -d.y, d.z); }

// ---- records of a microwave path (microwave_walk.h)

QARO_CONST int kMicrowaveNothing = 0;
QARO_CONST int kMicrowaveSoil = 1;
QARO_CONST int kMicrowaveVegetation = 2;
QARO_CONST int kMicrowaveTrunk = 3;
QARO_CONST int kMicrowaveMaxSurfaces = 1024;

// A surface met: distance, unit normal (either side), its microwave kind and
// the includer's index of the material within that kind; after a miss, the
// brightness temperature beyond the atmosphere (K).
struct MicrowaveHit {
    bool hit;
    float t;
    vec3 normal;
    int kind;
    int index;
    float background;
};

// A vegetation layer: nadir optical depth, single-scattering albedo, temperature in K.
struct MicrowaveLayer {
    float tau;
    float omega;
    float temperature;
};

// The run: mode, legs per path, the atmosphere and the periodic tile
// (crossings 0: none).
struct MicrowaveRun {
    bool is_active;
    int max_depth;
    float air_temperature;
    float atmosphere_tau;
    float tile_x;
    float tile_y;
    int crossings;
};

QARO_SHARED MicrowaveHit microwave_miss() {
    MicrowaveHit h;
    h.hit = false;
    h.t = 1e30f;
    h.normal = make_vec3(0.0f, 0.0f, 1.0f);
    h.kind = kMicrowaveNothing;
    h.index = -1;
    h.background = 0.0f;
    return h;
}

QARO_SHARED bool microwave_tiled(MicrowaveRun run) {
    return run.crossings > 0 && run.tile_x > 0.0f && run.tile_y > 0.0f;
}

// Where a ray from o starts: shifted by whole tiles into a repeated scene's tile.
QARO_SHARED vec3 microwave_start(vec3 o, MicrowaveRun run) {
    return microwave_tiled(run) ? shifted_into_tile(o, run.tile_x, run.tile_y) : o;
}

QARO_SHARED_END

#endif  // QARO_MICROWAVE_FORMULAS_H
