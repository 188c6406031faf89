// Rays through vegetation volumes (closed boundary meshes whose material maps
// to an optical turbid medium), as the CPU media traversal does: the list of
// volumes a ray is inside, boundary crossings, free paths and the optical
// depth of shadow rays. Rays are straight rays: crossing a boundary keeps the
// ray and goes on past the surface met. Needs scene_tables.glsl and
// optics.glsl, and the including shader's media_count(),
// material_medium_count() and boundary_window() (the scene's surface window,
// also the tolerance of a boundary at a tile wall).
#ifndef QARO_MEDIA_WALK_GLSL
#define QARO_MEDIA_WALK_GLSL

const int kMediaListCapacity = 8;
const int kMediaStepLimit = 128;
const float kUnlimitedDistance = 1e16;

struct MediaList {
    int count;
    int medium_ids[kMediaListCapacity];
    int instance_ids[kMediaListCapacity];
    float path_lengths[kMediaListCapacity];  // travelled inside entry i since it was listed
};

MediaList empty_media_list() {
    MediaList l;
    l.count = 0;
    for (int i = 0; i < kMediaListCapacity; ++i) {
        l.medium_ids[i] = -1;
        l.instance_ids[i] = -1;
        l.path_lengths[i] = 0.0;
    }
    return l;
}

int media_list_find(MediaList l, int medium, int instance) {
    for (int i = 0; i < l.count; ++i)
        if (l.medium_ids[i] == medium && l.instance_ids[i] == instance) return i;
    return -1;
}

bool media_list_append(inout MediaList l, int medium, int instance) {
    if (l.count >= kMediaListCapacity) return false;
    l.medium_ids[l.count] = medium;
    l.instance_ids[l.count] = instance;
    l.path_lengths[l.count] = 0.0;
    l.count += 1;
    return true;
}

bool hit_leaves_volume(int medium, bool back_face) { return scene_media[medium].orientation == (back_face ? 1 : -1); }

// Crossing a boundary, decided by the side it is met from: leaving takes the
// volume off the list, entering lists it; meeting it again changes nothing.
bool media_list_cross(inout MediaList l, int medium, Hit h) {
    const int i = media_list_find(l, medium, h.instance_id);
    if (!hit_leaves_volume(medium, h.back_face)) return i >= 0 || media_list_append(l, medium, h.instance_id);
    if (i < 0) return true;
    for (int k = i; k + 1 < l.count; ++k) {
        l.medium_ids[k] = l.medium_ids[k + 1];
        l.instance_ids[k] = l.instance_ids[k + 1];
        l.path_lengths[k] = l.path_lengths[k + 1];
    }
    l.count -= 1;
    return true;
}

float media_list_sigma(MediaList l, float cos_z) {
    float sigma = 0.0;
    for (int i = 0; i < l.count; ++i) sigma += medium_sigma(l.medium_ids[i], media_count(), cos_z);
    return sigma;
}

// Listed volume whose leaf a collision met, chosen by extinction; -1 when none extinguishes.
int media_list_select(MediaList l, vec3 d, float u) {
    const float sigma = media_list_sigma(l, d.z);
    if (!(sigma > 0.0) || l.count < 1) return -1;
    float t = clamp(u, 0.0, 0.99999994) * sigma;
    for (int k = 0; k < l.count; ++k) {
        t -= medium_sigma(l.medium_ids[k], media_count(), d.z);
        if (t <= 0.0) return k;
    }
    return l.count - 1;
}

// The volumes enclosing a ray's start, found along the ray: the first boundary
// met on each instance decides (seen from inside, the first crossing is an exit).
MediaList collect_enclosing_media(StraightRay r) {
    MediaList l = empty_media_list();
    int seen[16];
    int n_seen = 0;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const Hit h = trace_closest(r, 1e30);
        if (!h.hit) break;
        const int m = material_medium(h.material_id, material_medium_count());
        if (m >= 0) {
            bool known = false;
            for (int k = 0; k < n_seen; ++k) known = known || seen[k] == h.instance_id;
            if (!known) {
                if (n_seen == 16) break;
                seen[n_seen] = h.instance_id;
                n_seen += 1;
                if (hit_leaves_volume(m, h.back_face) && media_list_find(l, m, h.instance_id) < 0 &&
                    !media_list_append(l, m, h.instance_id))
                    break;
            }
        }
        r = ray_past_hit(r, h);
    }
    return l;
}

// The ray that goes on through the opposite wall when `r` reaches the wall of `tile`.
StraightRay wrapped_ray(StraightRay r, vec2 tile, float X, float Y) {
    return ray_across_wall(r, tile, X, Y, boundary_window());
}

// Lengths and optical depths a shadow ray spends in the volumes of a tracked
// list (the camera ray's, for the hotspot correction).
float tracked_lengths[kMediaListCapacity];
float tracked_depths[kMediaListCapacity];

void add_tracked(MediaList current, MediaList tracked, float segment, float cos_z) {
    for (int j = 0; j < tracked.count; ++j) {
        if (media_list_find(current, tracked.medium_ids[j], tracked.instance_ids[j]) < 0) continue;
        tracked_lengths[j] += segment;
        tracked_depths[j] += medium_sigma(tracked.medium_ids[j], media_count(), cos_z) * segment;
    }
}

// exp(-optical depth) of a shadow ray started inside the volumes of `start`,
// 0 when an opaque surface blocks it; wraps through at most `repetitions` tiles,
// and escapes once it has risen above `top`, the scene's highest point. The
// step limit counts the surfaces met, not the wraps.
// With the camera ray's volumes in `tracked` (its lengths in them) the volumes
// both rays cross near the scattering point raise it near the retro-direction:
// `view` points back toward the sensor.
float shadow_transmittance(StraightRay r, MediaList start, int repetitions, float X, float Y, float top,
                           MediaList tracked, vec3 view) {
    const vec3 d = r.direction;
    for (int j = 0; j < kMediaListCapacity; ++j) {
        tracked_lengths[j] = 0.0;
        tracked_depths[j] = 0.0;
    }
    MediaList current = start;
    float depth = 0.0;
    int wraps = 0;
    for (int step = 0; step < kMediaStepLimit;) {
        const vec2 tile = wrappable_wall(r, X, Y, wraps, repetitions);
        const bool wrap_possible = tile.y >= 0.0;
        const Hit h = trace_closest(r, tile_segment_end(tile, wrap_possible, 1e30, boundary_window()));
        const TileStep s = tile_step(h.hit, h.t, tile.x, wrap_possible, boundary_window());
        const bool escapes = !h.hit && (!s.reaches_wall || ray_risen_above(r, top));
        if (current.count > 0) {
            const float sigma = media_list_sigma(current, d.z);
            if (escapes && sigma > 0.0) return 0.0;
            const float segment = length_to(r, s.end);
            depth += sigma * segment;
            add_tracked(current, tracked, segment, d.z);
        }
        if (escapes) {
            float product = 1.0;
            float counted = 0.0;
            for (int i = 0; i < tracked.count; ++i) {
                const int m = tracked.medium_ids[i];
                if (m < 0 || m >= media_count() || !(tracked_lengths[i] > 0.0) || !(tracked_depths[i] > 0.0)) continue;
                product *= hotspot_conditional_transmittance(
                    medium_sigma(m, media_count(), d.z), medium_sigma(m, media_count(), view.z), tracked_depths[i],
                    tracked_lengths[i], tracked.path_lengths[i], scene_media[m].leaf_characteristic_length,
                    length(d - view));
                counted += tracked_depths[i];
            }
            return exp(-max(depth - counted, 0.0)) * product;
        }
        const int hm = h.hit ? material_medium(h.material_id, material_medium_count()) : -1;
        if (h.hit && hm < 0) return 0.0;
        if (!h.hit || (s.tie && boundary_at_wall(h.t, tile.x))) {
            r = wrapped_ray(r, tile, X, Y);
            current = collect_enclosing_media(r);
            wraps += 1;
            continue;
        }
        if (!media_list_cross(current, hm, h)) return 0.0;
        r = ray_past_hit(r, h);
        step += 1;
    }
    return 0.0;
}

#endif
