#version 460
// Forward photons from the sun and the sky, one invocation per photon and band
// (workgroup y is the band). Mode 0 (flux): downwelling arrivals and upwelling
// departures per grid column, absorption per column, primitive and medium,
// terrain (instance 0), escaped and incident energy. Mode 1 (forward
// radiation): absorption in layers bounded by the given heights, per primitive
// and medium when asked, the chosen terrain instance, escaped and incident.
// Leaf rows: one per primitive (global id), then one per medium.
// Specialisation constant 0 is 1 when the scene has vegetation volumes.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint kWithMedia = 0u;

#define QARO_B_NORMALS 1
#define QARO_B_TRIANGLES 2
#define QARO_B_MESHES 3
#define QARO_B_INSTANCES 4
#define QARO_B_MATERIALS 5
#define QARO_B_SPECTRAL 6
#define QARO_B_MEDIA 18
#define QARO_B_MATERIAL_MEDIA 19
#include "scene_tables.glsl"
#include "random.glsl"
#include "optics.glsl"
#include "fixed_point.glsl"
#include "core/shared/photon_start.h"

layout(set = 0, binding = 7, std430) buffer Downwelling { uint down_words[]; };
layout(set = 0, binding = 8, std430) buffer Upwelling { uint up_words[]; };
layout(set = 0, binding = 9, std430) buffer DownDirect { uint down_direct_words[]; };
layout(set = 0, binding = 10, std430) buffer DownDiffuse { uint down_diffuse_words[]; };
layout(set = 0, binding = 11, std430) readonly buffer ForwardFluxParams {
    uint photon_count;
    uint n_bands;
    int nx;
    int ny;
    uint photon_offset;
    int max_depth;
    int rr_depth;
    int max_bounces;
    float extent_x;
    float extent_y;
    float measurement_height;
    float area_per_photon;
    float sun_x, sun_y, sun_z, pad0;
    float hw_sun_x, hw_sun_y, hw_sun_z, pad1;
    float tile_x;
    float tile_y;
    float scene_top;
    float repetitions;
    int sun_offset;
    int sky_offset;
    int hw_sky_offset;
    uint decompose;
    float prob_sun;
    float accumulator_scale;  // every tally is scaled by it; the host divides it out
    float transport_accounting;
    float surface_window;     // of rays leaving surfaces or re-entering the tile
    uint mode;
    uint n_layers;
    int terrain_instance;
    uint per_leaf;
    uint n_primitives;
    uint directional_sky_slot;
    uint n_media;
    uint n_material_medium_ids;
    float min_x, min_y, min_z, pad4;
    float max_x, max_y, max_z, pad5;
} P;
layout(set = 0, binding = 12, std430) buffer GridAbsorption { uint grid_words[]; };
layout(set = 0, binding = 13, std430) buffer LeafAbsorption { uint leaf_words[]; };
layout(set = 0, binding = 14, std430) buffer TerrainAbsorption { uint terrain_words[]; };
layout(set = 0, binding = 15, std430) readonly buffer Heights { float heights[]; };
layout(set = 0, binding = 16, std430) readonly buffer InstanceOffsets { uint instance_primitive_offsets[]; };
layout(set = 0, binding = 20, std430) buffer Escaped { uint escaped_words[]; };
layout(set = 0, binding = 21, std430) buffer Incident { uint incident_words[]; };
layout(set = 0, binding = 22, std430) buffer GridDirect { uint grid_direct_words[]; };
layout(set = 0, binding = 23, std430) buffer GridDiffuse { uint grid_diffuse_words[]; };

int media_count() { return int(P.n_media); }
int material_medium_count() { return int(P.n_material_medium_ids); }
float boundary_window() { return P.surface_window; }
#include "media_walk.glsl"

uint band;
float weight;        // energy the photon carries in its band, times the accumulator scale
float start_weight;  // its weight at emission: the scale of the termination tests
bool from_sun;
uint rng;
int depth;
int wraps;
int recorded;
int prev_column;

vec3 sun_direction() { return vec3(P.sun_x, P.sun_y, P.sun_z); }
bool periodic() { return P.repetitions > 0.0 && P.tile_x > 0.0 && P.tile_y > 0.0; }
ivec3 sky_offsets() { return ivec3(int(P.directional_sky_slot) - 1, P.hw_sky_offset, P.sky_offset); }
bool scene_has_sky() { return P.sky_offset >= 0 || P.directional_sky_slot > 0u || P.hw_sky_offset >= 0; }

// Column of the flux grid over [0, X] x [0, Y], -1 outside (the CPU's rule).
int axis_cell(float c, float extent, int n) {
    if (n < 1 || !(extent >= 1.1754944e-38)) return -1;
    if (isnan(c) || isinf(c)) return -1;
    const float tau = 9.536743e-7 * extent;
    if (c < -tau || c > extent + tau) return -1;
    c = clamp(c, 0.0, extent);
    const float nf = float(n);
    const int i = int((c / extent) * nf);
    if (i < n) {
        if (i > 0 && float(i) * extent / nf > c) return i - 1;
        if (i >= n - 1) return i;
        if (c == extent * float(i + 1) / nf) return i + 1;
        return i;
    }
    if (n == 1) return 0;
    return (float(n - 1) * extent / nf > c) ? n - 2 : n - 1;
}

int flux_column(vec3 p) {
    const int ix = axis_cell(p.x, P.extent_x, P.nx);
    const int iy = axis_cell(p.y, P.extent_y, P.ny);
    return (ix < 0 || iy < 0) ? -1 : iy * P.nx + ix;
}

// Layered cell of the forward grid; points outside land in the edge cells.
int clamped_cell(float c, float cell, int n) {
    const float f = c / cell;
    if (!(f >= 1.0)) return 0;
    if (f >= float(n)) return n - 1;
    return min(int(f), n - 1);
}

int layered_cell(vec3 p) {
    const int ix = clamped_cell(p.x, P.extent_x / float(P.nx), P.nx);
    const int iy = clamped_cell(p.y, P.extent_y / float(P.ny), P.ny);
    int k = -1;
    for (int l = 0; l < int(P.n_layers); ++l)
        if (k < 0 && heights[l] <= p.z && p.z < heights[l + 1]) k = l;
    if (k < 0) k = p.z < heights[0] ? 0 : int(P.n_layers) - 1;
    return (k * P.ny + iy) * P.nx + ix;
}

float absorbed_fraction(MaterialRecord m, bool back_side) {
    const int o = m.spectral_offset;
    const int B = int(P.n_bands);
    const int b = int(band);
    float a = 1.0;
    if (m.type == kDiffuse || m.type == kRpv) a = 1.0 - spectral_table[o + b];
    else if (m.type == kLeaf)
        a = 1.0 - ((back_side ? spectral_table[o + B + b] : spectral_table[o + b]) + spectral_table[o + 2 * B + b]);
    return max(a, 0.0);
}

void record_column(vec3 p) {
    if (P.mode != 0u) return;
    const int c = flux_column(p);
    if (c < 0) {
        prev_column = -1;
        return;
    }
    if (P.max_bounces == 0 || recorded < P.max_bounces) {
        const uint i = uint(c) * P.n_bands + band;
        QARO_FIXED_ADD(down_words, i, weight);
        if (P.decompose != 0u) {
            if (from_sun) QARO_FIXED_ADD(down_direct_words, i, weight)
            else QARO_FIXED_ADD(down_diffuse_words, i, weight)
        }
        if (prev_column >= 0 && prev_column != c) QARO_FIXED_ADD(up_words, uint(prev_column) * P.n_bands + band, weight);
        recorded += 1;
    }
    prev_column = c;
}

void add_grid(int cell, float value) {
    const uint i = uint(cell) * P.n_bands + band;
    QARO_FIXED_ADD(grid_words, i, value);
    if (from_sun) QARO_FIXED_ADD(grid_direct_words, i, value)
    else QARO_FIXED_ADD(grid_diffuse_words, i, value)
}

bool leaf_rows() { return P.mode == 0u || P.per_leaf != 0u; }

void absorb_at_surface(Hit h) {
    const float v = absorbed_fraction(scene_materials[h.material_id], h.back_face) * weight;
    if (!(v > 0.0)) return;
    const int terrain = P.mode == 0u ? 0 : P.terrain_instance;
    if (terrain >= 0 && h.instance_id == terrain) {
        QARO_FIXED_ADD(terrain_words, band, v);
        return;
    }
    const int cell = P.mode == 0u ? flux_column(h.position) : layered_cell(h.position);
    if (cell < 0) return;
    add_grid(cell, v);
    const uint g = instance_primitive_offsets[h.instance_id] + uint(h.primitive_id);
    if (leaf_rows() && g < P.n_primitives) QARO_FIXED_ADD(leaf_words, g * P.n_bands + band, v);
}

void absorb_in_medium(MaterialRecord m, bool back_side, int medium, vec3 p) {
    const float v = absorbed_fraction(m, back_side) * weight;
    if (!(v > 0.0)) return;
    const int cell = P.mode == 0u ? flux_column(p) : layered_cell(p);
    if (cell < 0) return;
    add_grid(cell, v);
    if (leaf_rows()) QARO_FIXED_ADD(leaf_words, (P.n_primitives + uint(medium)) * P.n_bands + band, v);
}

void escape() {
    if (P.mode == 0u && depth > 0 && prev_column >= 0)
        QARO_FIXED_ADD(up_words, uint(prev_column) * P.n_bands + band, weight);
    QARO_FIXED_ADD(escaped_words, band, weight);
}

float wrap_into_period(float v, float period) {
    const float w = v - floor(v / period) * period;
    return (w >= 0.0 && w < period) ? w : 0.0;
}

// The start of a photon of a periodic scene that crosses the measurement plane
// at `p` going along `d`, moved by whole periods into the photon area.
vec3 periodic_start(vec3 p, vec3 d) {
    const float standoff = photon_source_standoff(max(P.extent_x, P.extent_y));
    const vec3 o = photon_start_before(p, d, vec3(0.0, 0.0, 1.0), standoff);
    return vec3(wrap_into_period(o.x, P.extent_x), wrap_into_period(o.y, P.extent_y), o.z);
}

// The standoff of a photon entering through a face of the bounding box.
float box_standoff() {
    return photon_source_standoff(max(P.max_x - P.min_x, max(P.max_y - P.min_y, P.max_z - P.min_z)));
}

// Emission as the CPU photon source does it: a periodic scene through a
// rectangle at its measurement plane, any other through the lit faces of its
// bounding box, each photon starting a little outside its face, back along its
// path. Returns false when no photon is emitted.
bool emit(out vec3 o, out vec3 d) {
    o = vec3(0.0);
    d = vec3(0.0, 0.0, -1.0);
    const vec3 e = sun_direction();
    if (abs(e.z) < 0.01) return false;
    from_sun = !scene_has_sky() || next_float(rng) < P.prob_sun;
    const float dx = P.max_x - P.min_x;
    const float dy = P.max_y - P.min_y;
    const float dz = P.max_z - P.min_z;
    if (from_sun) {
        if (e.z <= 0.0 || P.prob_sun <= 0.0) return false;
        d = -e;
        const float u1 = next_float(rng);
        const float u2 = next_float(rng);
        float factor;
        if (periodic()) {
            o = periodic_start(vec3(u1 * P.extent_x, u2 * P.extent_y, P.measurement_height), d);
            factor = abs(e.z);
        } else {
            const float a_top = abs(e.z) * dx * dy;
            const float a_x = abs(e.x) * dy * dz;
            const float a_y = abs(e.y) * dx * dz;
            const float area = a_top + a_x + a_y;
            const float v = next_float(rng) * area;
            vec3 p;  // the point on the face, and the face's outward normal
            vec3 n;
            if (v < a_top || area <= 0.0) {
                p = vec3(P.min_x + u2 * dx, P.min_y + u1 * dy, P.max_z);
                n = vec3(0.0, 0.0, 1.0);
            } else if (v < a_top + a_x) {
                p = vec3(e.x > 0.0 ? P.max_x : P.min_x, P.min_y + u2 * dy, P.min_z + u1 * dz);
                n = vec3(e.x > 0.0 ? 1.0 : -1.0, 0.0, 0.0);
            } else {
                p = vec3(P.min_x + u2 * dx, e.y > 0.0 ? P.max_y : P.min_y, P.min_z + u1 * dz);
                n = vec3(0.0, e.y > 0.0 ? 1.0 : -1.0, 0.0);
            }
            o = photon_start_before(p, d, n, box_standoff());
            factor = dx * dy > 0.0 ? area / (dx * dy) : 0.0;
        }
        weight = spectral_table[P.sun_offset + int(band)] * factor * P.area_per_photon / P.prob_sun;
        return true;
    }
    if (P.prob_sun >= 1.0) return false;
    const float ua = next_float(rng);
    const float ub = next_float(rng);
    const float uc = next_float(rng);
    const float ud = next_float(rng);
    float factor = 1.0;
    if (periodic()) {
        const vec3 l = cosine_direction_local(ua, ub);
        d = vec3(l.x, l.y, -l.z);
        o = periodic_start(vec3(uc * P.extent_x, ud * P.extent_y, P.measurement_height), d);
    } else {
        const float ue = next_float(rng);
        const float top = dx * dy;
        const float side_x = dy * dz;
        const float side_y = dx * dz;
        const float area = top + 2.0 * side_x + 2.0 * side_y;
        const float v = ue * area;
        vec3 p;  // the point on the face, and the face's inward normal
        vec3 n;
        if (v < top || area <= 0.0) {
            p = vec3(P.min_x + ud * dx, P.min_y + uc * dy, P.max_z);
            n = vec3(0.0, 0.0, -1.0);
        } else if (v < top + side_x) {
            p = vec3(P.min_x, P.min_y + ud * dy, P.min_z + uc * dz);
            n = vec3(1.0, 0.0, 0.0);
        } else if (v < top + 2.0 * side_x) {
            p = vec3(P.max_x, P.min_y + ud * dy, P.min_z + uc * dz);
            n = vec3(-1.0, 0.0, 0.0);
        } else if (v < top + 2.0 * side_x + side_y) {
            p = vec3(P.min_x + ud * dx, P.min_y, P.min_z + uc * dz);
            n = vec3(0.0, 1.0, 0.0);
        } else {
            p = vec3(P.min_x + ud * dx, P.max_y, P.min_z + uc * dz);
            n = vec3(0.0, -1.0, 0.0);
        }
        const Frame F = make_frame(n);
        d = normalize(to_world(F, cosine_direction_local(ub, ua)));
        o = photon_start_before(p, d, -n, box_standoff());
        factor = top > 0.0 ? area / top : 0.0;
    }
    const vec3 hw_sun = vec3(P.hw_sun_x, P.hw_sun_y, P.hw_sun_z);
    weight = selected_sky(sky_offsets(), hw_sun, -d, int(band)) * 3.14159265 * factor * P.area_per_photon /
             (1.0 - P.prob_sun);
    return true;
}

// Continuation off a surface or leaf in this photon's band; false when it ends.
bool scatter(MaterialRecord m, Frame F, vec3 wo, bool back_side, out vec3 wi_world) {
    wi_world = vec3(0.0, 0.0, 1.0);
    const float r1 = next_float(rng);
    const float r2 = next_float(rng);
    const float r3 = next_float(rng);
    const vec4 s = sample_bsdf(m, int(P.n_bands), back_side, false, r3, r2, r1);
    if (s.w < 1e-8 || s.z == 0.0) return false;
    weight *= evaluate_bsdf(m, int(band), wo, s.xyz, int(P.n_bands), back_side, false) * abs(s.z) / s.w;
    // Both tests are relative to the photon's weight at emission, so they do
    // not depend on the units of the source spectra.
    if (!(weight > 1e-8 * start_weight)) return false;
    if (depth >= P.rr_depth) {
        const float q = min(weight / start_weight, 0.95);
        if (q <= 0.0 || next_float(rng) >= q) return false;
        weight /= q;
    }
    wi_world = normalize(to_world(F, s.xyz));
    depth += 1;
    return true;
}

// The photon's walk over surfaces and, with vegetation volumes, through them;
// every event funnels through one ray query (lavapipe inlines a traversal at
// every query site).
void walk(vec3 o, vec3 d) {
    const bool media_scene = kWithMedia != 0u && P.n_media > 0u;
    const float window = P.surface_window;
    StraightRay ray = ray_from_point(o, d);
    MediaList media = empty_media_list();
    bool recollect = media_scene;
    int crossings = 0;
    const int reps = periodic() ? int(P.repetitions) : 0;
    while (depth < P.max_depth) {
        d = ray.direction;
        if (recollect) {
            media = collect_enclosing_media(ray);
            recollect = false;
        }
        // Outside every volume and past the scene's heights: it escapes, as it
        // would after wrapping through every tile its repetitions allow.
        if (media.count == 0 &&
            leaves_scene_heights(straight_ray_point(ray, straight_ray_reached(ray)).z, d.z, P.min_z, P.max_z, window)) {
            escape();
            return;
        }
        const vec2 tile = wrappable_wall(ray, P.tile_x, P.tile_y, wraps, reps);
        const bool wrap_possible = tile.y >= 0.0;
        const Hit h = trace_closest(ray, tile_segment_end(tile, wrap_possible, 1e30, window));
        const int hm = (media_scene && h.hit) ? material_medium(h.material_id, int(P.n_material_medium_ids)) : -1;
        const bool wall_first =
            media_scene ? wall_comes_first(tile, h.hit, h.t, hm >= 0) : wrap_possible && !h.hit;
        bool leaf_event = false;
        int medium = -1;
        vec3 p = h.position;
        int material_id = h.material_id;
        bool back_side = h.back_face;
        vec3 normal = h.normal;
        if (media.count > 0) {
            const float u1 = next_float(rng);
            float limit = h.hit ? h.t : kUnlimitedDistance;
            if (wall_first) limit = min(limit, tile.x);
            const float sigma = media_list_sigma(media, d.z);
            const float distance = -log(max(1.0 - u1, 1e-7)) / sigma;
            if (sigma > 0.0 && distance < length_to(ray, limit)) {
                const int slot = media_list_select(media, d, next_float(rng));
                if (slot < 0) return;
                medium = media.medium_ids[slot];
                material_id = scene_media[medium].material_id;
                if (material_id < 0) return;
                const vec4 leaf = sample_leaf_normal(scene_media[medium].leaf_angle_type, d, rng);
                leaf_event = true;
                p = straight_ray_point(ray, straight_ray_reached(ray) + distance);
                back_side = leaf.w > 0.5;
                normal = back_side ? -leaf.xyz : leaf.xyz;
            }
        }
        if (!leaf_event && wall_first) {
            ray = wrapped_ray(ray, tile, P.tile_x, P.tile_y);
            recollect = media_scene;
            wraps += 1;
            continue;
        }
        if (!leaf_event && !h.hit) {
            escape();
            return;
        }
        if (!leaf_event && hm >= 0) {
            crossings += 1;
            if (crossings > 128 || !media_list_cross(media, hm, h)) return;
            ray = ray_past_hit(ray, h);
            continue;
        }
        const MaterialRecord m = scene_materials[material_id];
        record_column(p);
        if (leaf_event) absorb_in_medium(m, back_side, medium, p);
        else absorb_at_surface(h);
        const Frame F = make_frame(normal);
        vec3 wi;
        if (!scatter(m, F, to_local(F, -d), back_side, wi)) return;
        ray = leaf_event ? ray_from_point(p, wi) : ray_leaving_hit(h, wi, window);
    }
}

void main() {
    const uint x = gl_GlobalInvocationID.x;
    if (x >= P.photon_count) return;
    band = gl_WorkGroupID.y;
    if (band >= P.n_bands) return;
    const uint photon = P.photon_offset + x;
    rng = seed_stream(photon, 0xF1A7u, 0x2545u);
    depth = 0;
    wraps = 0;
    recorded = 0;
    prev_column = -1;
    weight = 0.0;
    vec3 o;
    vec3 d;
    if (!emit(o, d)) return;
    weight *= P.accumulator_scale;
    start_weight = weight;
    QARO_FIXED_ADD(incident_words, band, weight);
    walk(o, d);
}
