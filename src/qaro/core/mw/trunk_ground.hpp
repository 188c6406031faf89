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

// Everything of a trunk-ground evaluation that does not depend on the geometry.
struct TrunkGroundSetup {
    float frequency;
    float k0;
    TrunkParameters trunk;
    Permittivity trunk_eps;
    Permittivity soil_eps;
    float rms_height;
    SphericalFrame axis;
};

QARO_HD TrunkGroundSetup trunk_ground_setup(float frequency, const SoilParameters& soil, const TrunkParameters& trunk) {
    TrunkGroundSetup setup;
    setup.frequency = frequency;
    setup.k0 = free_space_wavenumber(frequency);
    setup.trunk = trunk;
    setup.trunk_eps = trunk_permittivity(frequency, trunk.wood_moisture, trunk.temperature);
    setup.soil_eps = soil_permittivity(soil, frequency, true, soil.surface_temperature);
    setup.rms_height = soil.rms_height;
    setup.axis = axis_frame(trunk.axis);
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

QARO_HD GroundReflection ground_reflection(const TrunkGroundSetup& setup, float3 to_ground, float3 normal) {
    const float cos_g = incidence_cosine(dot(to_ground, normal));
    const FresnelReflectivity smooth = fresnel_reflectivity(cos_g, setup.soil_eps);
    const float roughness = 2.0f * setup.k0 * setup.rms_height * cos_g;
    const float coherent = std::exp(-(roughness * roughness));
    return {cos_g, std::sqrt(at_least(1.0f - cos_g * cos_g, 0.0f)), smooth.h * coherent, smooth.v * coherent};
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

// to_trunk: propagation direction of the wave reaching the trunk; to_ground:
// direction from the trunk toward the ground; normal: ground normal there.
QARO_HD DoubleBounce trunk_ground_backscatter(const TrunkGroundSetup& setup, float3 to_trunk, float3 to_ground,
                                              float3 normal) {
    const TrunkParameters& trunk = setup.trunk;
    const GroundReflection ground = ground_reflection(setup, to_ground, normal);
    const SphericalFrame kt = polarised_direction(to_trunk);
    const SphericalFrame kg = polarised_direction(to_ground);
    const CylinderAngles angles = cylinder_angles(setup.axis, kt.radial, kg.radial);

    ComplexF t0, t1, t2;
    dielectric_cylinder_scattering(t0, t1, t2, setup.frequency, trunk.radius, setup.trunk_eps.real,
                                   setup.trunk_eps.loss, std::fabs(angles.psi_i), angles.phi);
    const float f = finite_length_factor(angles, setup.k0, trunk.length);

    const CylinderFrame frame_t = cylinder_frame(setup.axis, kt.radial);
    const CylinderFrame frame_g = cylinder_frame(setup.axis, kg.radial);
    const ComplexF s_hh = cylinder_received(t0, t1, t2, frame_t, kt.phi_hat, frame_g, kg.phi_hat);
    const ComplexF s_vv = cylinder_received(t0, t1, t2, frame_t, kt.theta_hat, frame_g, kg.theta_hat);
    const float area = at_least(
        4.0f * trunk.radius * trunk.radius * ground.cos_g + 2.0f * trunk.radius * trunk.length * ground.sin_g, 1e-6f);
    const float scale = 25.132742f / area;  // 8 pi over the normalising area
    return {scale * (f * f * norm2(s_hh)) * ground.r_h, scale * (f * f * norm2(s_vv)) * ground.r_v};
}

}  // namespace qaro::mw
