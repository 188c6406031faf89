#pragma once
// The camera record and its primary rays, plus small shared helpers (frames,
// Planck radiance, grid cells). Host and device code share these definitions.
#include <cmath>
#include <cstdint>

#include "core/shared/shared_language.h"
#include "core/shared/optical_formulas.h"
#include "core/vec.hpp"

namespace qaro {

struct SensorData {
    int32_t type = 0;  // 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye
    int32_t width = 0;
    int32_t height = 0;
    float cam_xform[16] = {};  // first 12: row-major 3x4 camera-to-world
    float fov = 0.0f;          // radians
    float reserved0[3] = {};
    float ortho_w = 0.0f;
    float ortho_h = 0.0f;
    float reserved1[7] = {};
    int32_t projection_type = 0;  // fisheye mapping
    int32_t reserved2 = 0;
};
static_assert(sizeof(SensorData) == 34 * 4, "SensorData is a fixed device layout");

namespace sensor {

QARO_HD float3 camera_vector_to_world(const float* m, float3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

QARO_HD float3 camera_position(const float* m) { return {m[3], m[7], m[11]}; }

// Off-axis angle of a fisheye pixel at normalised radius r; false outside the image circle.
QARO_HD bool fisheye_angle(int32_t mapping, float r, float half_fov, float& theta) {
    if (mapping == 0) {
        float v = 2.0f * r * std::sin(0.5f * half_fov);
        if (v > 1.0f) return false;
        theta = 2.0f * std::asin(v);
    } else if (mapping == 1) {
        theta = 2.0f * r * half_fov;
    } else if (mapping == 2) {
        float v = 2.0f * r * std::sin(half_fov);
        if (v > 1.0f) return false;
        theta = std::asin(v);
    } else {
        theta = 2.0f * std::atan(2.0f * r * std::tan(0.5f * half_fov));
    }
    return !(theta > half_fov);
}

QARO_HD bool generate_primary_ray(const SensorData& s, int32_t x, int32_t y, float u1, float u2, float3& origin,
                                  float3& direction) {
    origin = {0.0f, 0.0f, 0.0f};
    direction = {0.0f, 0.0f, 0.0f};
    const float* m = s.cam_xform;
    const float W = static_cast<float>(s.width), H = static_cast<float>(s.height);
    const float px = (static_cast<float>(x) + u1) / W - 0.5f;
    const float py = (static_cast<float>(y) + u2) / H - 0.5f;
    float3 o{0.0f, 0.0f, 0.0f}, d{0.0f, 0.0f, 0.0f};
    if (s.type == 0) {
        o = camera_vector_to_world(m, {px * s.ortho_w, py * s.ortho_h, 0.0f}) + camera_position(m);
        d = normalize(camera_vector_to_world(m, {0.0f, 0.0f, -1.0f}));
    } else if (s.type == 1) {
        const float t = std::tan(0.5f * s.fov);
        const float cx = 2.0f * px * t * (W / H);
        const float cy = 2.0f * py * t;
        const float len = std::sqrt(cx * cx + cy * cy + 1.0f);
        d = normalize(camera_vector_to_world(m, {cx / len, cy / len, -1.0f / len}));
        o = camera_position(m);
    } else if (s.type == 3) {
        const float t = std::tan(px * s.fov);
        const float len = std::sqrt(t * t + 1.0f);
        d = normalize(camera_vector_to_world(m, {t / len, 0.0f, -1.0f / len}));
        o = camera_vector_to_world(m, {0.0f, py * s.ortho_h, 0.0f}) + camera_position(m);
    } else if (s.type == 4) {
        const float r = std::sqrt(px * px + py * py);
        float theta = 0.0f;
        if (!fisheye_angle(s.projection_type, r, 0.5f * s.fov, theta)) return false;
        const float phi = std::atan2(py, px);
        const float st = std::sin(theta);
        d = normalize(camera_vector_to_world(m, {st * std::cos(phi), st * std::sin(phi), -std::cos(theta)}));
        o = camera_position(m);
    } else {
        return false;
    }
    // A degenerate matrix or a non-finite value fails this test.
    if (!(dot(d, d) > 0.5f)) return false;
    origin = o;
    direction = d;
    return true;
}

}  // namespace sensor

// Right-handed orthonormal frame (t, b, n) around a unit normal.
QARO_HD void coordinate_system(const float3& n, float3& t, float3& b) {
    b = shared::frame_bitangent(n);
    t = shared::frame_tangent(b, n);
}

// Black-body spectral radiance in W m^-2 sr^-1 nm^-1.
QARO_HD float planck_radiance(float wavelength_nm, float temperature_k) {
    if (temperature_k <= 0.0f) return 0.0f;
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = 0.014387768775039337 / (static_cast<double>(temperature_k) * lambda);
    if (x > 500.0) return 0.0f;
    const double l5 = lambda * lambda * lambda * lambda * lambda;
    return static_cast<float>(1.1910429723971884e-16 / (l5 * (std::exp(x) - 1.0)) * 1e-9);
}

// Black-body spectral radiance in W m^-2 sr^-1 nm^-1 in double precision for a
// wavelength in metres, exact to the far Wien tail (expm1; zero beyond x = 700).
QARO_HD double planck_radiance_f64(double wavelength_m, double temperature_k) {
    if (!(wavelength_m > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const double x = 1.9864458571489286e-25 / (temperature_k * (1.380649e-23 * wavelength_m));
    if (x > 700.0) return 0.0;
    return (1.1910429723971884e-16 / (std::pow(wavelength_m, 5) * std::expm1(x))) * 1e-9;
}

namespace grid {
#include "core/shared/grid_cell_formulas.h"
}  // namespace grid
}  // namespace qaro
