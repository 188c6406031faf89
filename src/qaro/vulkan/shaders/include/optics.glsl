// Scattering, skies, frames and vegetation media for the optical shaders,
// mirroring core/bsdf.hpp, core/sky.hpp, core/sampling.hpp and
// core/optical_turbid.hpp; the formulas themselves come from the header the
// C++ core compiles too. Needs scene_tables.glsl and random.glsl.
#ifndef QARO_OPTICS_GLSL
#define QARO_OPTICS_GLSL
#include "core/shared/optical_formulas.h"
#include "core/shared/periodic_tile.h"
#include "core/shared/planck_formulas.h"

const float kInvPi = 0.31830987;
const uint kDiffuse = 0u;
const uint kRpv = 1u;
const uint kLeaf = 13u;
const float kSunDiscCosine = 0.999989;
const float kSunSolidAngle = 6.794e-05;

struct Frame {
    vec3 t;
    vec3 b;
    vec3 n;
};

Frame make_frame(vec3 n) {
    Frame f;
    f.n = n;
    f.b = frame_bitangent(n);
    f.t = frame_tangent(f.b, n);
    return f;
}

vec3 to_local(Frame f, vec3 v) { return vec3(dot(f.t, v), dot(f.b, v), dot(f.n, v)); }
vec3 to_world(Frame f, vec3 v) { return v.x * f.t + v.y * f.b + v.z * f.n; }

// A leaf's reflectance (light above the surface) or transmittance in thermal mode.
float thermal_leaf_scattering(int o, int band, int n_bands, bool reflect) {
    const float eps = spectral_table[o + band];
    const float t = spectral_table[o + 2 * n_bands + band];
    return reflect ? thermal_leaf_reflectance(eps, t) : thermal_leaf_transmittance(eps, t);
}

// One band of a material's scattering: wo back along the arriving ray, wl toward
// the light. In thermal mode a material's table value is its emissivity and it
// scatters what it does not emit.
float evaluate_bsdf(MaterialRecord m, int band, vec3 wo, vec3 wl, int n_bands, bool back_side, bool thermal) {
    const int o = m.spectral_offset;
    const float cv = wo.z;
    const float cl = wl.z;
    if (m.type == kDiffuse) {
        float r = spectral_table[o + band];
        if (thermal) r = 1.0 - r;
        return (cv > 0.0 && cl > 0.0) ? r * kInvPi : 0.0;
    }
    if (m.type == kLeaf) {
        if (cv <= 0.0) return 0.0;
        if (thermal) return thermal_leaf_scattering(o, band, n_bands, cl > 0.0) * kInvPi;
        if (cl > 0.0) return spectral_table[o + (back_side ? n_bands : 0) + band] * kInvPi;
        return spectral_table[o + 2 * n_bands + band] * kInvPi;
    }
    if (m.type == kRpv) {
        if (cv <= 0.0 || cl <= 0.0) return 0.0;
        return rpv_reflectance_factor(wo, wl, spectral_table[o + band], spectral_table[o + n_bands + band],
                                      spectral_table[o + 2 * n_bands + band], spectral_table[o + 3 * n_bands + band]);
    }
    return 0.0;
}

// A local direction and its density; a leaf chooses reflection or transmission
// by its band-averaged spectra of the struck side, in thermal mode by those of
// its thermal reflectance and transmittance.
vec4 sample_bsdf(MaterialRecord m, int n_bands, bool back_side, bool thermal, float u0, float u1, float u2) {
    if (m.type == kDiffuse || m.type == kRpv) {
        const vec3 w = cosine_direction_local(u0, u1);
        return vec4(w, max(w.z, 0.0) * kInvPi);
    }
    if (m.type != kLeaf || n_bands <= 0) return vec4(0.0, 0.0, 1.0, 1.0);
    float r = 0.0;
    float t = 0.0;
    for (int b = 0; b < n_bands; ++b) {
        if (thermal) {
            r += thermal_leaf_scattering(m.spectral_offset, b, n_bands, true);
            t += thermal_leaf_scattering(m.spectral_offset, b, n_bands, false);
        } else {
            r += spectral_table[m.spectral_offset + (back_side ? n_bands : 0) + b];
            t += spectral_table[m.spectral_offset + 2 * n_bands + b];
        }
    }
    r /= float(n_bands);
    t /= float(n_bands);
    if (r + t < 1e-8) return vec4(0.0, 0.0, 1.0, 1.0);
    const float p_reflect = r / (r + t);
    vec3 w = cosine_direction_local(u1, u2);
    const float z = w.z;
    if (u0 >= p_reflect) {
        w.z = -z;
        return vec4(w, (1.0 - p_reflect) * max(z, 0.0) * kInvPi);
    }
    return vec4(w, p_reflect * max(z, 0.0) * kInvPi);
}

// Skies: tabulated (16 x 32 per band) before parametric before uniform.
float sky_azimuth(vec3 d) {
    float phi = atan(d.x, -d.y);
    if (phi < 0.0) phi += 6.2831855;
    return phi;
}

float tabulated_sky(int o, vec3 d, int band) {
    if (o < 0 || d.z <= 0.0) return 0.0;
    const float theta = acos(clamp(d.z, 0.0, 1.0));
    const float u = theta * 0.63661975 * 15.0;
    const int i = int(u);
    int r0 = 0;
    float wr = u;
    if (i > 14) {
        r0 = 14;
        wr = u - 14.0;
    } else if (i > 0) {
        r0 = i;
        wr = u - float(i);
    }
    const float a = sky_azimuth(d) * 5.092958;
    const float j = floor(a);
    const float wc = a - j;
    const int c0 = int(j) & 31;
    const int c1 = (c0 + 1) & 31;
    const int row0 = o + 512 * band + 32 * r0;
    const int row1 = row0 + 32;
    const float v0 = (1.0 - wc) * spectral_table[row0 + c0] + wc * spectral_table[row0 + c1];
    const float v1 = (1.0 - wc) * spectral_table[row1 + c0] + wc * spectral_table[row1 + c1];
    return max((1.0 - wr) * v0 + wr * v1, 0.0);
}

float parametric_sky(int o, vec3 d, int band, vec3 sun) {
    const int c = o + 10 * band;
    const float c9 = spectral_table[c + 9];
    if (c9 <= 0.0) return 0.0;
    const float mu = max(d.z, 0.001);
    const float cg = clamp(dot(d, sun), -1.0, 1.0);
    const float f = parametric_sky_shape_terms(spectral_table[c], spectral_table[c + 2], spectral_table[c + 3],
                                               spectral_table[c + 4], spectral_table[c + 5], spectral_table[c + 6],
                                               spectral_table[c + 7], spectral_table[c + 8], acos(cg), cg, sqrt(mu),
                                               exp(spectral_table[c + 1] / mu));
    const float s = clamp(sun.z, 0.0, 1.0);
    const float fz = parametric_sky_shape_terms(spectral_table[c], spectral_table[c + 2], spectral_table[c + 3],
                                                spectral_table[c + 4], spectral_table[c + 5], spectral_table[c + 6],
                                                spectral_table[c + 7], spectral_table[c + 8], acos(s), s, 1.0,
                                                exp(spectral_table[c + 1]));
    return max(0.0, c9 * f / max(fz, 0.001));
}

float selected_sky(ivec3 offsets, vec3 hw_sun, vec3 d, int band) {
    if (offsets.x >= 0) return tabulated_sky(offsets.x, d, band);
    if (offsets.y >= 0) return parametric_sky(offsets.y, d, band, hw_sun);
    if (offsets.z >= 0) return spectral_table[offsets.z + band];
    return 0.0;
}

// Vegetation media: extinction per unit length for a direction's zenith cosine.
float medium_sigma(int m, int n_media, float cos_zenith) {
    if (m < 0 || m >= n_media) return 0.0;
    const ProjectionLookup p = projection_lookup(cos_zenith);
    const float g = (1.0 - p.w) * scene_media[m].projection_g[p.k0] + p.w * scene_media[m].projection_g[p.k1];
    return g * scene_media[m].leaf_area_density;
}

float sample_leaf_inclination(int leaf_angle_type, inout uint rng) {
    const float half_pi = 1.5707964;
    if (leaf_angle_type == 0) return acos(next_float(rng));
    if (leaf_angle_type == 5) return next_float(rng) * half_pi;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = next_float(rng) * half_pi;
        if (next_float(rng) <= leaf_inclination_acceptance(leaf_angle_type, theta)) return theta;
    }
    return 0.0;
}

// Leaf normal met by a ray: drawn from the leaf-angle density, accepted with
// probability |n . d|. w = 1 when the ray strikes the leaf's back face.
vec4 sample_leaf_normal(int leaf_angle_type, vec3 direction, inout uint rng) {
    vec3 n = vec3(0.0, 0.0, 1.0);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = sample_leaf_inclination(leaf_angle_type, rng);
        const float phi = 6.2831855 * next_float(rng);
        const float st = sin(theta);
        const vec3 candidate = vec3(st * cos(phi), st * sin(phi), cos(theta));
        if (next_float(rng) <= abs(dot(candidate, direction))) {
            n = candidate;
            break;
        }
    }
    return vec4(n, dot(n, -direction) < 0.0 ? 1.0 : 0.0);
}

#endif
