/*
 * Defines the per-medium record and the inline functions that evaluate extinction, sample
 * collisions and compute hotspot transmittance from it. Records come from the validation function,
 * which fills the projection table that every extinction lookup reads. A free-path sample sums the
 * extinction of the overlapping media to draw a distance, then picks one of them in proportion to
 * its share. The hotspot function works on a single medium and uses the same lookup for both of
 * its directions.
 */
#pragma once
// Optical turbid media: statistical vegetation given by leaf area density and a
// leaf-angle distribution. The record is a device format (96 words, no padding).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/shader_shared.h"
#include "core/vec.hpp"

namespace qaro {

#include "core/turbid_projection_formulas.h"

constexpr int kMaxActiveTurbidMedia = 8;
constexpr int kLeafAngleTypes = 6;
// Whole degrees from 0 to 90 with both ends included, so the index is the zenith angle in degrees.
constexpr int kProjectionAngles = 91;

struct OpticalTurbidMediumData {
    float leaf_area_density = 0.0f;
    float leaf_characteristic_length = 0.0f;
    int32_t leaf_angle_type = 0;
    int32_t orientation = 1;
    int32_t material_id = -1;
    float projection_g[kProjectionAngles] = {};
};
// Five 4-byte scalars plus 91 table entries make 96 words; a new field or another table size
// changes the layout that device code reads.
static_assert(sizeof(OpticalTurbidMediumData) == 384, "optical turbid record is 96 words");

struct ValidatedOpticalTurbidMedia {
    std::vector<OpticalTurbidMediumData> media;
    std::vector<int32_t> material_medium_ids;
};

// The defaults mean no collision: slot and medium -1 at the largest finite float distance.
// selected_slot indexes the active list, medium_id the media array.
struct TurbidFreePathSample {
    int32_t selected_slot = -1;
    int32_t medium_id = -1;
    float distance = 3.4028235e38f;
    float sigma_total = 0.0f;
};

using ProjectionTables = float[kLeafAngleTypes][kProjectionAngles];

// Ross's G-function for the six leaf-angle distributions at whole degrees, computed once.
const ProjectionTables& optical_lad_projection_tables();

ValidatedOpticalTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                          const std::vector<int32_t>& leaf_angle_types,
                                                          const std::vector<int32_t>& orientations,
                                                          const std::vector<float>& leaf_characteristic_lengths,
                                                          const std::vector<int32_t>& material_medium_ids,
                                                          size_t material_count);

// Extinction per unit length for a direction with zenith cosine `cos_zenith`.
QARO_HD float optical_turbid_sigma(const OpticalTurbidMediumData& m, float cos_zenith) {
    const ProjectionBracket r = projection_bracket(cos_zenith);
    return projected_extinction(m.projection_g[r.k0], m.projection_g[r.k1], r.w, m.leaf_area_density);
}

// A null array or an id out of range contributes zero extinction, so such a slot adds nothing to
// the sum.
QARO_HD float turbid_slot_sigma(const OpticalTurbidMediumData* media, int32_t n_media, int32_t id, float z) {
    if (media == nullptr || id < 0 || id >= n_media) return 0.0f;
    return optical_turbid_sigma(media[id], z);
}

// Free path through up to 8 overlapping media and the medium whose leaf was met.
QARO_HD TurbidFreePathSample sample_turbid_free_path(const OpticalTurbidMediumData* media, int32_t n_media,
                                                     const int32_t* active, int32_t n_active, const float* direction,
                                                     float u, float v) {
    TurbidFreePathSample out;
    if (n_active < 1 || n_active > kMaxActiveTurbidMedia) return out;
    const float z = direction[2];
    float sigma = 0.0f;
    for (int k = 0; k < n_active; ++k) sigma += turbid_slot_sigma(media, n_media, active[k], z);
    out.sigma_total = sigma;
    // Written as a negation so that a NaN sum also returns without a collision.
    if (!(sigma > 0.0f)) return out;
    // Inverts the exponential law: u = 0.5 with sigma = 2 gives 0.693 / 2 = 0.347. The floor of
    // 1e-7 keeps the logarithm finite and caps the path at about 16.1 optical depths.
    out.distance = -std::log(std::fmax(1.0f - u, 1e-7f)) / sigma;
    // Walks the cumulative extinction: sigmas 1 and 3 with v = 0.5 start t at 2, the first slot
    // leaves 1, the second leaves -2 and is chosen.
    float t = std::fmin(std::fmax(v, 0.0f), 0.99999994f) * sigma;
    // Fallback to the last slot if rounding leaves t slightly positive after all subtractions.
    int chosen = n_active - 1;
    for (int k = 0; k < n_active; ++k) {
        t -= turbid_slot_sigma(media, n_media, active[k], z);
        if (t <= 0.0f) {
            chosen = k;
            break;
        }
    }
    out.selected_slot = chosen;
    out.medium_id = active[chosen];
    return out;
}

// Transmittance toward the source from a point inside a medium, raised by the
// gaps the source and observation paths share near the point (hotspot).
QARO_HD float conditional_hotspot_transmittance(const OpticalTurbidMediumData& m, float optical_depth,
                                                float initial_medium_distance, float observation_distance,
                                                const float* s, const float* o) {
    const float li = initial_medium_distance, lo = observation_distance, l = m.leaf_characteristic_length;
    // A zero length in any of the three leaves no correlation to apply, and the plain exponential
    // at the end is used; l must also be non-zero for the division d / l.
    if (lo > 0.0f && li > 0.0f && l > 0.0f) {
        const float dx = s[0] - o[0], dy = s[1] - o[1], dz = s[2] - o[2];
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        const float sigma_s = optical_turbid_sigma(m, s[2]);
        // For coinciding directions the stretch up to lo is already known to be clear, so only the
        // remainder attenuates: li = 3, lo = 2, sigma_s = 0.5 gives exp(-0.5). It also keeps kappa
        // away from zero below.
        if (d <= 1e-6f) return std::exp(-sigma_s * std::fmax(li - lo, 0.0f));
        const float overlap = std::fmin(li, lo);
        const float kappa = d / l;
        // Integral of exp(-kappa x) over the overlap; expm1 keeps precision for small kappa, where
        // h approaches the overlap itself.
        const float h = -std::expm1(-kappa * overlap) / kappa;
        const float sigma_o = optical_turbid_sigma(m, o[2]);
        const float q = std::sqrt(std::fmax(sigma_s * sigma_o, 0.0f));
        // The shared depth cannot exceed the depth of either path. With kappa = 2, overlap 1 and
        // both sigmas 0.5, h is 0.432 and shared 0.216, so a depth of 0.5 transmits 0.753 instead
        // of 0.607.
        const float shared = std::fmin(h * q, std::fmin(sigma_s * li, lo * sigma_o));
        return std::exp(std::fmin(shared - optical_depth, 0.0f));
    }
    return std::exp(std::fmin(-optical_depth, 0.0f));
}

}  // namespace qaro
