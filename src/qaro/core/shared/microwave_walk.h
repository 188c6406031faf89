// The path of one microwave ray, written once for C++ and GLSL: the Vulkan
// wavefront shader and the OptiX microwave programs walk it. Passive: the
// emission of every layer, soil and trunk the path meets, carried to the
// sensor by the product W of the Mueller matrices on the way, and the sky
// where it escapes. Active: the backscatter of every layer crossed, then the
// soil's or the trunk's return with the trunk-ground double bounce (a leg
// toward the ground), all under the two-way loss of the layers in front.
//
// The path's depth counts its legs: a layer crossed straight does not end a
// leg; a reflection, a scattering and the double bounce's turn toward the
// ground do. A path meets at most kMicrowaveMaxSurfaces surfaces.
//
// Before including it (after microwave_tables.h and its readers), the includer
// defines the type MicrowaveRng and (with the records of microwave_formulas.h):
//   float microwave_random(QARO_INOUT(MicrowaveRng) rng)           uniform in [0, 1]
//   MicrowaveHit microwave_trace_once(vec3 o, vec3 d)              closest surface from o along d (t > 1e-4)
//   MicrowaveLayer microwave_layer(int index)                      a vegetation material
//   MuellerTable microwave_layer_table(int index)                  its scattering tables (A = 0: none)
//   float microwave_mueller(int source, int i)                     Mueller table reader
//   vec4 microwave_soil_emission(int index, float mu)              (T_B,H, T_B,V, r_H, r_V)
//   vec2 microwave_soil_smooth(int index, float mu)                (R_H, R_V) of the smooth surface
//   vec4 microwave_soil_backscatter(int index, float mu)           sigma0 (HH, HV, VH, VV)
//   vec2 microwave_soil_coherent(int index, float mu)              (Gamma_H, Gamma_V) under a trunk
//   vec4 microwave_trunk_emission(int index, float mu)             (T_B,H, T_B,V, R_H, R_V)
//   vec4 microwave_trunk_backscatter(int index, float mu, vec3 d)  direct sigma0 (HH, HV, VH, VV)
//   vec2 microwave_trunk_dihedral(int index, vec3 d)               double bounce (HH, VV) per Gamma
// mu is the path's cosine to the surface normal, d the propagation direction.
#ifndef QARO_MICROWAVE_WALK_H
#define QARO_MICROWAVE_WALK_H
#include "core/shared/microwave_formulas.h"
#include "core/shared/microwave_tables.h"
#include "core/shared/optical_formulas.h"
#include "core/shared/periodic_tile.h"

QARO_SHARED_BEGIN
QARO_INCLUDER_BEGIN

// Closest hit through the periodic tile: at a wall the ray goes on from the
// opposite wall, at most run.crossings times per path. `o` ends where the
// returned hit's distance counts from.
QARO_SHARED MicrowaveHit microwave_trace(QARO_INOUT(vec3) o, vec3 d, QARO_INOUT(int) wraps, MicrowaveRun run) {
    for (int k = 0; k <= run.crossings; ++k) {
        const MicrowaveHit h = microwave_trace_once(o, d);
        if (!microwave_tiled(run) || wraps >= run.crossings) return h;
        const vec2 wall = periodic_tile_exit(o, d, run.tile_x, run.tile_y);
        if (wall.y < 0.0f || (h.hit && h.t <= wall.x)) return h;
        o = wrap_to_opposite_wall(o + wall.x * d, d, QARO_INT(wall.y), run.tile_x, run.tile_y);
        wraps += 1;
    }
    return microwave_trace_once(o, d);
}

QARO_SHARED vec4 unpolarised(float t) { return make_vec4(t, t, 0.0f, 0.0f); }

QARO_SHARED mat4 diagonal_mueller(float hh, float vv, float u, float v) {
    return make_mat4(make_vec4(hh, 0.0f, 0.0f, 0.0f), make_vec4(0.0f, vv, 0.0f, 0.0f), make_vec4(0.0f, 0.0f, u, 0.0f),
                     make_vec4(0.0f, 0.0f, 0.0f, v));
}

QARO_SHARED mat4 identity_mueller() { return diagonal_mueller(1.0f, 1.0f, 1.0f, 1.0f); }

// Coherent (specular) reflection: power reflectivities on I_H and I_V, their
// geometric mean on U and V.
QARO_SHARED mat4 specular_reflection(float rh, float rv) {
    const float c = coherent_cross_reflectivity(rh, rv);
    return diagonal_mueller(rh, rv, c, c);
}

// The 4 x 4 Mueller matrix whose row-major entries start at e.
QARO_SHARED mat4 mueller_matrix(int source, int e) {
    mat4 m = identity_mueller();
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) m[column][row] = microwave_mueller(source, e + 4 * row + column);
    return m;
}

// (HH, HV, VH, VV) of the Mueller entry starting at e.
QARO_SHARED vec4 copolar_block(int source, int e) {
    return make_vec4(microwave_mueller(source, e), microwave_mueller(source, e + 1), microwave_mueller(source, e + 4),
                     microwave_mueller(source, e + 5));
}

// What an escaping ray sees: the atmosphere and, through it, the background.
QARO_SHARED float sky_brightness(vec3 d, float background, MicrowaveRun run) {
    if (d.z <= 0.0f) return 0.0f;
    const float gamma = atmosphere_transmittance(run.atmosphere_tau, d.z);
    return atmosphere_brightness(run.air_temperature, gamma) + background * gamma;
}

// A cosine-weighted direction about the side of n that d arrives on.
QARO_SHARED vec3 diffuse_direction(vec3 d, vec3 n, QARO_INOUT(MicrowaveRng) rng) {
    const vec3 up = dot(d, n) < 0.0f ? n : make_vec3(-n.x, -n.y, -n.z);
    const float u1 = microwave_random(rng);
    const float u2 = microwave_random(rng);
    const vec3 w = cosine_direction_local(u1, u2);
    const vec3 b = frame_bitangent(up);
    return normalize(w.x * frame_tangent(b, up) + w.y * b + w.z * up);
}

QARO_SHARED bool microwave_weight_vanished(mat4 W) {
    return max(max(abs(W[0][0]), abs(W[1][0])), max(abs(W[0][1]), abs(W[1][1]))) < 1e-6f;
}

// The walk of a ray from o along the unit direction d whose first hit h (from
// o) is traced: passive, the Stokes vector (T_H, T_V, U, V) in K; active,
// sigma0 (HH, HV, VH, VV). The atmosphere between the scene and the sensor is
// microwave_through_atmosphere's.
QARO_SHARED vec4 microwave_walk(vec3 o, vec3 d, MicrowaveHit h, int wraps, MicrowaveRun run,
                                QARO_INOUT(MicrowaveRng) rng) {
    mat4 W = identity_mueller();
    vec4 value = make_vec4(0.0f, 0.0f, 0.0f, 0.0f);
    float two_way = 1.0f;
    bool ground_leg = false;
    vec2 dihedral = make_vec2(0.0f, 0.0f);
    int legs = 1;
    for (int surface = 0; surface < kMicrowaveMaxSurfaces; ++surface) {
        if (!h.hit) {
            if (!run.is_active) value += W * unpolarised(sky_brightness(d, h.background, run));
            return value;
        }
        const vec3 n = h.normal;
        const vec3 p = o + h.t * d;
        const float mu = abs(dot(d, n));
        bool turned = false;
        if (h.kind == kMicrowaveVegetation) {
            const MicrowaveLayer layer = microwave_layer(h.index);
            const float gamma = layer_transmittance(layer.tau, mu);
            const MuellerTable table = microwave_layer_table(h.index);
            if (run.is_active) {
                const float mu_layer = max(mu, kMicrowaveMinCosine);
                if (!ground_leg) {
                    if (mueller_table_present(table)) {
                        const int e = mueller_entry_for(table.mueller, table.A, table.B, table.C, d,
                                                        make_vec3(-d.x, -d.y, -d.z));
                        value += (two_way * layer_backscatter_scale(layer.omega, mu_layer, gamma * gamma)) *
                                 copolar_block(table.source, e);
                    } else {
                        const float v = water_cloud_backscatter(layer.omega, mu_layer, gamma * gamma);
                        value += two_way * make_vec4(v, 0.0f, 0.0f, v);
                    }
                }
                two_way *= gamma * gamma;
            } else {
                value += W * unpolarised(layer_emission(layer.omega, gamma, layer.temperature));
                // Without a table (or a row) for this incidence the layer is a tau-omega layer.
                const float s = mueller_row_scatters(table, d) ? layer_scattering(layer.omega, gamma) : 0.0f;
                if (s > 0.0f && microwave_random(rng) * (gamma + s) < s) {
                    // Scattered: the next direction from the table, weighted by
                    // its Mueller matrix over the density and the choice.
                    const float u1 = microwave_random(rng);
                    const float u2 = microwave_random(rng);
                    const float u3 = microwave_random(rng);
                    const float u4 = microwave_random(rng);
                    const MuellerSample next = sample_mueller_direction(table, d, u1, u2, u3, u4);
                    if (!(next.pdf > 0.0f)) return value;
                    const vec3 back = make_vec3(-next.direction.x, -next.direction.y, -next.direction.z);
                    const int e = mueller_entry_for(table.mueller, table.A, table.B, table.C, back,
                                                    make_vec3(-d.x, -d.y, -d.z));
                    W = W * mueller_matrix(table.source, e) * ((gamma + s) / next.pdf);
                    d = next.direction;
                    turned = true;
                } else {
                    W *= gamma + s;
                }
            }
        } else if (h.kind == kMicrowaveSoil) {
            if (run.is_active) {
                if (ground_leg) {
                    const vec2 ground = microwave_soil_coherent(h.index, mu);
                    value += two_way * make_vec4(dihedral.x * ground.x, 0.0f, 0.0f, dihedral.y * ground.y);
                } else {
                    value += two_way * microwave_soil_backscatter(h.index, mu);
                }
                return value;
            }
            const vec4 soil = microwave_soil_emission(h.index, mu);
            const vec2 smooth_r = microwave_soil_smooth(h.index, mu);
            value += W * make_vec4(soil.x, soil.y, 0.0f, 0.0f);
            const float ch = coherent_reflectivity(soil.z, smooth_r.x);
            const float cv = coherent_reflectivity(soil.w, smooth_r.y);
            const float fh = max(soil.z - ch, 0.0f);
            const float fv = max(soil.w - cv, 0.0f);
            const float c = ch + cv;
            const float f = fh + fv;
            if (!(c + f > 0.0f)) return value;
            if (f <= 0.0f || (c > 0.0f && microwave_random(rng) * (c + f) < c)) {
                W = W * specular_reflection(ch, cv) * ((c + f) / c);
                d = reflect(d, n);
            } else {
                W = W * diagonal_mueller(fh, fv, 0.0f, 0.0f) * ((c + f) / f);
                d = diffuse_direction(d, n, rng);
            }
            turned = true;
        } else if (h.kind == kMicrowaveTrunk) {
            if (run.is_active) {
                if (ground_leg) return value;
                value += two_way * microwave_trunk_backscatter(h.index, mu, d);
                dihedral = microwave_trunk_dihedral(h.index, d);
                if (!(dihedral.x > 0.0f || dihedral.y > 0.0f)) return value;
                ground_leg = true;
                d = dihedral_ground_direction(d);
            } else {
                const vec4 trunk = microwave_trunk_emission(h.index, mu);
                value += W * make_vec4(trunk.x, trunk.y, 0.0f, 0.0f);
                W = W * specular_reflection(trunk.z, trunk.w);
                d = reflect(d, n);
            }
            turned = true;
        }
        if (turned) {
            if (legs >= run.max_depth) return value;
            legs += 1;
        }
        o = p;
        if (!run.is_active && microwave_weight_vanished(W)) return value;
        h = microwave_trace(o, d, wraps, run);
    }
    return value;
}

// A value seen along d after the atmosphere between the scene and the sensor:
// rays looking down cross it (twice in active runs, which add no emission).
QARO_SHARED vec4 microwave_through_atmosphere(vec4 value, vec3 d, MicrowaveRun run) {
    if (!(run.atmosphere_tau > 0.0f) || d.z >= 0.0f) return value;
    const float loss = atmosphere_transmittance(run.atmosphere_tau, -d.z);
    if (run.is_active) return value * (loss * loss);
    value *= loss;
    const float emitted = atmosphere_brightness(run.air_temperature, loss);
    return value + make_vec4(emitted, emitted, 0.0f, 0.0f);
}

QARO_INCLUDER_END
QARO_SHARED_END

#endif  // QARO_MICROWAVE_WALK_H
