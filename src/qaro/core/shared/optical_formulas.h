// Optical formulas every backend evaluates, written once for C++ and GLSL
// (see shared_language.h): RPV reflectance, a leaf's optics in thermal mode,
// cosine-weighted directions, the local shading frame, leaf-angle projection
// lookup and the parametric sky shape.
#ifndef QARO_OPTICAL_FORMULAS_H
#define QARO_OPTICAL_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Rahman-Pinty-Verstraete reflectance factor for two upper-hemisphere directions.
QARO_SHARED float rpv_reflectance_factor(vec3 v, vec3 l, float rho0, float k, float theta, float rho_c) {
    const float cv = v.z;
    const float cl = l.z;
    const float p = pow(cv, k - 1.0f) * pow(cl, k - 1.0f);
    const float d = 1.0f + theta * theta + 2.0f * theta * (v.x * l.x + v.y * l.y + v.z * l.z);
    const float f = (1.0f - theta * theta) / (d * sqrt(max(d, 1e-6f)));
    const float sin_v = sqrt(max(1.0f - cv * cv, 0.0f));
    const float sin_l = sqrt(max(1.0f - cl * cl, 0.0f));
    const float tan_v = abs(cv) < 1e-6f ? 0.0f : sin_v / cv;
    const float tan_l = abs(cl) < 1e-6f ? 0.0f : sin_l / cl;
    float cos_phi = 0.0f;
    if (sin_v > 1e-6f && sin_l > 1e-6f) cos_phi = min(max((v.x * l.x + v.y * l.y) / (sin_v * sin_l), -1.0f), 1.0f);
    const float g = sqrt(max(tan_v * tan_v + tan_l * tan_l - 2.0f * tan_v * tan_l * cos_phi, 0.0f));
    return max(0.0f, rho0 * p * f * (1.0f + (1.0f - rho_c) / (1.0f + g)));
}

// A leaf in thermal mode obeys Kirchhoff's law: its front block's value is its
// emissivity eps on both sides, it transmits its transmittance block t up to
// 1 - eps and reflects the rest, 1 - eps - t, on both sides.
QARO_SHARED float thermal_leaf_transmittance(float emissivity, float transmittance) {
    return min(max(transmittance, 0.0f), max(1.0f - emissivity, 0.0f));
}

QARO_SHARED float thermal_leaf_reflectance(float emissivity, float transmittance) {
    return max(1.0f - emissivity - thermal_leaf_transmittance(emissivity, transmittance), 0.0f);
}

// Cosine-weighted direction about +z from two uniform numbers.
QARO_SHARED vec3 cosine_direction_local(float u1, float u2) {
    const float r = sqrt(u1);
    const float phi = 6.2831855f * u2;
    const float x = r * cos(phi);
    const float y = r * sin(phi);
    return make_vec3(x, y, sqrt(max(0.0f, 1.0f - x * x - y * y)));
}

// Second axis b of the right-handed frame (t, b, n) around a unit normal;
// the first is t = b x n.
QARO_SHARED vec3 frame_bitangent(vec3 n) {
    if (abs(n.x) > abs(n.y)) {
        const float inv = 1.0f / sqrt(n.x * n.x + n.z * n.z);
        return make_vec3(n.z * inv, 0.0f, -n.x * inv);
    }
    const float inv = 1.0f / sqrt(n.y * n.y + n.z * n.z);
    return make_vec3(0.0f, n.z * inv, -n.y * inv);
}

QARO_SHARED vec3 frame_tangent(vec3 b, vec3 n) {
    return make_vec3(b.y * n.z - b.z * n.y, b.z * n.x - b.x * n.z, b.x * n.y - b.y * n.x);
}

// Whole-degree lookup of a projection table G(theta) for a zenith cosine:
// entries k0 and k0 + 1 (capped at 90) blended with weight w on the second.
struct ProjectionLookup {
    int k0;
    int k1;
    float w;
};

QARO_SHARED ProjectionLookup projection_lookup(float cos_zenith) {
    const float theta = 57.29578f * acos(min(abs(cos_zenith), 1.0f));
    int k0 = QARO_INT(theta);
    if (k0 > 90) k0 = 90;
    ProjectionLookup r;
    r.k0 = k0;
    r.w = theta - QARO_FLOAT(k0);
    r.k1 = k0 < 90 ? k0 + 1 : 90;
    return r;
}

// Acceptance of a leaf inclination theta drawn uniformly in [0, pi/2] for the
// rejection-sampled leaf-angle types 1 to 4 (planophile, erectophile,
// plagiophile, extremophile): (1 + a cos(k theta)) / 2.
QARO_SHARED float leaf_inclination_acceptance(int leaf_angle_type, float theta) {
    const float k = (leaf_angle_type == 1 || leaf_angle_type == 2) ? 2.0f : 4.0f;
    const float a = (leaf_angle_type == 1 || leaf_angle_type == 4) ? 1.0f : -1.0f;
    return (1.0f + a * cos(k * theta)) * 0.5f;
}

// Shape factor of the ten-coefficient sky (c0..c8; c9 is the zenith radiance)
// for an angle gamma from the sun, with its cosine cg, the root of the view
// zenith cosine and the gradation exp(c1 / mu).
QARO_SHARED float parametric_sky_shape_terms(float c0, float c2, float c3, float c4, float c5, float c6, float c7,
                                             float c8, float gamma, float cg, float sqrt_mu, float gradation) {
    return (1.0f + c0 * gradation) *
           (1.0f + c2 * exp(c3 * gamma) + c4 * cg * cg + c5 * exp(c6 * gamma * gamma) + c7 * sqrt_mu + c8);
}

// Transmittance toward the source from a point inside a vegetation medium,
// raised by the gaps the source path (length li, extinction sigma_s) and the
// observation path (length lo, extinction sigma_o) share near the point
// (hotspot): d is the distance between the two unit directions, leaf_length
// the medium's leaf size. Without a shared length or leaf size: exp(-depth).
QARO_SHARED float hotspot_conditional_transmittance(float sigma_s, float sigma_o, float optical_depth, float li,
                                                    float lo, float leaf_length, float d) {
    if (lo > 0.0f && li > 0.0f && leaf_length > 0.0f) {
        if (d <= 1e-6f) return exp(-sigma_s * max(li - lo, 0.0f));
        const float overlap = min(li, lo);
        const float kappa = d / leaf_length;
        const float h = -expm1(-kappa * overlap) / kappa;
        const float q = sqrt(max(sigma_s * sigma_o, 0.0f));
        const float shared_depth = min(h * q, min(sigma_s * li, lo * sigma_o));
        return exp(min(shared_depth - optical_depth, 0.0f));
    }
    return exp(min(-optical_depth, 0.0f));
}

QARO_SHARED_END

#endif
