#version 460
// Lidar pulses over the scene. Waveform mode: one invocation per (pulse, beam
// sample) pair adds the sample's weighted surface return and, inside
// vegetation volumes, the backscatter of every range bin it crosses, both
// attenuated by the volumes in front, into the pulse's raw waveform. Direct
// mode: one invocation per pulse appends its first return along the axis.
// Beams start in the tile column and go on across the walls of a periodic tile
// as on the CPU; their ranges are carried on along the pulse. Deterministic: no random numbers are drawn.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#define QARO_B_VERTICES 1
#define QARO_B_NORMALS 2
#define QARO_B_TRIANGLES 3
#define QARO_B_MESHES 4
#define QARO_B_INSTANCES 5
#define QARO_B_MATERIALS 6
#define QARO_B_SPECTRAL 7
#define QARO_B_MEDIA 15
#define QARO_B_MATERIAL_MEDIA 16
#include "scene_tables.glsl"
#include "random.glsl"
#include "optics.glsl"
#include "core/shared/lidar_formulas.h"

layout(set = 0, binding = 8, std430) readonly buffer PulseOrigins { vec4 pulse_origins[]; };
layout(set = 0, binding = 9, std430) readonly buffer PulseDirections { vec4 pulse_directions[]; };
layout(set = 0, binding = 10, std430) readonly buffer BeamOffsets { vec4 beam_xy[]; };
layout(set = 0, binding = 11, std430) readonly buffer BeamWeights { float beam_weights[]; };
layout(set = 0, binding = 12, std430) buffer RawWaveform { uint raw_waveform[]; };  // f32 bits
layout(set = 0, binding = 13, std430) buffer DirectPoints { float direct_points[]; };
layout(set = 0, binding = 14, std430) buffer DirectCount { uint direct_count; };

layout(push_constant) uniform LidarPush {
    uint num_pulses;
    uint beam_samples;
    uint num_bins;
    uint num_wavelengths;
    uint n_bands;
    uint material_count;
    uint dispatch_width;
    uint direct_mode;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    uint n_media;
    uint first_item;  // items of earlier submissions of the run
    uint item_count;  // items of this submission
    float tile_x;     // the periodic tile (no tiling when repetitions is 0)
    float tile_y;
    int repetitions;
    float surface_window;  // of rays re-entering the tile
    float scene_top;       // the top of the scene's bounds
} C;

int media_count() { return int(C.n_media); }
// The material-to-medium table holds one id per material when the scene has media.
int material_medium_count() { return C.n_media > 0u ? int(C.material_count) : 0; }
float boundary_window() { return C.surface_window; }
#include "media_walk.glsl"

// The wall (query distance, axis) a beam ray, having wrapped `wraps` times,
// may still wrap at; axis -1 for none.
vec2 wall_to_wrap(StraightRay ray, int wraps) { return wrappable_wall(ray, C.tile_x, C.tile_y, wraps, C.repetitions); }

// The nearest hit of a beam ray before `wall` (from wall_to_wrap).
Hit trace_in_tile(StraightRay ray, vec2 wall) {
    return trace_closest(ray, tile_segment_end(wall, true, kUnlimitedDistance, boundary_window()));
}

int hit_medium(int material_id) {
    const int m = material_medium(material_id, material_medium_count());
    return m < int(C.n_media) ? m : -1;
}

// The first surface of a beam and its range from the pulse origin, across the
// tile walls; medium boundaries count as surfaces.
struct BeamSurface {
    bool found;
    float range;
    vec3 position;  // in the repeated scene: past the walls crossed
    Hit hit;
};

// Where a beam of a periodic scene starts: its origin moved by whole tiles so
// that it enters the tile column above the scene, and, when it runs along a
// wall, just inside it. `shift` takes the tile back to the pulse's copy of the
// scene.
struct BeamStart {
    StraightRay ray;
    vec3 shift;
};

BeamStart beam_start(vec3 o, vec3 d) {
    BeamStart b;
    b.ray = ray_from_point(o, d);
    b.shift = vec3(0.0);
    if (!(C.repetitions > 0 && C.tile_x > 0.0 && C.tile_y > 0.0)) return b;
    const vec3 moved = o - lidar_tile_shift(o, d, C.scene_top, C.tile_x, C.tile_y, C.surface_window);
    const vec3 start = lidar_start_along_walls(moved, d, C.tile_x, C.tile_y, C.surface_window);
    if (start.x == o.x && start.y == o.y) return b;
    b.ray = ray_from_point(start, d);
    b.shift = o - start;
    return b;
}

// How far the beam is looked at on either side of the wall `wall` that `before`
// reached and `next` goes on from.
float wall_stretch(StraightRay before, vec2 wall, StraightRay next) {
    return lidar_wall_stretch(next.start, next.direction, C.tile_x, C.tile_y, C.surface_window,
                              wall.x - straight_ray_reached(before));
}

// Whether the trace past a wall crossed `stretch` before (0: none) meets nothing within the stretch.
bool wall_left_open(StraightRay next, float stretch, Hit h) {
    return stretch > 0.0 && !(h.hit && h.t <= next.start_t + stretch);
}

// The first surface the beam meets within `stretch` on either side of the wall
// it crossed into `next`, traced on the opposite side moved just inside the
// walls: where a surface ends on the wall, the traces on either side of it may
// each round the beam past its edge. Medium boundaries are passed unless
// `boundaries_count`. `offset`: its distance along the beam from the wall point.
Hit surface_at_wall(StraightRay next, float stretch, bool boundaries_count, out float offset) {
    const vec3 at = lidar_inside_walls(next.start, C.tile_x, C.tile_y, C.surface_window);
    StraightRay probe = ray_from_point(at - stretch * next.direction, next.direction);
    offset = 0.0;
    for (int step = 0; step < kLidarWallProbeSteps; ++step) {
        const Hit h = trace_closest(probe, 2.0 * stretch);
        if (!h.hit) break;
        if (boundaries_count || hit_medium(h.material_id) < 0) {
            offset = h.t - stretch;
            return h;
        }
        probe = ray_past_hit(probe, h);
    }
    return miss_record(2.0 * stretch);
}

BeamSurface first_surface(vec3 o, vec3 d) {
    const BeamStart start = beam_start(o, d);
    StraightRay ray = start.ray;
    vec3 shift = start.shift;  // the whole tiles the ray moved by, at its start and at the walls
    float stretch = 0.0;       // of the wall the ray came in through
    BeamSurface s;
    s.found = false;
    s.range = 0.0;
    s.position = vec3(0.0);
    for (int wraps = 0; wraps <= max(C.repetitions, 0); ++wraps) {
        const vec2 wall = wall_to_wrap(ray, wraps);
        s.hit = trace_in_tile(ray, wall);
        if (wall_left_open(ray, stretch, s.hit)) {
            float offset;
            const Hit wall_surface = surface_at_wall(ray, stretch, true, offset);
            if (wall_surface.hit) s.hit = wall_surface;
        }
        if (s.hit.hit || wall.y < 0.0) break;
        const StraightRay next = wrapped_ray(ray, wall, C.tile_x, C.tile_y);
        stretch = wall_stretch(ray, wall, next);
        shift += straight_ray_point(ray, wall.x) - next.start;
        ray = next;
    }
    if (!s.hit.hit) return s;
    s.found = true;
    s.position = s.hit.position + shift;
    s.range = length(s.position - o);
    return s;
}

// Float addition by compare-and-swap (no float atomics).
void add_raw(uint index, float value) {
    uint expected = raw_waveform[index];
    for (int attempt = 0; attempt < 1024; ++attempt) {
        const uint desired = floatBitsToUint(uintBitsToFloat(expected) + value);
        const uint seen = atomicCompSwap(raw_waveform[index], expected, desired);
        if (seen == expected) return;
        expected = seen;
    }
}

float reflectance(MaterialRecord m, int w, bool back) {
    if (m.type == kLeaf && back) return spectral_table[m.spectral_offset + int(C.n_bands) + w];
    return spectral_table[m.spectral_offset + w];
}

float medium_backscatter(int m, float mu, int w) {
    const int mid = scene_media[m].material_id;
    if (mid < 0 || uint(mid) >= C.material_count) return 0.0;
    const MaterialRecord mat = scene_materials[mid];
    float rho = spectral_table[mat.spectral_offset + w];
    if (mat.type == kLeaf) rho = (rho + spectral_table[mat.spectral_offset + int(C.n_bands) + w]) / 2.0;
    return rho * lidar_backscatter_gamma(scene_media[m].leaf_angle_type, mu) * scene_media[m].leaf_area_density /
           3.14159265;
}

// Running attenuation of the sample through the bins processed so far.
float tau;
int last_bin;
float last_extinction;

void add_segment(uint row, float weight, MediaList list, float ra, float rb, vec3 d) {
    if (!(ra < rb) || list.count == 0) return;
    const int nb = int(C.num_bins);
    const int first = lidar_first_segment_bin(ra, C.min_range, C.range_resolution, nb);
    const int last = lidar_last_segment_bin(rb, C.min_range, C.range_resolution, nb);
    const float mu = min(abs(d.z), 1.0);
    float e = 0.0;
    for (int i = 0; i < list.count; ++i) e += max(medium_sigma(list.medium_ids[i], int(C.n_media), mu), 0.0);
    for (int k = first; k <= last; ++k) {
        const float tau_mid = tau + 0.5 * e * C.range_resolution;
        tau += e * C.range_resolution;
        last_bin = k;
        last_extinction = e;
        if (!(e > 0.0)) continue;
        const float r = max(lidar_bin_centre(k, C.min_range, C.range_resolution), 1e-6);
        const float factor = weight * C.pulse_energy * C.sensor_area * C.range_resolution * exp(-tau_mid) / (r * r);
        if (!(factor > 0.0)) continue;
        for (int w = 0; w < int(C.num_wavelengths); ++w) {
            float b = 0.0;
            for (int i = 0; i < list.count; ++i) {
                const int m = list.medium_ids[i];
                if (medium_sigma(m, int(C.n_media), mu) > 0.0) b += medium_backscatter(m, mu, w);
            }
            if (b > 0.0) add_raw((row + uint(k)) * C.num_wavelengths + uint(w), b * factor);
        }
    }
}

void add_surface_return(uint row, float weight, Hit h, float range, vec3 d, float transmittance) {
    if (!(range >= C.min_range && range <= C.max_range)) return;
    const int k = lidar_range_bin(range, C.min_range, C.range_resolution, int(C.num_bins));
    if (k < 0) return;
    const float c = abs(dot(d, h.normal));
    if (c < 1e-6) return;
    const float base = weight * lidar_surface_return(C.pulse_energy, C.sensor_area, range, c);
    const MaterialRecord m = scene_materials[h.material_id];
    for (int w = 0; w < int(C.num_wavelengths); ++w) {
        const float v = reflectance(m, w, h.back_face) * base * transmittance;
        if (v > 0.0) add_raw((row + uint(k)) * C.num_wavelengths + uint(w), v);
    }
}

// The surface return at range r, attenuated by exp(-tau) to the middle of its bin.
void add_attenuated_surface_return(uint row, float weight, Hit h, float r, vec3 d) {
    const int k = int((r - C.min_range) / C.range_resolution);
    float t = tau;
    if (last_bin == k) t -= 0.5 * C.range_resolution * last_extinction;
    add_surface_return(row, weight, h, r, d, t < 0.0 ? 1.0 : exp(-t));
}

void trace_beam_sample(uint pulse, vec3 o, vec3 d, float weight) {
    const uint row = pulse * C.num_bins;
    if (C.n_media == 0u) {
        const BeamSurface s = first_surface(o, d);
        if (s.found) add_surface_return(row, weight, s.hit, s.range, d, 1.0);
        return;
    }
    tau = 0.0;
    last_bin = -1;
    last_extinction = 0.0;
    // Ranges are query distances, carried on across the walls.
    StraightRay ray = beam_start(o, d).ray;
    MediaList list = collect_enclosing_media(ray);
    float base = 0.0;     // range at query distance 0 of `ray`
    float stretch = 0.0;  // of the wall the ray came in through, until it meets a surface
    int wraps = 0;
    for (int crossings = 0; crossings < kMediaStepLimit;) {
        const vec2 wall = wall_to_wrap(ray, wraps);
        const Hit h = trace_in_tile(ray, wall);
        if (wall_left_open(ray, stretch, h)) {
            float offset;
            const Hit wall_surface = surface_at_wall(ray, stretch, false, offset);
            const float r_wall = base + ray.start_t;
            if (wall_surface.hit && r_wall + offset <= C.max_range) {
                add_attenuated_surface_return(row, weight, wall_surface, r_wall + offset, d);
                return;
            }
        }
        stretch = 0.0;
        const int medium = h.hit ? hit_medium(h.material_id) : -1;
        const bool at_wall = wall_comes_first(wall, h.hit, h.t, medium >= 0);
        if (!h.hit && !at_wall) return;
        const float r_end = base + (at_wall ? wall.x : h.t);
        const float r_start = max(C.min_range, base + straight_ray_reached(ray));
        if (r_end > C.max_range) {
            add_segment(row, weight, list, r_start, C.max_range, d);
            return;
        }
        add_segment(row, weight, list, r_start, r_end, d);
        if (at_wall) {  // the volumes there are found again past the opposite wall
            const StraightRay next = wrapped_ray(ray, wall, C.tile_x, C.tile_y);
            stretch = wall_stretch(ray, wall, next);
            base = r_end - next.start_t;
            ray = next;
            list = collect_enclosing_media(ray);
            wraps += 1;
            continue;
        }
        if (medium < 0) {
            add_attenuated_surface_return(row, weight, h, r_end, d);
            return;
        }
        if (!media_list_cross(list, medium, h)) return;
        ray = ray_past_hit(ray, h);
        crossings += 1;
    }
}

void direct_return(uint pulse) {
    const vec3 o = pulse_origins[pulse].xyz;
    const vec3 d = pulse_directions[pulse].xyz;
    const BeamSurface s = first_surface(o, d);
    const float R = s.range;
    if (!s.found || !(R >= C.min_range && R <= C.max_range) || uint(s.hit.material_id) >= C.material_count) return;
    const float rho = spectral_table[scene_materials[s.hit.material_id].spectral_offset];
    const float intensity = rho * lidar_surface_return(C.pulse_energy, C.sensor_area, R, abs(dot(d, s.hit.normal)));
    const uint slot = atomicAdd(direct_count, 1u);
    if (slot >= C.num_pulses) return;
    direct_points[6u * slot] = s.position.x;
    direct_points[6u * slot + 1u] = s.position.y;
    direct_points[6u * slot + 2u] = s.position.z;
    direct_points[6u * slot + 3u] = intensity;
    direct_points[6u * slot + 4u] = float(pulse);
    direct_points[6u * slot + 5u] = R;
}

void main() {
    const uint local_index = (gl_WorkGroupID.y * C.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (local_index >= C.item_count) return;
    const uint index = C.first_item + local_index;
    if (C.direct_mode != 0u) {
        if (index < C.num_pulses) direct_return(index);
        return;
    }
    if (index / C.beam_samples >= C.num_pulses) return;
    const uint pulse = index / C.beam_samples;
    const uint sample_index = index % C.beam_samples;
    const vec3 o = pulse_origins[pulse].xyz;
    const vec3 d = pulse_directions[pulse].xyz;
    const vec3 b = frame_bitangent(d);
    const vec3 t = frame_tangent(b, d);
    const vec4 offset = beam_xy[sample_index];
    const vec3 spread = offset.x * t + offset.y * b;
    trace_beam_sample(pulse, o, normalize(d + tan(C.beam_half_angle) * spread), beam_weights[sample_index]);
}
