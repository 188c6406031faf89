#pragma once
// The per-sample id and active-media lists of a turbid-leaf reverse transport,
// checked against the scene before any ray is traced: every backend reads the
// medium optics at medium id x bands and the active arrays between consecutive
// offsets, so an id outside the scene or an offset past the active arrays would
// read beyond their ends. Counts are 64-bit so no product or offset wraps.
#include <cstdint>
#include <stdexcept>

namespace qaro::backend {

struct TurbidLeafLists {
    const int32_t* medium_ids = nullptr;             // n_samples, or null
    const int32_t* instance_ids = nullptr;           // n_samples, or null
    const int32_t* active_medium_offsets = nullptr;  // n_samples + 1, or null
    const int32_t* active_medium_ids = nullptr;      // n_active, or null
    const int32_t* active_instance_ids = nullptr;    // n_active, or null
    int64_t n_samples = 0;
    int64_t n_active = 0;
};

// The lists of a backend's parameter record (its five list pointers and sample
// count), with the active entry count the caller gives.
template <typename Params>
TurbidLeafLists turbid_leaf_lists_of(const Params& p, int64_t n_active) {
    TurbidLeafLists l;
    l.medium_ids = p.medium_ids;
    l.instance_ids = p.instance_ids;
    l.active_medium_offsets = p.active_medium_offsets;
    l.active_medium_ids = p.active_medium_ids;
    l.active_instance_ids = p.active_instance_ids;
    l.n_samples = p.n_samples;
    l.n_active = n_active;
    return l;
}

inline void require_ids_in_range(const int32_t* ids, int64_t count, int64_t lowest, int64_t limit,
                                 const char* message) {
    for (int64_t e = 0; e < count; ++e)
        if (ids[e] < lowest || ids[e] >= limit) throw std::invalid_argument(message);
}

// Offsets that start at 0 or more, never decrease and end within n_active entries.
inline bool active_offsets_ordered(const int32_t* offsets, int64_t n_samples, int64_t n_active) {
    if (offsets[0] < 0 || static_cast<int64_t>(offsets[n_samples]) > n_active) return false;
    for (int64_t i = 0; i < n_samples; ++i)
        if (offsets[i + 1] < offsets[i]) return false;
    return true;
}

// media and instances: the scene's optical turbid medium and instance counts.
inline void require_turbid_leaf_lists(const TurbidLeafLists& l, int64_t media, int64_t instances) {
    if (l.medium_ids != nullptr)
        require_ids_in_range(l.medium_ids, l.n_samples, -1, media,
                             "medium_ids must be -1 or an optical turbid medium of the scene");
    if (l.instance_ids != nullptr)
        require_ids_in_range(l.instance_ids, l.n_samples, -1, instances,
                             "instance_ids must be -1 or an instance of the scene");
    if (l.active_medium_offsets != nullptr && !active_offsets_ordered(l.active_medium_offsets, l.n_samples, l.n_active))
        throw std::invalid_argument(
            "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays");
    if (l.active_medium_ids != nullptr)
        require_ids_in_range(l.active_medium_ids, l.n_active, 0, media,
                             "active_medium_ids must be optical turbid media of the scene");
    if (l.active_instance_ids != nullptr)
        require_ids_in_range(l.active_instance_ids, l.n_active, -1, instances,
                             "active_instance_ids must be -1 or instances of the scene");
}

}  // namespace qaro::backend
