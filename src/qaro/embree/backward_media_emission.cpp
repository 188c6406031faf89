#include "embree/backward_media_emission.hpp"

#include <cmath>
#include <vector>

#include "core/media_emission.hpp"
#include "embree/backward_media_path.hpp"
#include "embree/media_traversal.hpp"

namespace qaro::embree {
namespace {

using backend::TurbidObservationSourceKind;

// The instance's resident observation field of `kind`, or null. A stale field
// throws at the worker's first collision with the instance, as it would at every
// one; later collisions skip the search and the token checks.
const backend::OwnedTurbidField* observation_field(const EmbreeSceneManager& scene, BackwardThreadScratch& sc,
                                                   int32_t instance, TurbidObservationSourceKind kind) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(instance)) << 8) | static_cast<uint8_t>(kind);
    const auto known = sc.observation_fields.find(key);
    if (known != sc.observation_fields.end()) return known->second;
    const backend::OwnedTurbidField* field = scene.turbid_fields.observation_field_for_backend_instance(
        scene.turbid_domains, scene.turbid_states, instance, kind);
    sc.observation_fields.emplace(key, field);
    return field;
}

// The resident field's spectral source, band by band.
void add_field_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site,
                        const backend::OwnedTurbidField& field) {
    const EmbreeSceneManager& scene = ctx.scene;
    for (int b = 0; b < ctx.B; ++b) {
        const float v = scene.turbid_fields.spectral_value_of(field, scene.turbid_domains, site.instance_id,
                                                              &site.position.x, &site.leaf_normal.x,
                                                              static_cast<uint64_t>(b), site.back_side);
        tally(ctx, sc, site.order, b, kEmission, static_cast<double>(v) * sc.throughput[b]);
    }
}

SunTransmittance sun_from_leaf(const SurfacePathContext& ctx, const MediumEmissionSite& site) {
    return media_sun_transmittance(ctx, ray_from_point(site.position, ctx.sun), *site.path, site.view,
                                   site.toward_sensor);
}

template <typename T>
bool holds(const std::vector<T>& v, int64_t i) {
    return i >= 0 && static_cast<uint64_t>(i) < v.size();
}

// Sunlit and shaded leaf temperatures, the probability of a sunlit leaf and
// the emissivity, from the instance's Turbid thermal state or the material.
struct LeafThermal {
    float sunlit = 0.0f, shaded = 0.0f, fraction = 0.0f;
    bool per_instance = false;  // false: the material's emissivity per band
    float instance_emissivity = 0.0f;
};

LeafThermal leaf_thermal(const EmbreeSceneManager& scene, const MediumEmissionSite& site) {
    const int64_t i = site.instance_id;
    LeafThermal t;
    if (!scene.temperature_sunlit.empty() && i >= 0 && static_cast<size_t>(i) < scene.num_instances() &&
        holds(scene.temperature_sunlit, i) && holds(scene.temperature_shaded, i) &&
        holds(scene.sunlit_fraction, i) && holds(scene.emissivity, i)) {
        t.sunlit = scene.temperature_sunlit[i];
        t.shaded = scene.temperature_shaded[i];
        t.fraction = std::fmin(std::fmax(scene.sunlit_fraction[i], 0.0f), 1.0f);
        t.instance_emissivity = scene.emissivity[i];
        t.per_instance = true;
        return t;
    }
    const float* p = site.material->params;
    if (p[3] > 0.0f && p[4] > 0.0f) {
        t.sunlit = p[3], t.shaded = p[4], t.fraction = 0.5f;
    } else {
        t.sunlit = t.shaded = p[2];
    }
    return t;
}

void add_medium_thermal(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site) {
    const EmbreeSceneManager& scene = ctx.scene;
    if (const auto* field = observation_field(scene, sc, site.instance_id, TurbidObservationSourceKind::thermal_emission)) {
        add_field_emission(ctx, sc, site, *field);
        return;
    }
    LeafThermal t = leaf_thermal(scene, site);
    if (std::fabs(t.sunlit - t.shaded) > 1e-6f) {
        const SunTransmittance sun = sun_from_leaf(ctx, site);
        t.fraction = sun.blocked ? 0.0f : sun.corrected;
    }
    if (!(t.sunlit > 0.0f) || !(t.shaded > 0.0f)) return;
    const std::vector<float>& wavelengths = scene.band_wavelengths_;
    for (int b = 0; b < ctx.B; ++b) {
        const float lambda = static_cast<size_t>(b) < wavelengths.size() ? wavelengths[b] : 0.0f;
        const float eps = t.per_instance ? t.instance_emissivity : ctx.S[site.material->spectral_offset + b];
        tally(ctx, sc, site.order, b, kEmission,
              mixed_leaf_thermal_radiance(lambda, t.sunlit, t.shaded, t.fraction, eps) * sc.throughput[b]);
    }
}

// Cell and orientation bin of the instance's SIF source fields; -1 without fields.
void sif_field_cell(const EmbreeSceneManager& s, const MediumEmissionSite& site, int32_t& cell, int32_t& bin) {
    cell = bin = -1;
    const int64_t i = site.instance_id;
    if (s.spatial_spectra.empty() || s.orientation_spectra.empty() || s.bounds_min.empty() || s.bounds_max.empty() ||
        s.grid_dims.empty() || s.spatial_cell_stride < 1 || s.orientation_theta_bins < 1 || s.orientation_phi_bins < 1)
        return;
    if (!holds(s.bounds_min, 3 * i + 2) || !holds(s.bounds_max, 3 * i + 2) || !holds(s.grid_dims, 3 * i + 2)) return;
    cell = sif_source_cell(&s.bounds_min[3 * i], &s.bounds_max[3 * i], &s.grid_dims[3 * i], site.position);
    bin = sif_orientation_bin(site.leaf_normal, s.orientation_theta_bins, s.orientation_phi_bins);
}

float value_or(const std::vector<float>& v, int64_t i, float fallback) { return holds(v, i) ? v[i] : fallback; }

void add_medium_sif(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site) {
    const EmbreeSceneManager& s = ctx.scene;
    const auto* field = observation_field(s, sc, site.instance_id, TurbidObservationSourceKind::sif_emission);
    if (ctx.emission_mode == 2 && field != nullptr) {
        add_field_emission(ctx, sc, site, *field);
        return;
    }
    const int64_t n_instances = static_cast<int64_t>(s.num_instances());
    if (s.instance_sif_spectra.empty() || site.instance_id < 0 || site.instance_id >= n_instances) return;
    int32_t cell, bin;
    sif_field_cell(s, site, cell, bin);
    const bool located = cell >= 0 && bin >= 0;
    // Direct-sun correction of the joint field at the first event: the hotspot
    // raises the sun seen by the leaf above the field's plain transmittance.
    float delta = 0.0f;
    if (located && !s.direct_joint_spectra.empty() && site.view != nullptr) {
        const SunTransmittance sun = sun_from_leaf(ctx, site);
        if (!sun.blocked) delta = sun.corrected - sun.plain;
    }
    const int64_t C = s.spatial_cell_stride, ZA = int64_t{s.orientation_theta_bins} * s.orientation_phi_bins;
    for (int b = 0; b < ctx.B; ++b) {
        const int64_t idx = b * n_instances + site.instance_id;
        if (!holds(s.instance_sif_spectra, idx)) break;
        const float base = s.instance_sif_spectra[idx];
        float v = base;
        if (located && s.joint_spectra.empty()) {
            v = std::fmax(value_or(s.spatial_spectra, idx * C + cell, 0.0f) +
                              value_or(s.orientation_spectra, idx * ZA + bin, 0.0f) - base,
                          0.0f);
        } else if (located) {
            const int64_t j = (idx * C + cell) * ZA + bin;
            v = value_or(s.joint_spectra, j, base);
            if (holds(s.direct_joint_spectra, j)) v = std::fmax(delta * s.direct_joint_spectra[j] + v, 0.0f);
        }
        tally(ctx, sc, site.order, b, kEmission, static_cast<double>(v) * sc.throughput[b]);
    }
}

}  // namespace

void add_medium_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site) {
    if (ctx.emission_mode == 1) add_medium_thermal(ctx, sc, site);
    add_medium_sif(ctx, sc, site);
}

}  // namespace qaro::embree
