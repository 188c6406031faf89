#pragma once
// Where forward photons enter a scene. A periodic scene (a repeated tile) is lit
// through a horizontal rectangle at its measurement plane; any other scene
// through the sunlit (or sky-lit) faces of its bounding box, each face chosen in
// proportion to its projected area. Photons start a little outside their face,
// back along their path (core/shared/photon_start.h). The radiometric weights
// (sun irradiance, sky radiance) are applied by the caller.
#include <cmath>
#include <cstdint>

#include "core/sampling.hpp"
#include "core/sensor.hpp"
#include "core/shared/photon_start.h"
#include "core/vec.hpp"

namespace qaro {

struct PhotonSourceGeometry {
    bool periodic = false;
    float area_width = 0.0f;   // periodic: photons cross the plane over [0, w] x [0, h]
    float area_height = 0.0f;
    float plane_height = 0.0f;  // measurement plane
    float xmin = 0.0f, xmax = 0.0f, ymin = 0.0f, ymax = 0.0f, zmin = 0.0f, zmax = 0.0f;
};

// Every photon's stream depends on its global index alone, so results do not
// depend on which worker traces it.
QARO_HD RNG photon_rng(int64_t photon_index) {
    const uint64_t p = static_cast<uint64_t>(photon_index);
    return RNG(p + 1000003ull, 7919ull * p + 1ull);
}

// Shifts a coordinate by whole periods into [0, period): a photon of a periodic
// scene may start above a neighbouring tile, and the transport's wall crossings
// assume it starts inside its own.
QARO_HD float wrap_into_period(float v, float period) {
    const float w = v - std::floor(v / period) * period;
    return (w >= 0.0f && w < period) ? w : 0.0f;
}

// The start of a photon of a periodic scene that crosses the measurement plane
// at `p` going along `d`, moved by whole periods into the photon area.
QARO_HD float3 periodic_photon_start(const PhotonSourceGeometry& g, const float3& p, const float3& d) {
    const float standoff = shared::photon_source_standoff(std::fmax(g.area_width, g.area_height));
    const float3 o = shared::photon_start_before(p, d, {0.0f, 0.0f, 1.0f}, standoff);
    return {wrap_into_period(o.x, g.area_width), wrap_into_period(o.y, g.area_height), o.z};
}

// The standoff of a photon entering through a face of the bounding box.
QARO_HD float box_standoff(const PhotonSourceGeometry& g) {
    return shared::photon_source_standoff(std::fmax(g.xmax - g.xmin, std::fmax(g.ymax - g.ymin, g.zmax - g.zmin)));
}

// Lit area of the box over its footprint: the weight factor that spreads the
// footprint's irradiance over every face photons may enter through.
QARO_HD double footprint_ratio(double lit_area, double footprint) {
    return footprint > 0.0 ? lit_area / footprint : 0.0;
}

// Sun photon toward -e. Draws 2 numbers (periodic) or 3 (box). Returns the
// factor the sun's irradiance is multiplied by: |e.z| per unit of plane area
// (periodic) or the box's sunlit area over its footprint.
QARO_HD double sun_photon_start(const PhotonSourceGeometry& g, const float3& e, RNG& rng, float3& origin) {
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    if (g.periodic) {
        origin = periodic_photon_start(g, {u1 * g.area_width, u2 * g.area_height, g.plane_height}, -e);
        return static_cast<double>(std::fabs(e.z));
    }
    const double dx = static_cast<double>(g.xmax) - g.xmin;
    const double dy = static_cast<double>(g.ymax) - g.ymin;
    const double dz = static_cast<double>(g.zmax) - g.zmin;
    const double a_top = std::fabs(e.z) * dx * dy;
    const double a_x = std::fabs(e.x) * dy * dz;
    const double a_y = std::fabs(e.y) * dx * dz;
    const double area = a_top + a_x + a_y;
    const float u3 = rng.next_float();
    const float fx = static_cast<float>(dx), fy = static_cast<float>(dy), fz = static_cast<float>(dz);
    const double v = u3 * area;
    float3 p, n;  // the point on the face, and the face's outward normal
    if (v < a_top || area <= 0.0) {
        p = {g.xmin + u2 * fx, g.ymin + u1 * fy, g.zmax};
        n = {0.0f, 0.0f, 1.0f};
    } else if (v < a_top + a_x) {
        p = {e.x > 0.0f ? g.xmax : g.xmin, g.ymin + u2 * fy, g.zmin + u1 * fz};
        n = {e.x > 0.0f ? 1.0f : -1.0f, 0.0f, 0.0f};
    } else {
        p = {g.xmin + u2 * fx, e.y > 0.0f ? g.ymax : g.ymin, g.zmin + u1 * fz};
        n = {0.0f, e.y > 0.0f ? 1.0f : -1.0f, 0.0f};
    }
    origin = shared::photon_start_before(p, -e, n, box_standoff(g));
    return footprint_ratio(area, dx * dy);
}

// Sky photon with a cosine-weighted direction about the inward normal of the
// plane or of a box face (sides also emit upward-going photons). Draws 4
// numbers (periodic) or 5 (box). Returns the factor that multiplies pi times
// the sky radiance: 1 (periodic) or the box's sky-lit area over its footprint.
QARO_HD double sky_photon_start(const PhotonSourceGeometry& g, RNG& rng, float3& origin, float3& direction) {
    const float ua = rng.next_float();
    const float ub = rng.next_float();
    const float uc = rng.next_float();
    const float ud = rng.next_float();
    if (g.periodic) {
        const float3 l = sample_cosine_local(ua, ub);
        direction = {l.x, l.y, -l.z};
        origin = periodic_photon_start(g, {uc * g.area_width, ud * g.area_height, g.plane_height}, direction);
        return 1.0;
    }
    const float ue = rng.next_float();
    const double dx = static_cast<double>(g.xmax) - g.xmin;
    const double dy = static_cast<double>(g.ymax) - g.ymin;
    const double dz = static_cast<double>(g.zmax) - g.zmin;
    const double top = dx * dy, side_x = dy * dz, side_y = dx * dz;
    const double area = top + 2.0 * side_x + 2.0 * side_y;
    const float fx = static_cast<float>(dx), fy = static_cast<float>(dy), fz = static_cast<float>(dz);
    const double v = ue * area;
    float3 p, n;  // the point on the face, and the face's inward normal
    if (v < top || area <= 0.0) {
        p = {g.xmin + ud * fx, g.ymin + uc * fy, g.zmax};
        n = {0.0f, 0.0f, -1.0f};
    } else if (v < top + side_x) {
        p = {g.xmin, g.ymin + ud * fy, g.zmin + uc * fz};
        n = {1.0f, 0.0f, 0.0f};
    } else if (v < top + 2.0 * side_x) {
        p = {g.xmax, g.ymin + ud * fy, g.zmin + uc * fz};
        n = {-1.0f, 0.0f, 0.0f};
    } else if (v < top + 2.0 * side_x + side_y) {
        p = {g.xmin + ud * fx, g.ymin, g.zmin + uc * fz};
        n = {0.0f, 1.0f, 0.0f};
    } else {
        p = {g.xmin + ud * fx, g.ymax, g.zmin + uc * fz};
        n = {0.0f, -1.0f, 0.0f};
    }
    float3 t, b;
    coordinate_system(n, t, b);
    const float3 l = sample_cosine_local(ub, ua);
    direction = normalize(l.x * t + l.y * b + l.z * n);
    origin = shared::photon_start_before(p, direction, -n, box_standoff(g));
    return footprint_ratio(area, top);
}

}  // namespace qaro
