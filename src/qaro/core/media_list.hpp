#pragma once
// The optical-turbid-medium volumes a ray is inside. A volume is one instance of
// a closed boundary mesh whose material maps to a medium, so it is identified by
// the pair (medium id, instance id). Fixed capacity, no allocation: rays carry
// their list on the stack.
#include <cstdint>

#include "core/optical_turbid.hpp"
#include "core/vec.hpp"

namespace qaro {

constexpr int kMediaListCapacity = 8;

struct MediaList {
    int32_t count = 0;
    int32_t medium_ids[kMediaListCapacity] = {};
    int32_t instance_ids[kMediaListCapacity] = {};
    float path_lengths[kMediaListCapacity] = {};  // distance travelled inside entry i since it was listed
};

// Optical depth along a shadow ray, with per-volume lengths and depths for the
// entries of a tracked list (the camera ray's volumes, for the hotspot term).
struct ShadowDepthResult {
    float optical_depth = 0.0f;
    bool blocked = false;
    float tracked_lengths[kMediaListCapacity] = {};
    float tracked_depths[kMediaListCapacity] = {};
};

QARO_HD int media_list_find(const MediaList& list, int32_t medium_id, int32_t instance_id) {
    for (int i = 0; i < list.count; ++i)
        if (list.medium_ids[i] == medium_id && list.instance_ids[i] == instance_id) return i;
    return -1;
}

// Appends the pair with length 0; false when the list is full.
QARO_HD bool media_list_append(MediaList& list, int32_t medium_id, int32_t instance_id) {
    if (list.count >= kMediaListCapacity) return false;
    list.medium_ids[list.count] = medium_id;
    list.instance_ids[list.count] = instance_id;
    list.path_lengths[list.count] = 0.0f;
    ++list.count;
    return true;
}

// Removes entry i, moving the later entries down (insertion order is kept).
QARO_HD void media_list_remove_at(MediaList& list, int i) {
    for (int k = i; k + 1 < list.count; ++k) {
        list.medium_ids[k] = list.medium_ids[k + 1];
        list.instance_ids[k] = list.instance_ids[k + 1];
        list.path_lengths[k] = list.path_lengths[k + 1];
    }
    --list.count;
}

// Crossing a boundary, decided by the side it is met from: leaving takes the
// volume off the list, entering lists it. Meeting a boundary a second time (a
// coincident copy, or a shared edge) changes nothing. False when entering
// would overflow the list.
QARO_HD bool media_list_cross(MediaList& list, int32_t medium_id, int32_t instance_id, bool leaving) {
    const int i = media_list_find(list, medium_id, instance_id);
    if (leaving) {
        if (i >= 0) media_list_remove_at(list, i);
        return true;
    }
    return i >= 0 || media_list_append(list, medium_id, instance_id);
}

// Total extinction of the listed volumes for a direction with zenith cosine
// cos_z; duplicates count, invalid medium ids contribute nothing.
QARO_HD float media_list_sigma(const MediaList& list, const OpticalTurbidMediumData* media, int32_t n_media,
                               float cos_z) {
    float sigma = 0.0f;
    for (int i = 0; i < list.count; ++i) sigma += turbid_slot_sigma(media, n_media, list.medium_ids[i], cos_z);
    return sigma;
}

// Picks the listed volume whose leaf a collision met, with probability
// proportional to its extinction for `direction`; u is a uniform number.
// -1 when the listed volumes do not extinguish.
QARO_HD int media_list_select(const MediaList& list, const OpticalTurbidMediumData* media, int32_t n_media,
                              const float3& direction, float u) {
    const float d[3] = {direction.x, direction.y, direction.z};
    return sample_turbid_free_path(media, n_media, list.medium_ids, list.count, d, 0.0f, u).selected_slot;
}

// Free path through the listed volumes; u is a uniform number.
QARO_HD TurbidFreePathSample media_list_free_path(const MediaList& list, const OpticalTurbidMediumData* media,
                                                  int32_t n_media, const float3& direction, float u) {
    const float d[3] = {direction.x, direction.y, direction.z};
    return sample_turbid_free_path(media, n_media, list.medium_ids, list.count, d, u, 0.0f);
}

QARO_HD void media_list_add_length(MediaList& list, float length) {
    for (int i = 0; i < list.count; ++i) list.path_lengths[i] += length;
}

// Adds a segment travelled inside `path` to the matching entries of `view`.
QARO_HD void media_list_add_shared_length(MediaList& view, const MediaList& path, float length) {
    for (int i = 0; i < path.count; ++i) {
        const int j = media_list_find(view, path.medium_ids[i], path.instance_ids[i]);
        if (j >= 0) view.path_lengths[j] += length;
    }
}

}  // namespace qaro
