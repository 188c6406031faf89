#pragma once
// Trunk-ground double bounce: the wave scattered by a finite dielectric
// cylinder toward the ground and reflected coherently by the rough soil.
#include <cmath>

#include "core/mw/bounds.hpp"
#include "core/mw/complex.hpp"
#include "core/mw/cylinder_scattering.hpp"
#include "core/mw/fresnel.hpp"
#include "core/mw/soil_surface.hpp"
#include "core/mw/trunk.hpp"
#include "core/mw/trunk_permittivity.hpp"
#include "core/mw/wavenumber.hpp"
#include "core/shared/microwave_formulas.h"
#include "core/vec.hpp"

namespace qaro::mw {

// Unit vector of polar angle theta and azimuth phi with its polar and
// azimuthal unit vectors. For a propagation direction these are its vertical
// and horizontal polarisation vectors.
struct SphericalFrame {
    float3 radial;
    float3 theta_hat;
    float3 phi_hat;
};

QARO_HD SphericalFrame spherical_frame(float theta, float phi) {
    const float st = std::sin(theta), ct = std::cos(theta), sp = std::sin(phi), cp = std::cos(phi);
    return {float3{st * cp, st * sp, ct}, float3{ct * cp, ct * sp, -st}, float3{-sp, cp, 0.0f}};
}

QARO_HD SphericalFrame polarised_direction(float3 d) {
    return spherical_frame(std::acos(clamp_to(d.z, -1.0f, 1.0f)), std::atan2(d.y, d.x));
}

// Frame of the trunk axis (its azimuth by the rule the microwave shaders share).
QARO_HD SphericalFrame axis_frame(float3 axis) {
    return spherical_frame(std::acos(clamp_to(axis.z, -1.0f, 1.0f)), shared::trunk_axis_azimuth(axis));
}

// Cylinder frame of a direction k: u across the plane of the axis and k, w in
// it. Along the axis that plane is undefined and any u normal to the axis
// serves: the cylinder does not scatter there.
struct CylinderFrame {
    float3 u;
    float3 w;
};

QARO_HD CylinderFrame cylinder_frame(const SphericalFrame& a, float3 k) {
    const float3 across = cross(a.radial, k);
    const float3 u = dot(across, across) == 0.0f ? a.phi_hat : normalize(across);
    return {u, normalize(cross(u, k))};
}

// Direction of a projection onto the plane normal to the axis; a direction
// along the axis has none and takes the first frame axis.
QARO_HD void unit_projection(float& p1, float& p2) {
    const float length = std::sqrt(p1 * p1 + p2 * p2);
    if (length == 0.0f) {
        p1 = 1.0f;
        p2 = 0.0f;
        return;
    }
    p1 /= length;
    p2 /= length;
}

// Everything of a trunk's scattering that does not depend on the geometry.
struct TrunkScattering {
    float frequency;
    float k0;
    TrunkParameters trunk;
    Permittivity eps;
    SphericalFrame axis;
};

QARO_HD TrunkScattering trunk_scattering(float frequency, const TrunkParameters& trunk) {
    TrunkScattering s;
    s.frequency = frequency;
    s.k0 = free_space_wavenumber(frequency);
    s.trunk = trunk;
    s.eps = trunk_permittivity(frequency, trunk.wood_moisture, trunk.temperature);
    s.axis = axis_frame(trunk.axis);
    return s;
}

// Everything of a trunk-ground evaluation that does not depend on the geometry.
struct TrunkGroundSetup {
    TrunkScattering cylinder;
    Permittivity soil_eps;
    float rms_height;
};

QARO_HD TrunkGroundSetup trunk_ground_setup(float frequency, const SoilParameters& soil, const TrunkParameters& trunk) {
    TrunkGroundSetup setup;
    setup.cylinder = trunk_scattering(frequency, trunk);
    setup.soil_eps = soil_permittivity(soil, frequency, true, soil.surface_temperature);
    setup.rms_height = soil.rms_height;
    return setup;
}

struct DoubleBounce {
    float hh;
    float vv;
};

// Co-polarised received amplitude for incident polarisation e and received o.
QARO_HD ComplexF cylinder_received(ComplexF t0, ComplexF t1, ComplexF t2, const CylinderFrame& in, float3 e,
                                   const CylinderFrame& out, float3 o) {
    const float e_w = dot(e, in.w), e_u = dot(e, in.u);
    const ComplexF field_w = t0 * e_w + times_j(t2) * e_u;
    const ComplexF field_u = t1 * e_u - times_j(t2) * e_w;
    return field_w * dot(o, out.w) + field_u * dot(o, out.u);
}

// Coherent reflectivities of the rough ground and the ground incidence angle.
struct GroundReflection {
    float cos_g;
    float sin_g;
    float r_h;  // |r_H|^2 times the coherent attenuation
    float r_v;
};

// The rough ground's coherent reflectivities for a wave arriving at incidence cosine cos_g.
QARO_HD GroundReflection ground_reflection(Permittivity soil_eps, float k0, float rms_height, float cos_g) {
    const FresnelReflectivity smooth = fresnel_reflectivity(cos_g, soil_eps);
    const float roughness = 2.0f * k0 * rms_height * cos_g;
    const float coherent = std::exp(-(roughness * roughness));
    return {cos_g, std::sqrt(at_least(1.0f - cos_g * cos_g, 0.0f)), smooth.h * coherent, smooth.v * coherent};
}

QARO_HD GroundReflection ground_reflection(const TrunkGroundSetup& setup, float3 to_ground, float3 normal) {
    return ground_reflection(setup.soil_eps, setup.cylinder.k0, setup.rms_height,
                             incidence_cosine(dot(to_ground, normal)));
}

// Incidence and scattering angles about the axis: psi_i and psi_s from the
// plane normal to the axis, phi the azimuth of the scattered direction from
// the backscatter direction.
struct CylinderAngles {
    float psi_i;
    float psi_s;
    float phi;
};

QARO_HD CylinderAngles cylinder_angles(const SphericalFrame& a, float3 kt, float3 kg) {
    CylinderAngles angles;
    angles.psi_i = 1.5707963f - std::acos(clamp_to(-dot(kt, a.radial), -1.0f, 1.0f));
    angles.psi_s = 1.5707963f - std::acos(clamp_to(dot(kg, a.radial), -1.0f, 1.0f));
    float pi1 = -dot(kt, a.theta_hat), pi2 = -dot(kt, a.phi_hat);
    float ps1 = dot(kg, a.theta_hat), ps2 = dot(kg, a.phi_hat);
    unit_projection(pi1, pi2);
    unit_projection(ps1, ps2);
    angles.phi = std::acos(clamp_to(pi1 * ps1 + pi2 * ps2, -1.0f, 1.0f));
    if (pi1 * ps2 - pi2 * ps1 < 0.0f) angles.phi = -angles.phi;
    return angles;
}

// Finite length L: the infinite-cylinder amplitudes times the array factor of
// the trunk. A zero phase (zero length or frequency) takes the limit sinc = 1.
QARO_HD float finite_length_factor(const CylinderAngles& angles, float k0, float length) {
    const float cone = std::sin(angles.psi_i) + std::sin(angles.psi_s);
    const float phase = cone * k0 * length * 0.5f;
    const float sinc = (std::fabs(cone) >= 0.01f && phase != 0.0f) ? std::sin(phase) / phase : 1.0f;
    return -(length * std::cos(angles.psi_s) / (3.1415927f * std::cos(angles.psi_i))) * sinc;
}

// Scattered powers F^2 |S_pq|^2 of the finite trunk lit along `to_trunk` into
// the direction `scattered`, for received polarisation p and incident q.
struct TrunkPowers {
    float hh;
    float hv;
    float vh;
    float vv;
};

QARO_HD TrunkPowers trunk_scattered_powers(const TrunkScattering& s, float3 to_trunk, float3 scattered) {
    const SphericalFrame kt = polarised_direction(to_trunk);
    const SphericalFrame kg = polarised_direction(scattered);
    const CylinderAngles angles = cylinder_angles(s.axis, kt.radial, kg.radial);

    ComplexF t0, t1, t2;
    dielectric_cylinder_scattering(t0, t1, t2, s.frequency, s.trunk.radius, s.eps.real, s.eps.loss,
                                   std::fabs(angles.psi_i), angles.phi);
    const float f = finite_length_factor(angles, s.k0, s.trunk.length);

    const CylinderFrame frame_t = cylinder_frame(s.axis, kt.radial);
    const CylinderFrame frame_g = cylinder_frame(s.axis, kg.radial);
    const ComplexF s_hh = cylinder_received(t0, t1, t2, frame_t, kt.phi_hat, frame_g, kg.phi_hat);
    const ComplexF s_hv = cylinder_received(t0, t1, t2, frame_t, kt.theta_hat, frame_g, kg.phi_hat);
    const ComplexF s_vh = cylinder_received(t0, t1, t2, frame_t, kt.phi_hat, frame_g, kg.theta_hat);
    const ComplexF s_vv = cylinder_received(t0, t1, t2, frame_t, kt.theta_hat, frame_g, kg.theta_hat);
    return {f * f * norm2(s_hh), f * f * norm2(s_hv), f * f * norm2(s_vh), f * f * norm2(s_vv)};
}

// The trunk's area that normalises its backscatter, seen at incidence cosine
// cos_g (sine sin_g) from a horizontal ground.
QARO_HD float trunk_normalising_area(const TrunkParameters& trunk, float cos_g, float sin_g) {
    return at_least(4.0f * trunk.radius * trunk.radius * cos_g + 2.0f * trunk.radius * trunk.length * sin_g, 1e-6f);
}

// Double bounce per unit coherent ground reflectivity: the two paths
// (trunk-ground and ground-trunk) of the wave along to_trunk, 8 pi F^2 |S|^2 / A.
QARO_HD DoubleBounce trunk_dihedral_scattering(const TrunkScattering& s, float3 to_trunk, float3 to_ground,
                                               float cos_g, float sin_g) {
    const TrunkPowers p = trunk_scattered_powers(s, to_trunk, to_ground);
    const float scale = 25.132742f / trunk_normalising_area(s.trunk, cos_g, sin_g);  // 8 pi over the area
    return {scale * p.hh, scale * p.vv};
}

// to_trunk: propagation direction of the wave reaching the trunk; to_ground:
// direction from the trunk toward the ground; normal: ground normal there.
QARO_HD DoubleBounce trunk_ground_backscatter(const TrunkGroundSetup& setup, float3 to_trunk, float3 to_ground,
                                              float3 normal) {
    const GroundReflection ground = ground_reflection(setup, to_ground, normal);
    const DoubleBounce d = trunk_dihedral_scattering(setup.cylinder, to_trunk, to_ground, ground.cos_g, ground.sin_g);
    return {d.hh * ground.r_h, d.vv * ground.r_v};
}

// Direct backscatter of the trunk to a radar whose wave propagates along d:
// 4 pi F^2 |S_pq|^2 / A, the trunk seen from a horizontal ground's frame.
QARO_HD TrunkPowers trunk_backscatter(const TrunkScattering& s, float3 d) {
    const TrunkPowers p = trunk_scattered_powers(s, d, make_f3(-d.x, -d.y, -d.z));
    const float cos_g = incidence_cosine(d.z);
    const float sin_g = std::sqrt(at_least(1.0f - cos_g * cos_g, 0.0f));
    const float scale = 12.566371f / trunk_normalising_area(s.trunk, cos_g, sin_g);  // 4 pi over the area
    return {scale * p.hh, scale * p.hv, scale * p.vh, scale * p.vv};
}

}  // namespace qaro::mw
