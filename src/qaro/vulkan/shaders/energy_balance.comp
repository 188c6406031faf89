#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// Energy-balance transport: one workgroup per primitive and chunk of samples,
// its invocations share the chunk; each chunk adds to the sums of the chunks
// before it. Per sample, a cosine-weighted ray from each face gathers the sky
// and the emission of the primitives it meets through their reflections
// (longwave) or a random walk of up to max_depth scattering events with
// next-event sun terms (shortwave), plus the visible direct sun on the face.
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/periodic_tile.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/longwave_walk_formulas.h"

// Sixteen invocations share a primitive's samples: few idle lanes at the usual
// sample counts (16 to a few hundred per face).
layout(local_size_x = 16) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
struct PrimitiveRecord {
    vec4 v0;
    vec4 v1;
    vec4 v2;
    vec4 normal;
};
layout(std430, set = 0, binding = 1) readonly buffer Primitives { PrimitiveRecord primitives[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceOffsets { uint instance_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivities { float emissivities[]; };
layout(std430, set = 0, binding = 5) readonly buffer Albedos { float albedos[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 7) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 8) buffer Top { float top[]; };
layout(std430, set = 0, binding = 9) buffer Bot { float bot[]; };
layout(std430, set = 0, binding = 10) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 11) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = 12) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 13) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 14) buffer Sunlit { float sunlit_fraction[]; };

layout(push_constant) uniform Push {
    uint n_primitives;
    uint n_samples;
    uint n_bands;
    uint band_type;
    uint two_sided;
    int repetitive_count;
    uint seed;
    uint gx;
    vec3 sun;
    float scene_x_size;
    float scene_y_size;
    float has_sun;
    float has_sky_table;
    float max_depth;
    float surface_window;  // of rays leaving surfaces (core/shared/straight_ray.h)
    uint first_primitive;  // primitives of this submission: [first, first + count)
    uint primitive_count;
    uint sample_begin;     // samples of this submission: [begin, end) of n_samples
    uint sample_end;
} pc;

#include "thermal_sampling.glsl"
// Energy balance sees every surface as opaque: its rays need no window, so no
// candidate behind a start is ever asked about.
bool instance_bounds_medium(int instance) { return false; }
bool scene_has_boundaries() { return false; }
float boundary_window() { return pc.surface_window; }
#include "straight_ray_query.glsl"

const int kMaxBands = 32;
const float kInvPi = 0.31830987f;

float band_values[kMaxBands];
float throughput[kMaxBands];
float acc_top[kMaxBands];
float acc_bot[kMaxBands];
shared float partial[16];

float sky(uint b, vec3 d) {
    if (pc.band_type == 1u) return sky_radiance[b];
    return pc.has_sky_table > 0.5f ? tabulated_sky(b, d) : sky_radiance[b];
}

// The nearest hit in the repeated scene: traced in the tile and wrapped at its
// walls. `ray` becomes the segment that met it, so straight_ray_point(ray, t)
// is the hit point.
TracedHit trace_periodic(inout StraightRay ray) {
    const float X = pc.scene_x_size, Y = pc.scene_y_size;
    ray = ray_into_repeated_tile(ray, X, Y, pc.repetitive_count, pc.surface_window);
    for (int wraps = 0;; ++wraps) {
        const vec2 wall = wrappable_wall(ray, X, Y, wraps, pc.repetitive_count);
        const TracedHit hit = trace_straight(ray, tile_segment_end(wall, true, 1e30f, boundary_window()));
        if (hit.hit || wall.y < 0.0f) return hit;
        ray = ray_across_wall(ray, wall, X, Y, pc.surface_window);
    }
    return no_traced_hit(1e30f);
}

// Whether the sun is hidden along `ray` in the repeated scene.
bool sun_occluded(StraightRay ray) {
    return occluded_periodic(ray, pc.scene_x_size, pc.scene_y_size, pc.repetitive_count, pc.surface_window);
}

uint hit_primitive(TracedHit hit) { return instance_offsets[uint(hit.instance_id)] + uint(hit.primitive_id); }

// A ray from a point of primitive k that never meets that primitive again (its
// record carries the bits of its acceleration-structure instance and triangle).
StraightRay ray_leaving_primitive(uint k, vec3 point, vec3 direction) {
    return straight_ray_leaving(point, direction, pc.surface_window, floatBitsToUint(primitives[k].v0.w),
                                floatBitsToUint(primitives[k].v1.w));
}

// Longwave: the sky, or the grey-body radiance of the primitive hit plus what
// it reflects (1 - emissivity), Lambertian on the side met, followed until the
// walk escapes or ends in a roulette (core/walks/energy_walk.hpp).
void gather_longwave(StraightRay ray, inout ThermalRng rng) {
    float emitted = 0.0f;
    float throughput = 1.0f;
    for (int reflections = 0;; ++reflections) {
        const vec3 direction = ray.direction;
        const TracedHit hit = trace_periodic(ray);
        if (!hit.hit) {
            for (uint b = 0u; b < pc.n_bands; ++b) band_values[b] = emitted + throughput * sky_radiance[b];
            return;
        }
        const uint k = hit_primitive(hit);
        const float t = k < pc.n_primitives ? temperatures[k] : 0.0f;
        const float eps = k < pc.n_primitives ? emissivities[k] : 0.0f;
        emitted += throughput * (t > 0.0f ? grey_body_emission(eps, t) * kInvPi : 0.0f);
        const float rho = k < pc.n_primitives ? grey_reflectance(eps) : 0.0f;
        if (!(rho > 0.0f) || reflections == kMaxLongwaveReflections) break;
        throughput *= rho;
        if (longwave_roulette_due(throughput)) throughput = longwave_roulette(throughput, next_float(rng));
        if (!(throughput > 0.0f)) break;
        const vec3 n = primitives[k].normal.xyz;
        const vec3 n_f = dot(direction, n) <= 0.0f ? n : -n;
        ray = ray_leaving(hit, straight_ray_point(ray, hit.t), sample_cosine_about_normal(n_f, rng),
                          pc.surface_window);
    }
    for (uint b = 0u; b < pc.n_bands; ++b) band_values[b] = emitted;
}

void face_optics(uint k, float cos_in, uint b, out float rho, out float tau) {
    const uint idx = b * pc.n_primitives + k;
    rho = clamp(cos_in < 0.0f ? back_reflectance[idx] : reflectance[idx], 0.0f, 1.0f);
    tau = min(max(transmittance[idx], 0.0f), 1.0f - rho);
}

// Shortwave: random walk with per-band throughputs, sun at every scattering
// point and the sky on escape.
void gather_shortwave(StraightRay ray, inout ThermalRng rng) {
    for (uint b = 0u; b < pc.n_bands; ++b) {
        band_values[b] = 0.0f;
        throughput[b] = 1.0f;
    }
    const int max_depth = int(pc.max_depth);
    for (int depth = 0;; ++depth) {
        const vec3 direction = ray.direction;
        const TracedHit hit = trace_periodic(ray);
        if (!hit.hit) {
            for (uint b = 0u; b < pc.n_bands; ++b) band_values[b] += throughput[b] * sky(b, direction);
            return;
        }
        if (depth == max_depth) return;
        const uint k = hit_primitive(hit);
        if (k >= pc.n_primitives) return;
        const vec3 n = primitives[k].normal.xyz;
        const vec3 x = straight_ray_point(ray, hit.t);
        const float cos_in = -dot(direction, n);
        vec3 n_f = cos_in >= 0.0f ? n : -n;
        const float cs = dot(pc.sun, n_f);
        const bool lit =
            pc.has_sun > 0.5f && abs(cs) > 0.0f && !sun_occluded(ray_leaving(hit, x, pc.sun, pc.surface_window));
        float largest_rho = 0.0f, largest_tau = 0.0f;
        for (uint b = 0u; b < pc.n_bands; ++b) {
            float rho, tau;
            face_optics(k, cos_in, b, rho, tau);
            largest_rho = max(largest_rho, rho);
            largest_tau = max(largest_tau, tau);
            if (lit) band_values[b] += (cs >= 0.0f ? rho : tau) * throughput[b] * kInvPi * sun_irradiance[b] * abs(cs);
        }
        if (largest_rho + largest_tau <= 1e-8f) return;
        const float p_reflect = largest_rho / (largest_rho + largest_tau);
        bool reflect_ray = true;
        if (largest_tau > 1e-8f && largest_rho > 1e-8f)
            reflect_ray = next_float(rng) < p_reflect;
        else if (largest_tau > 1e-8f)
            reflect_ray = false;
        const float p = reflect_ray ? p_reflect : 1.0f - p_reflect;
        if (p <= 1e-8f) return;
        float largest = 0.0f;
        for (uint b = 0u; b < pc.n_bands; ++b) {
            float rho, tau;
            face_optics(k, cos_in, b, rho, tau);
            throughput[b] *= (reflect_ray ? rho : tau) / p;
            largest = max(largest, throughput[b]);
        }
        if (!reflect_ray) n_f = -n_f;
        if (largest <= 1e-6f) return;
        ray = ray_leaving(hit, x, sample_cosine_about_normal(n_f, rng), pc.surface_window);
    }
}

// The one-band, one-bounce run (the single-band transport): the primitive hit
// returns one Lambertian reflection of the sky and of the sun, the sun seen from
// the primitive's sunward side.
void gather_single_bounce(StraightRay ray) {
    const TracedHit hit = trace_periodic(ray);
    if (!hit.hit) {
        band_values[0] = sky_radiance[0];
        return;
    }
    band_values[0] = 0.0f;
    const uint k = hit_primitive(hit);
    if (k >= pc.n_primitives) return;
    const float rho = albedos[k];
    if (!(rho > 0.0f)) return;
    float radiance = rho * sky_radiance[0];
    if (pc.has_sun > 0.5f) {
        const PrimitiveRecord p = primitives[k];
        const float c = dot(pc.sun, p.normal.xyz);
        if (abs(c) > 0.0f) {
            const vec3 middle = (p.v0.xyz + p.v1.xyz + p.v2.xyz) * (1.0f / 3.0f);
            if (!sun_occluded(ray_leaving_primitive(k, middle, pc.sun)))
                radiance += rho * kInvPi * sun_irradiance[0] * abs(c);
        }
    }
    band_values[0] = radiance;
}

bool single_bounce_run() { return pc.n_bands == 1u && pc.max_depth == 1.0f; }

void gather(StraightRay ray, inout ThermalRng rng) {
    if (pc.band_type == 1u)
        gather_longwave(ray, rng);
    else if (single_bounce_run())
        gather_single_bounce(ray);
    else
        gather_shortwave(ray, rng);
}

// Direct sun on the face of normal n of primitive i at `point`; returns the sample's sunlit share.
float direct_sun(uint i, vec3 point, vec3 n, bool bottom_face) {
    if (pc.band_type != 0u || pc.has_sun < 0.5f) return 0.0f;
    const float c = dot(n, pc.sun);
    if (!(c > 0.0f) || sun_occluded(ray_leaving_primitive(i, point, pc.sun))) return 0.0f;
    const float v = 1.0f / float(pc.n_samples);
    for (uint b = 0u; b < pc.n_bands; ++b) {
        if (bottom_face)
            acc_bot[b] += sun_irradiance[b] * v * c;
        else
            acc_top[b] += sun_irradiance[b] * v * c;
    }
    return v;
}

float workgroup_sum(float value) {
    const uint lid = gl_LocalInvocationID.x;
    partial[lid] = value;
    barrier();
    for (uint stride = 8u; stride > 0u; stride >>= 1u) {
        if (lid < stride) partial[lid] += partial[lid + stride];
        barrier();
    }
    const float total = partial[0];
    barrier();
    return total;
}

void main() {
    const uint group = gl_WorkGroupID.y * pc.gx + gl_WorkGroupID.x;
    if (group >= pc.primitive_count) return;  // uniform over the workgroup
    const uint i = pc.first_primitive + group;
    if (i >= pc.n_primitives) return;
    const uint lid = gl_LocalInvocationID.x;
    for (uint b = 0u; b < pc.n_bands; ++b) {
        acc_top[b] = 0.0f;
        acc_bot[b] = 0.0f;
    }
    float sunlit = 0.0f;
    const PrimitiveRecord p = primitives[i];
    const vec3 n = p.normal.xyz;
    const float w = 3.1415927f / float(pc.n_samples);
    for (uint j = pc.sample_begin + lid; j < pc.sample_end; j += 16u) {
        ThermalRng rng = thermal_stream(i, j, pc.seed);
        const vec3 point = sample_triangle_point(p.v0.xyz, p.v1.xyz, p.v2.xyz, rng);
        const vec3 d = sample_cosine_about_normal(n, rng);
        gather(ray_leaving_primitive(i, point, d), rng);
        for (uint b = 0u; b < pc.n_bands; ++b) acc_top[b] += w * band_values[b];
        if (pc.two_sided != 0u) {
            const vec3 d_back = sample_cosine_about_normal(-n, rng);
            gather(ray_leaving_primitive(i, point, d_back), rng);
            for (uint b = 0u; b < pc.n_bands; ++b) acc_bot[b] += w * band_values[b];
        }
        sunlit += direct_sun(i, point, n, false);
        if (pc.two_sided != 0u) sunlit += direct_sun(i, point, -n, true);
    }
    for (uint b = 0u; b < pc.n_bands; ++b) {
        const float t = workgroup_sum(acc_top[b]);
        const float u = workgroup_sum(acc_bot[b]);
        if (lid == 0u) {  // adds to the sums of earlier sample chunks
            top[b * pc.n_primitives + i] += t;
            if (pc.two_sided != 0u) bot[b * pc.n_primitives + i] += u;
        }
    }
    const float s = workgroup_sum(sunlit);
    if (lid == 0u) sunlit_fraction[i] += s;
}
