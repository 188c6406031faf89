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
    float segment = kUnlimitedDistance;
    bool reaches_wall = false;  // the step ends at the tile wall (with or without a hit there)
    bool tie = false;           // a hit lies within the tie tolerance of the wall or beyond it
};

TileStep shadow_step(const HitRecord& hit, float d_tile, bool wrap_possible) {
    TileStep s;
    if (!wrap_possible) {
        s.segment = hit.hit ? hit.t : kUnlimitedDistance;
    } else if (!hit.hit) {
        s.segment = d_tile;
        s.reaches_wall = true;
    } else if (hit.t + kTileTieTolerance < d_tile) {
        s.segment = hit.t;
    } else {
        s.segment = std::min(hit.t, d_tile);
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

float3 wrap_to_opposite_wall(float3 p, const float3& direction, int32_t axis, float tile_x, float tile_y) {
    return shared::wrap_to_opposite_wall(p, direction, axis, tile_x, tile_y);
}

float3 periodic_reentry(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                        float distance, int32_t axis) {
    const float3 p = wrap_to_opposite_wall(origin + distance * direction, direction, axis, scene.scene_x_size,
                                           scene.scene_y_size);
    return p + kMediaStep * direction;
}

MediaList collect_enclosing_media(const EmbreeSceneManager& scene, const float3& direction, const float3& origin) {
    MediaList list;
    if (outside_every_volume(scene, origin)) return list;
    int32_t seen[kMediaStepLimit];
    int n_seen = 0;
    float3 o = origin;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const HitRecord hit = scene.trace_ray(o, direction, kMediaRayTmin, kMediaRayTmax);
        if (!hit.hit) break;
        const int32_t m = material_medium(scene, hit.material_id);
        if (m >= 0 && std::find(seen, seen + n_seen, hit.instance_id) == seen + n_seen) {
            if (n_seen == kMediaStepLimit) break;
            seen[n_seen++] = hit.instance_id;
            if (hit_leaves_volume(scene, m, hit.is_back_face) && media_list_find(list, m, hit.instance_id) < 0 &&
                !media_list_append(list, m, hit.instance_id))
                break;
        }
        o = hit.position + kMediaStep * direction;
    }
    return list;
}

bool merge_media_list(const EmbreeSceneManager& scene, const float3& origin, const float3& direction, MediaList& out,
                      MediaList* tracked) {
    const MediaList found = collect_enclosing_media(scene, direction, origin);
    if (tracked != nullptr) {
        for (int i = 0; i < found.count; ++i) {
            if (media_list_find(*tracked, found.medium_ids[i], found.instance_ids[i]) >= 0) continue;
            if (!media_list_append(*tracked, found.medium_ids[i], found.instance_ids[i])) return false;
        }
    }
    out = found;
    return true;
}

ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, float3 origin,
                                             const float3& direction, MediaList start, const MediaList* tracked) {
    ShadowDepthResult r;
    MediaList& current = start;
    int32_t wraps = 0;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const HitRecord hit = trace_in_tile(scene, origin, direction, kMediaRayTmin, kMediaRayTmax, wraps);
        const auto [d_tile, axis] =
            periodic_tile_exit(origin, direction, scene.scene_x_size, scene.scene_y_size);
        const bool wrap_possible = wraps < scene.repetitions && axis != -1;
        const TileStep s = shadow_step(hit, d_tile, wrap_possible);
        const bool escapes = !hit.hit && !s.reaches_wall;
        if (current.count > 0) {
            const float sigma = media_list_sigma(current, media_table(scene), media_count(scene), direction.z);
            if (escapes && sigma > 0.0f) {  // it would stay inside the medium forever
                r.blocked = true;
                return r;
            }
            r.optical_depth += sigma * s.segment;
            add_tracked_depths(scene, current, tracked, s.segment, r, direction.z);
        }
        if (escapes) return r;
        const bool wrap_here =
            !hit.hit || (s.tie && material_medium(scene, hit.material_id) >= 0 &&
                         std::fabs(hit.t - d_tile) <= kTileTieTolerance);
        if (hit.hit && material_medium(scene, hit.material_id) < 0) {
            r.blocked = true;  // an opaque surface
            return r;
        }
        if (wrap_here) {
            origin = periodic_reentry(scene, origin, direction, d_tile, axis);
            current = collect_enclosing_media(scene, direction, origin);
            ++wraps;
            continue;
        }
        if (!media_list_toggle(current, material_medium(scene, hit.material_id), hit.instance_id)) {
            r.blocked = true;
            return r;
        }
        origin = hit.position + kMediaStep * direction;
    }
    r.blocked = true;
    return r;
}

ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const float3& origin,
                                            const float3& direction, const MediaList& media, int32_t wraps_done,
                                            RNG& rng) {
    ForwardInteraction r;
    r.hit = trace_in_tile(scene, origin, direction, kMediaRayTmin, kMediaRayTmax, wraps_done);
    const auto [d_tile, axis] = periodic_tile_exit(origin, direction, scene.scene_x_size, scene.scene_y_size);
    r.tile_exit_distance = d_tile;
    r.tile_exit_axis = axis;
    const bool wrap_possible = wraps_done < scene.repetitions && axis != -1;
    const int32_t hit_medium = r.hit.hit ? material_medium(scene, r.hit.material_id) : -1;
    const bool wall_first =
        r.hit.hit ? wrap_possible && (r.hit.t > d_tile || (hit_medium >= 0 && r.hit.t + kTileTieTolerance >= d_tile))
                  : wrap_possible;
    if (media.count > 0) {
        const float u1 = rng.next_float();
        float limit = r.hit.hit ? r.hit.t : kUnlimitedDistance;
        if (wall_first) limit = std::min(limit, d_tile);
        const TurbidFreePathSample fp = media_list_free_path(media, media_table(scene), media_count(scene),
                                                             direction, u1);
        if (fp.sigma_total > 0.0f && fp.distance < limit) {
            const int slot =
                media_list_select(media, media_table(scene), media_count(scene), direction, rng.next_float());
            r.kind = ForwardEventKind::scatter;
            r.event_distance = fp.distance;
            r.event_position = origin + fp.distance * direction;
            r.medium_id = media.medium_ids[slot];
            r.instance_id = media.instance_ids[slot];
            return r;
        }
    }
    if (wall_first) {
        r.kind = ForwardEventKind::tile_exit;
        r.event_distance = d_tile;
        r.event_position = origin + d_tile * direction;
    } else if (r.hit.hit) {
        r.kind = hit_medium >= 0 ? ForwardEventKind::boundary : ForwardEventKind::surface;
        r.event_distance = r.hit.t;
        r.event_position = r.hit.position;
        r.medium_id = hit_medium;
        r.instance_id = r.hit.instance_id;
    }
    return r;
}

void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, const float3& direction,
                      float3& origin, MediaList& media, int32_t& wraps) {
    origin = periodic_reentry(scene, origin, direction, event.tile_exit_distance, event.tile_exit_axis);
    media = collect_enclosing_media(scene, direction, origin);
    ++wraps;
}

bool follow_boundary(const ForwardInteraction& event, const float3& direction, float3& origin, MediaList& media,
                     int32_t& crossings) {
    if (++crossings > kMaxBoundaryCrossings) return false;
    if (!media_list_toggle(media, event.medium_id, event.instance_id)) return false;
    origin = event.event_position + kMediaStep * direction;
    return true;
}

}  // namespace qaro::embree
