#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// Microwave wavefront: one invocation per ray, three passes over all rays.
// Pass 0 moves the ray into the periodic tile and traces its first hit; pass 1
// walks the path; pass 2 applies the atmosphere and writes the four outputs:
// passive, the Stokes vector (T_H, T_V, U, V) in kelvin; active, linear sigma0
// (HH, HV, VH, VV). The physics is core/shared/microwave_formulas.h, with the
// table layouts it describes.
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
    vec4 hit;        // t, primitive (its bits), 1 on a hit, 0
    vec4 value;      // the outputs
    vec4 origin;     // xyz: where the first trace started, inside the tile; w: its wall crossings
    vec4 direction;  // xyz: the ray's unit direction
    vec4 unused[6];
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
float microwave_cosine_cdf(int i) { return cosine_cdf[i]; }
float microwave_azimuth_cdf(int i) { return azimuth_cdf[i]; }
#include "core/shared/microwave_tables.h"
#include "random.glsl"

// ---------------------------------------------------------------- tracing

struct MicrowaveHit {
    bool hit;
    float t;
    uint primitive;
};

bool periodic() { return pc.repetitive_count > 0 && pc.scene_x_size > 0.0 && pc.scene_y_size > 0.0; }

// Closest hit through the periodic tile: at a wall the ray goes on from the
// opposite wall, at most repetitive_count times per path. `o` ends where the
// returned hit's distance counts from.
MicrowaveHit trace_tiled(inout vec3 o, vec3 d, inout int wraps) {
    while (true) {
        rayQueryEXT rq;
        rayQueryInitializeEXT(rq, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, o, 1e-4, d, 1e30);
        while (rayQueryProceedEXT(rq)) {
        }
        MicrowaveHit h;
        h.hit = rayQueryGetIntersectionTypeEXT(rq, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
        h.t = h.hit ? rayQueryGetIntersectionTEXT(rq, true) : 1e30;
        h.primitive = 0u;
        if (h.hit) {
            const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(rq, true);
            const int triangle = rayQueryGetIntersectionPrimitiveIndexEXT(rq, true);
            h.primitive = instance_first_primitive[instance] + uint(triangle);
        }
        if (!periodic() || wraps >= pc.repetitive_count) return h;
        const vec2 wall = periodic_tile_exit(o, d, pc.scene_x_size, pc.scene_y_size);
        if (wall.y < 0.0 || (h.hit && h.t <= wall.x)) return h;
        o = wrap_to_opposite_wall(o + wall.x * d, d, int(wall.y), pc.scene_x_size, pc.scene_y_size);
        wraps += 1;
    }
    return MicrowaveHit(false, 1e30, 0u);
}

int microwave_material(uint primitive) {
    const int optical = primitives[primitive].material;
    const int mapped = optical >= 0 && optical < material_map.length() ? material_map[optical] : -1;
    return mapped >= -1 && mapped < pc.soil_count + pc.vegetation_count + pc.trunk_count ? mapped : -1;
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

struct VegetationLayer {
    float tau;
    float omega;
    float temperature;
};

VegetationLayer vegetation_layer(int v) {
    return VegetationLayer(vegetation[8 * v], vegetation[8 * v + 1], vegetation[8 * v + 2]);
}

// Scattering tables of lut_info record k (vegetation v at k = v, trunk t at V + t).
MuellerTable mueller_table(int k) {
    return MuellerTable(int(lut_info[8 * k]), int(lut_info[8 * k + 1]), int(lut_info[8 * k + 2]),
                        int(lut_info[8 * k + 3]), int(lut_info[8 * k + 4]), int(lut_info[8 * k + 5]));
}

// The 4 x 4 Mueller matrix whose row-major entries start at e.
mat4 mueller_matrix(int e) {
    mat4 m;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) m[column][row] = mueller_lut[e + 4 * row + column];
    return m;
}

// (HH, HV, VH, VV) of the Mueller entry starting at e.
vec4 copolar_block(int e) { return vec4(mueller_lut[e], mueller_lut[e + 1], mueller_lut[e + 4], mueller_lut[e + 5]); }

// (HH, VV) of trunk t's dihedral table for a radar wave along d.
vec2 trunk_dihedral_row(int t, vec3 d) {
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

// ---------------------------------------------------------------- the walk

vec4 unpolarised(float t) { return vec4(t, t, 0.0, 0.0); }

float sky_brightness(vec3 d) {
    if (d.z <= 0.0) return 0.0;
    return atmosphere_brightness(pc.air_temperature, atmosphere_transmittance(pc.atmosphere_tau, d.z));
}

// Coherent (specular) reflection: power reflectivities on I_H and I_V, their
// geometric mean on U and V.
mat4 specular_reflection(vec2 r) {
    const float c = coherent_cross_reflectivity(r.x, r.y);
    return mat4(vec4(r.x, 0.0, 0.0, 0.0), vec4(0.0, r.y, 0.0, 0.0), vec4(0.0, 0.0, c, 0.0), vec4(0.0, 0.0, 0.0, c));
}

// A cosine-weighted direction about the side of n that d arrives on.
vec3 diffuse_direction(vec3 d, vec3 n, inout uint rng) {
    const vec3 up = dot(d, n) < 0.0 ? n : -n;
    const float u1 = next_float(rng);
    const float u2 = next_float(rng);
    const vec3 w = cosine_direction_local(u1, u2);
    const vec3 b = frame_bitangent(up);
    return normalize(w.x * frame_tangent(b, up) + w.y * b + w.z * up);
}

// Path of a passive ray: emission of every layer, soil and trunk it meets,
// carried to the sensor by the product W of the Mueller matrices on the way;
// the sky where it escapes. Active ray: the backscatter of every layer it
// crosses, then the soil's or the trunk's return with the trunk-ground double
// bounce (a leg toward the ground), all under the two-way loss of the layers in front.
vec4 walk(vec3 o, vec3 d, MicrowaveHit h, int wraps, bool is_active, inout uint rng) {
    const int S = pc.soil_count, V = pc.vegetation_count;
    mat4 W = mat4(1.0);
    vec4 value = vec4(0.0);
    float two_way = 1.0;
    bool ground_leg = false;
    vec2 dihedral = vec2(0.0);
    for (int depth = 0; depth < pc.max_depth; ++depth) {
        if (!h.hit) {
            if (!is_active) value += W * unpolarised(sky_brightness(d));
            return value;
        }
        const vec3 n = primitives[h.primitive].normal.xyz;
        const vec3 p = o + h.t * d;
        const float mu = abs(dot(d, n));
        const int m = microwave_material(h.primitive);
        if (m >= S && m < S + V) {
            const VegetationLayer layer = vegetation_layer(m - S);
            const float gamma = layer_transmittance(layer.tau, mu);
            const MuellerTable table = mueller_table(m - S);
            const bool scatters = mueller_table_present(table);
            if (is_active) {
                const float mu_layer = max(mu, kMicrowaveMinCosine);
                if (!ground_leg) {
                    if (scatters) {
                        const int e = mueller_entry_for(table.mueller, table.A, table.B, table.C, d, -d);
                        value += two_way * layer_backscatter_scale(layer.omega, mu_layer, gamma * gamma) *
                                 copolar_block(e);
                    } else {
                        const float v = water_cloud_backscatter(layer.omega, mu_layer, gamma * gamma);
                        value += two_way * vec4(v, 0.0, 0.0, v);
                    }
                }
                two_way *= gamma * gamma;
            } else {
                value += W * unpolarised(layer_emission(layer.omega, gamma, layer.temperature));
                // Without a table (or a row) for this incidence the layer is a tau-omega layer.
                const float s = mueller_row_scatters(table, d) ? layer_scattering(layer.omega, gamma) : 0.0;
                if (s > 0.0 && next_float(rng) * (gamma + s) < s) {
                    // Scattered: the next direction from the table, weighted by
                    // its Mueller matrix over the density and the choice.
                    const MuellerSample next = sample_mueller_direction(
                        table, d, next_float(rng), next_float(rng), next_float(rng), next_float(rng));
                    if (!(next.pdf > 0.0)) return value;
                    const int e = mueller_entry_for(table.mueller, table.A, table.B, table.C, -next.direction, -d);
                    W = W * mueller_matrix(e) * ((gamma + s) / next.pdf);
                    d = next.direction;
                } else {
                    W *= gamma + s;
                }
            }
        } else if (m >= 0 && m < S) {
            if (is_active) {
                if (ground_leg) {
                    const vec2 ground = response_row(kDihedralGround, 2, m, mu).xy;
                    value += two_way * vec4(dihedral.x * ground.x, 0.0, 0.0, dihedral.y * ground.y);
                } else {
                    value += two_way * response_row(kActiveSoil, 4, m, mu);
                }
                return value;
            }
            const vec4 soil = response_row(kPassiveSoil, 4, m, mu);
            const vec2 smooth_r = response_row(kSmoothSoil, 2, m, mu).xy;
            value += W * vec4(soil.xy, 0.0, 0.0);
            const vec2 specular =
                vec2(coherent_reflectivity(soil.z, smooth_r.x), coherent_reflectivity(soil.w, smooth_r.y));
            const vec2 diffuse = max(soil.zw - specular, vec2(0.0));
            const float c = specular.x + specular.y, f = diffuse.x + diffuse.y;
            if (!(c + f > 0.0)) return value;
            if (f <= 0.0 || (c > 0.0 && next_float(rng) * (c + f) < c)) {
                W = W * specular_reflection(specular) * ((c + f) / c);
                d = reflect(d, n);
            } else {
                W = W * mat4(vec4(diffuse.x, 0.0, 0.0, 0.0), vec4(0.0, diffuse.y, 0.0, 0.0), vec4(0.0), vec4(0.0)) *
                    ((c + f) / f);
                d = diffuse_direction(d, n, rng);
            }
        } else if (m >= 0) {
            const int t = m - S - V;
            const vec4 trunk = response_row(kTrunkResponse, 4, t, mu);
            if (is_active) {
                if (ground_leg) return value;
                value += two_way * trunk;
                dihedral = trunk_dihedral_row(t, d);
                if (!(dihedral.x > 0.0 || dihedral.y > 0.0)) return value;
                ground_leg = true;
                d = dihedral_ground_direction(d);
            } else {
                value += W * vec4(trunk.xy, 0.0, 0.0);
                W = W * specular_reflection(trunk.zw);
                d = reflect(d, n);
            }
        }
        o = p;
        if (!is_active && max(max(abs(W[0][0]), abs(W[1][0])), max(abs(W[0][1]), abs(W[1][1]))) < 1e-6) return value;
        h = trace_tiled(o, d, wraps);
    }
    return value;
}

void main() {
    const uint i = (gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.n_rays) return;
    if (pc.pass_index == 0u) {
        vec3 o = origins[i].xyz;
        const vec3 d = normalize(directions[i].xyz);
        if (periodic()) o = shifted_into_tile(o, pc.scene_x_size, pc.scene_y_size);
        int wraps = 0;
        WavefrontState s;
        s.origin = vec4(o, 0.0);
        const MicrowaveHit h = trace_tiled(o, d, wraps);
        s.hit = vec4(h.t, uintBitsToFloat(h.primitive), h.hit ? 1.0 : 0.0, 0.0);
        s.origin = vec4(o, float(wraps));
        s.value = vec4(0.0);
        s.direction = vec4(d, 0.0);
        for (int k = 0; k < 6; ++k) s.unused[k] = vec4(0.0);
        states[i] = s;
    } else if (pc.pass_index == 1u) {
        WavefrontState s = states[i];
        const MicrowaveHit h = MicrowaveHit(s.hit.z != 0.0, s.hit.x, floatBitsToUint(s.hit.y));
        uint rng = seed_stream(i, 0x4D57u, 0u);
        s.value = walk(s.origin.xyz, s.direction.xyz, h, int(s.origin.w), pc.active_mode != 0u, rng);
        states[i] = s;
    } else {
        const WavefrontState s = states[i];
        const vec3 d = s.direction.xyz;
        vec4 value = s.value;
        if (pc.atmosphere_tau > 0.0 && d.z < 0.0) {
            const float loss = atmosphere_transmittance(pc.atmosphere_tau, -d.z);
            if (pc.active_mode != 0u) {
                value *= loss * loss;
            } else {
                value *= loss;
                value.xy += atmosphere_brightness(pc.air_temperature, loss);
            }
        }
        ray_output[i] = value;
    }
}
