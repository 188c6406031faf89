#include "embree/media_traversal.hpp"

#include <algorithm>
#include <cmath>

#include "core/shared/periodic_tile.h"
#include "embree/periodic_images.hpp"

namespace qaro::embree {
namespace {

const OpticalTurbidMediumData* media_table(const EmbreeSceneManager& scene) { return scene.optical_media.data(); }

int32_t media_count(const EmbreeSceneManager& scene) { return static_cast<int32_t>(scene.optical_media.size()); }

// A boundary hit from the side its orientation marks as the inside leaves the volume.
bool hit_leaves_volume(const EmbreeSceneManager& scene, int32_t medium_id, bool back_face) {
    return scene.optical_media.at(static_cast<size_t>(medium_id)).orientation == (back_face ? 1 : -1);
}

// No volume of a medium that lies inside its boundary mesh (orientation +1) can
// enclose a point outside the scene's bounding box; media lying outside their
// meshes (orientation -1) enclose such points, so the shortcut needs none.
bool outside_every_volume(const EmbreeSceneManager& scene, const float3& p) {
    for (const OpticalTurbidMediumData& m : scene.optical_media)
        if (m.orientation != 1) return false;
    const float margin = 1e-5f * (1.0f + std::fmax(std::fabs(scene.max_height_), std::fabs(scene.min_height_)) +
                                  std::fmax(scene.max_x - scene.min_x, scene.max_y - scene.min_y));
    return p.x < scene.min_x - margin || p.x > scene.max_x + margin || p.y < scene.min_y - margin ||
           p.y > scene.max_y + margin || p.z < scene.min_height_ - margin || p.z > scene.max_height_ + margin;
}

struct TileStep {
    float end = kUnlimitedDistance;  // query distance where the step ends
    bool reaches_wall = false;       // the step ends at the tile wall (with or without a hit there)
    bool tie = false;                // a hit lies within the window of the wall or beyond it
};

TileStep shadow_step(const EmbreeSceneManager& scene, const HitRecord& hit, float d_tile, bool wrap_possible) {
    TileStep s;
    if (!wrap_possible) {
        s.end = hit.hit ? hit.t : kUnlimitedDistance;
    } else if (!hit.hit) {
        s.end = d_tile;
        s.reaches_wall = true;
    } else if (hit.t + scene.surface_window() < d_tile) {
        s.end = hit.t;
    } else {
        s.end = std::min(hit.t, d_tile);
        s.reaches_wall = s.tie = true;
    }
    return s;
}

void add_tracked_depths(const EmbreeSceneManager& scene, const MediaList& current, const MediaList* tracked,
                        float segment, ShadowDepthResult& r, float cos_z) {
    if (tracked == nullptr) return;
    for (int j = 0; j < tracked->count; ++j) {
        if (media_list_find(current, tracked->medium_ids[j], tracked->instance_ids[j]) < 0) continue;
        r.tracked_lengths[j] += segment;
        r.tracked_depths[j] +=
            turbid_slot_sigma(media_table(scene), media_count(scene), tracked->medium_ids[j], cos_z) * segment;
    }
}

}  // namespace

int32_t material_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const std::vector<int32_t>& map = scene.material_medium_ids();
    if (material_id < 0 || static_cast<size_t>(material_id) >= map.size()) return -1;
    return map[material_id] >= 0 ? map[material_id] : -1;
}

bool cross_boundary(const EmbreeSceneManager& scene, MediaList& list, int32_t medium, const HitRecord& hit) {
    return media_list_cross(list, medium, hit.instance_id, hit_leaves_volume(scene, medium, hit.is_back_face));
}

std::pair<float, int32_t> ray_tile_exit(const EmbreeSceneManager& scene, const StraightRay& ray) {
    const auto [t, axis] = periodic_tile_exit(ray.start, ray.direction, scene.scene_x_size, scene.scene_y_size);
    return {axis < 0 ? kUnlimitedDistance : ray.start_t + t, axis};
}

StraightRay wrapped_ray(const EmbreeSceneManager& scene, const StraightRay& ray, float t, int32_t axis) {
    const float3 wall = ray.start + (t - ray.start_t) * ray.direction;
    return ray_through_wall(ray, t, shared::wrap_to_opposite_wall(wall, ray.direction, axis, scene.scene_x_size, scene.scene_y_size),
                            scene.surface_window());
}

bool boundary_at_wall(const EmbreeSceneManager& scene, float t, float d_tile) {
    return std::fabs(t - d_tile) <= scene.surface_window();
}

MediaList collect_enclosing_media(const EmbreeSceneManager& scene, StraightRay ray) {
    MediaList list;
    if (outside_every_volume(scene, ray.start)) return list;
    int32_t seen[kMediaStepLimit];
    int n_seen = 0;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const HitRecord hit = scene.trace_straight(ray, kUnlimitedDistance);
        if (!hit.hit) break;
        const int32_t m = material_medium(scene, hit.material_id);
        if (m >= 0 && std::find(seen, seen + n_seen, hit.instance_id) == seen + n_seen) {
            if (n_seen == kMediaStepLimit) break;
            seen[n_seen++] = hit.instance_id;
            if (hit_leaves_volume(scene, m, hit.is_back_face) && media_list_find(list, m, hit.instance_id) < 0 &&
                !media_list_append(list, m, hit.instance_id))
                break;
        }
        meet(ray, hit);
    }
    return list;
}

bool merge_media_list(const EmbreeSceneManager& scene, const StraightRay& ray, MediaList& out, MediaList* tracked) {
    const MediaList found = collect_enclosing_media(scene, ray);
    if (tracked != nullptr) {
        for (int i = 0; i < found.count; ++i) {
            if (media_list_find(*tracked, found.medium_ids[i], found.instance_ids[i]) >= 0) continue;
            if (!media_list_append(*tracked, found.medium_ids[i], found.instance_ids[i])) return false;
        }
    }
    out = found;
    return true;
}

ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, StraightRay ray, MediaList start,
                                             const MediaList* tracked) {
    ShadowDepthResult r;
    MediaList& current = start;
    int32_t wraps = 0;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const HitRecord hit = trace_in_tile(scene, ray, kUnlimitedDistance, wraps);
        const auto [d_tile, axis] = ray_tile_exit(scene, ray);
        const bool wrap_possible = wraps < scene.repetitions && axis != -1;
        const TileStep s = shadow_step(scene, hit, d_tile, wrap_possible);
        const bool escapes = !hit.hit && !s.reaches_wall;
        if (current.count > 0) {
            const float sigma = media_list_sigma(current, media_table(scene), media_count(scene), ray.direction.z);
            if (escapes && sigma > 0.0f) {  // it would stay inside the medium forever
                r.blocked = true;
                return r;
            }
            const float segment = length_to(ray, s.end);
            r.optical_depth += sigma * segment;
            add_tracked_depths(scene, current, tracked, segment, r, ray.direction.z);
        }
        if (escapes) return r;
        const int32_t hit_medium = hit.hit ? material_medium(scene, hit.material_id) : -1;
        if (hit.hit && hit_medium < 0) {
            r.blocked = true;  // an opaque surface
            return r;
        }
        if (!hit.hit || (s.tie && boundary_at_wall(scene, hit.t, d_tile))) {
            ray = wrapped_ray(scene, ray, d_tile, axis);
            current = collect_enclosing_media(scene, ray);
            ++wraps;
            continue;
        }
        if (!cross_boundary(scene, current, hit_medium, hit)) {
            r.blocked = true;
            return r;
        }
        meet(ray, hit);
    }
    r.blocked = true;
    return r;
}

ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const StraightRay& ray,
                                            const MediaList& media, int32_t wraps_done, RNG& rng) {
    ForwardInteraction r;
    r.hit = trace_in_tile(scene, ray, kUnlimitedDistance, wraps_done);
    const auto [d_tile, axis] = ray_tile_exit(scene, ray);
    r.tile_exit_distance = d_tile;
    r.tile_exit_axis = axis;
    const bool wrap_possible = wraps_done < scene.repetitions && axis != -1;
    const int32_t hit_medium = r.hit.hit ? material_medium(scene, r.hit.material_id) : -1;
    const bool wall_first = r.hit.hit ? wrap_possible && (r.hit.t > d_tile ||
                                                          (hit_medium >= 0 && r.hit.t + scene.surface_window() >= d_tile))
                                      : wrap_possible;
    const float here = reached(ray);
    if (media.count > 0) {
        const float u1 = rng.next_float();
        float limit = r.hit.hit ? r.hit.t : kUnlimitedDistance;
        if (wall_first) limit = std::min(limit, d_tile);
        const TurbidFreePathSample fp = media_list_free_path(media, media_table(scene), media_count(scene),
                                                             ray.direction, u1);
        if (fp.sigma_total > 0.0f && here + fp.distance < limit) {
            const int slot =
                media_list_select(media, media_table(scene), media_count(scene), ray.direction, rng.next_float());
            r.kind = ForwardEventKind::scatter;
            r.event_t = here + fp.distance;
            r.event_distance = fp.distance;
            r.event_position = shared::straight_ray_point(ray, r.event_t);
            r.medium_id = media.medium_ids[slot];
            r.instance_id = media.instance_ids[slot];
            return r;
        }
    }
    if (wall_first) {
        r.kind = ForwardEventKind::tile_exit;
        r.event_t = d_tile;
        r.event_position = shared::straight_ray_point(ray, d_tile);
    } else if (r.hit.hit) {
        r.kind = hit_medium >= 0 ? ForwardEventKind::boundary : ForwardEventKind::surface;
        r.event_t = r.hit.t;
        r.event_position = r.hit.position;
        r.medium_id = hit_medium;
        r.instance_id = r.hit.instance_id;
    }
    if (r.kind != ForwardEventKind::escape) r.event_distance = length_to(ray, r.event_t);
    return r;
}

void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                      MediaList& media, int32_t& wraps) {
    ray = wrapped_ray(scene, ray, event.tile_exit_distance, event.tile_exit_axis);
    media = collect_enclosing_media(scene, ray);
    ++wraps;
}

bool follow_boundary(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                     MediaList& media, int32_t& crossings) {
    if (++crossings > kMaxBoundaryCrossings) return false;
    if (!cross_boundary(scene, media, event.medium_id, event.hit)) return false;
    meet(ray, event.hit);
    return true;
}

}  // namespace qaro::embree
