#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// Microwave wavefront: one invocation per ray, three passes over all rays.
// Pass 0 moves the ray into the periodic tile and traces its first hit; pass 1
// walks the path; pass 2 applies the atmosphere and writes the four outputs:
// passive, the Stokes vector (T_H, T_V, U, V) in kelvin; active, linear sigma0
// (HH, HV, VH, VV). The path is core/shared/microwave_walk.h, with the table
// layouts microwave_formulas.h describes; this file reads the tables.
//
// Microwave materials: 0..S-1 soils, S..S+V-1 vegetation layers, S+V.. trunks,
// -1 transparent. Passive soil and trunk rows (T_B,H, T_B,V, r_H, r_V), active
// soil and trunk rows (HH, HV, VH, VV), smooth soil rows (R_H, R_V), dihedral
// ground rows (Gamma_H, Gamma_V); a vegetation record is (nadir optical depth,
// single-scattering albedo, temperature in K, 5 unused), a trunk record (radius,
// length, moisture, temperature, axis x, y, z, unused) of which the axis is read.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
struct PrimitiveRecord {
    vec4 normal;
    int material;
    uint pad0, pad1, pad2;
};
layout(std430, set = 0, binding = 3) readonly buffer Primitives { PrimitiveRecord primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceFirst { uint instance_first_primitive[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer LutInfo { uint lut_info[]; };
layout(std430, set = 0, binding = 11) readonly buffer Mueller { float mueller_lut[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { float trunk_parameters[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
// Per ray between the passes (160 bytes).
struct WavefrontState {
    vec4 hit;        // t, microwave kind, index within the kind, 1 on a hit
    vec4 value;      // the outputs
    vec4 origin;     // xyz: where the first trace started, inside the tile; w: its wall crossings
    vec4 direction;  // xyz: the ray's unit direction
    vec4 normal;     // xyz: the hit's normal
    vec4 unused[5];
};
layout(std430, set = 0, binding = 18) buffer State { WavefrontState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Output { vec4 ray_output[]; };

layout(push_constant) uniform Push {
    uint n_rays;
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint reserved0;
    int repetitive_count;
    uint dispatch_width;
    int trunk_count;
    uint reserved1;
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
} pc;

#include "core/shared/shared_language.h"
#include "core/shared/optical_formulas.h"
#include "core/shared/periodic_tile.h"
#include "core/shared/microwave_formulas.h"
float microwave_cosine_cdf(int source, int i) { return cosine_cdf[i]; }
float microwave_azimuth_cdf(int source, int i) { return azimuth_cdf[i]; }
#include "core/shared/microwave_tables.h"
#include "random.glsl"

// ---------------------------------------------------------------- tracing

int microwave_material(uint primitive) {
    const int optical = primitives[primitive].material;
    const int mapped = optical >= 0 && optical < material_map.length() ? material_map[optical] : -1;
    return mapped >= -1 && mapped < pc.soil_count + pc.vegetation_count + pc.trunk_count ? mapped : -1;
}

MicrowaveHit microwave_trace_once(vec3 o, vec3 d) {
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, o, 1e-4, d, 1e30);
    while (rayQueryProceedEXT(rq)) {
    }
    MicrowaveHit h = microwave_miss();
    if (rayQueryGetIntersectionTypeEXT(rq, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(rq, true);
    const int triangle = rayQueryGetIntersectionPrimitiveIndexEXT(rq, true);
    const uint primitive = instance_first_primitive[instance] + uint(triangle);
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(rq, true);
    h.normal = primitives[primitive].normal.xyz;
    const int m = microwave_material(primitive);
    const int S = pc.soil_count, V = pc.vegetation_count;
    if (m >= 0 && m < S) {
        h.kind = kMicrowaveSoil;
        h.index = m;
    } else if (m >= S && m < S + V) {
        h.kind = kMicrowaveVegetation;
        h.index = m - S;
    } else if (m >= S + V) {
        h.kind = kMicrowaveTrunk;
        h.index = m - S - V;
    }
    return h;
}

// ---------------------------------------------------------------- tables

const int kPassiveSoil = 0;
const int kActiveSoil = 1;
const int kSmoothSoil = 2;
const int kDihedralGround = 3;
const int kTrunkResponse = 4;

float response_value(int table, int i) {
    if (table == kPassiveSoil) return passive_soil[i];
    if (table == kActiveSoil) return active_soil[i];
    if (table == kSmoothSoil) return smooth_soil[i];
    if (table == kDihedralGround) return dihedral_ground[i];
    return trunk_response[i];
}

// Row of `width` values (2 or 4) of a material's response table at cosine mu.
vec4 response_row(int table, int width, int material, float mu) {
    const CosineNode n = cosine_node(mu, pc.response_table_size);
    const int a = (material * pc.response_table_size + n.j0) * width;
    const int b = (material * pc.response_table_size + n.j1) * width;
    vec4 v0 = vec4(0.0), v1 = vec4(0.0);
    for (int k = 0; k < width; ++k) {
        v0[k] = response_value(table, a + k);
        v1[k] = response_value(table, b + k);
    }
    return mix(v0, v1, n.f);
}

MicrowaveLayer microwave_layer(int v) {
    return MicrowaveLayer(vegetation[8 * v], vegetation[8 * v + 1], vegetation[8 * v + 2]);
}

// Scattering tables of lut_info record v (vegetation v; trunk t's record V + t is not read).
MuellerTable microwave_layer_table(int v) {
    return MuellerTable(0, int(lut_info[8 * v]), int(lut_info[8 * v + 1]), int(lut_info[8 * v + 2]),
                        int(lut_info[8 * v + 3]), int(lut_info[8 * v + 4]), int(lut_info[8 * v + 5]));
}

float microwave_mueller(int source, int i) { return mueller_lut[i]; }

vec4 microwave_soil_emission(int soil, float mu) { return response_row(kPassiveSoil, 4, soil, mu); }
vec2 microwave_soil_smooth(int soil, float mu) { return response_row(kSmoothSoil, 2, soil, mu).xy; }
vec4 microwave_soil_backscatter(int soil, float mu) { return response_row(kActiveSoil, 4, soil, mu); }
vec2 microwave_soil_coherent(int soil, float mu) { return response_row(kDihedralGround, 2, soil, mu).xy; }
vec4 microwave_trunk_emission(int trunk, float mu) { return response_row(kTrunkResponse, 4, trunk, mu); }
vec4 microwave_trunk_backscatter(int trunk, float mu, vec3 d) { return response_row(kTrunkResponse, 4, trunk, mu); }

// (HH, VV) of trunk t's dihedral table for a radar wave along d.
vec2 microwave_trunk_dihedral(int t, vec3 d) {
    const vec3 axis = vec3(trunk_parameters[8 * t + 4], trunk_parameters[8 * t + 5], trunk_parameters[8 * t + 6]);
    const vec2 xy = dihedral_coordinates(d, trunk_axis_azimuth(axis));
    const int i0 = min(int(xy.x), kDihedralCosineNodes - 1), i1 = min(i0 + 1, kDihedralCosineNodes - 1);
    const int k0 = int(xy.y) % kDihedralAzimuthNodes, k1 = (k0 + 1) % kDihedralAzimuthNodes;
    const float fx = xy.x - float(i0), fy = xy.y - floor(xy.y);
    const int base = t * kDihedralCosineNodes * 2 * kDihedralAzimuthNodes;
    const int r0 = base + i0 * 2 * kDihedralAzimuthNodes, r1 = base + i1 * 2 * kDihedralAzimuthNodes;
    const vec2 a = mix(vec2(trunk_dihedral[r0 + 2 * k0], trunk_dihedral[r0 + 2 * k0 + 1]),
                       vec2(trunk_dihedral[r0 + 2 * k1], trunk_dihedral[r0 + 2 * k1 + 1]), fy);
    const vec2 b = mix(vec2(trunk_dihedral[r1 + 2 * k0], trunk_dihedral[r1 + 2 * k0 + 1]),
                       vec2(trunk_dihedral[r1 + 2 * k1], trunk_dihedral[r1 + 2 * k1 + 1]), fy);
    return mix(a, b, fx);
}

#define MicrowaveRng uint
float microwave_random(inout uint rng) { return next_float(rng); }
#include "core/shared/microwave_walk.h"

// ---------------------------------------------------------------- the passes

MicrowaveRun microwave_run() {
    MicrowaveRun run;
    run.is_active = pc.active_mode != 0u;
    run.max_depth = pc.max_depth;
    run.air_temperature = pc.air_temperature;
    run.atmosphere_tau = pc.atmosphere_tau;
    run.tile_x = pc.scene_x_size;
    run.tile_y = pc.scene_y_size;
    run.crossings = pc.repetitive_count;
    return run;
}

void main() {
    const uint i = (gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.n_rays) return;
    const MicrowaveRun run = microwave_run();
    if (pc.pass_index == 0u) {
        vec3 o = microwave_start(origins[i].xyz, run);
        const vec3 d = normalize(directions[i].xyz);
        int wraps = 0;
        WavefrontState s;
        const MicrowaveHit h = microwave_trace(o, d, wraps, run);
        s.hit = vec4(h.t, float(h.kind), float(h.index), h.hit ? 1.0 : 0.0);
        s.origin = vec4(o, float(wraps));
        s.value = vec4(0.0);
        s.direction = vec4(d, 0.0);
        s.normal = vec4(h.normal, 0.0);
        for (int k = 0; k < 5; ++k) s.unused[k] = vec4(0.0);
        states[i] = s;
    } else if (pc.pass_index == 1u) {
        WavefrontState s = states[i];
        MicrowaveHit h = microwave_miss();
        h.hit = s.hit.w != 0.0;
        h.t = s.hit.x;
        h.kind = int(s.hit.y);
        h.index = int(s.hit.z);
        h.normal = s.normal.xyz;
        uint rng = seed_stream(i, 0x4D57u, 0u);
        s.value = microwave_walk(s.origin.xyz, s.direction.xyz, h, int(s.origin.w), run, rng);
        states[i] = s;
    } else {
        const WavefrontState s = states[i];
        ray_output[i] = microwave_through_atmosphere(s.value, s.direction.xyz, run);
    }
}
