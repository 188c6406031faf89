/*
 * Adds what a leaf inside a volume emits toward the sensor, band by band, weighted by the path
 * throughput held in the thread scratch. A resident observation field, looked up once per instance
 * and kind and then cached in that scratch, takes precedence for thermal emission and, in mode 2,
 * for SIF. Without one, thermal radiance is formed from leaf temperatures and emissivity, and SIF
 * from the per-instance spectra refined by position and leaf orientation. Where sunlit and shaded
 * leaves differ, or a direct-sun table exists, a shadow ray toward the sun supplies the
 * transmittance. Tallies must come before the leaf's continuation rescales the throughput.
 */
#include "embree/backward_media_emission.hpp"

#include <cmath>
#include <vector>

#include "core/media_emission.hpp"
#include "core/sensor.hpp"
#include "core/shared/leaf_emission_formulas.h"
#include "embree/backward_media_path.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

using backend::TurbidObservationSourceKind;

// The instance's resident observation field of `kind`, or null. A stale field
// throws at the worker's first collision with the instance, as it would at every
// one; later collisions skip the search and the token checks.
const backend::OwnedTurbidField* observation_field(const EmbreeSceneManager& scene, BackwardThreadScratch& sc,
                                                   int32_t instance, TurbidObservationSourceKind kind) {
    // The kind fills the low 8 bits and the instance the bits above: instance 3 with kind value 1
    // gives 3 * 256 + 1 = 769. Going through uint32_t first keeps a negative instance from
    // sign-extending over the whole key.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(instance)) << 8) | static_cast<uint8_t>(kind);
    const auto known = sc.observation_fields.find(key);
    if (known != sc.observation_fields.end()) return known->second;
    const backend::OwnedTurbidField* field = scene.turbid_fields.observation_field_for_backend_instance(
        scene.turbid_domains, scene.turbid_states, instance, kind);
    // A null result is stored too, so an instance without a field is not searched for again. The
    // cache is therefore tied to one scene and its current fields.
    sc.observation_fields.emplace(key, field);
    return field;
}

// The resident field's spectral source, band by band.
void add_field_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site,
                        const backend::OwnedTurbidField& field) {
    const EmbreeSceneManager& scene = ctx.scene;
    for (int b = 0; b < ctx.B; ++b) {
        // Position and normal are handed over as pointers to their x component, which relies on x,
        // y and z lying next to each other.
        const float v = scene.turbid_fields.spectral_value_of(field, scene.turbid_domains, site.instance_id,
                                                              &site.position.x, &site.leaf_normal.x,
                                                              static_cast<uint64_t>(b), site.back_side);
        tally(ctx, sc, site.order, b, kEmission, static_cast<double>(v) * sc.throughput[b]);
    }
}

// The shadow ray starts at the leaf, inside the volumes of site.path. After the first event
// site.view is null, so no camera lengths enter the correction.
SunTransmittance sun_from_leaf(const SurfacePathContext& ctx, const MediumEmissionSite& site) {
    return media_sun_transmittance(ctx, ray_from_point(site.position, ctx.sun), *site.path, site.view,
                                   site.toward_sensor);
}

// The sign test must come first: cast to unsigned, a negative index would turn into a huge one.
template <typename T>
bool holds(const std::vector<T>& v, int64_t i) {
    return i >= 0 && static_cast<uint64_t>(i) < v.size();
}

// The instance's Turbid thermal state, else the medium's material.
shared::LeafThermalState leaf_thermal(const EmbreeSceneManager& scene, const MediumEmissionSite& site) {
    // The instance's state is taken only if all four tables have an entry for it; one short table
    // sends the whole state to the material, never a mixture of the two.
    const int64_t i = site.instance_id;
    if (!scene.temperature_sunlit.empty() && i >= 0 && static_cast<size_t>(i) < scene.num_instances() &&
        holds(scene.temperature_sunlit, i) && holds(scene.temperature_shaded, i) &&
        holds(scene.sunlit_fraction, i) && holds(scene.emissivity, i))
        return shared::instance_leaf_thermal(scene.temperature_sunlit[i], scene.temperature_shaded[i],
                                             scene.sunlit_fraction[i], scene.emissivity[i]);
    const float* p = site.material->params;
    return shared::material_leaf_thermal(p[2], p[3], p[4]);
}

// A resident field replaces the temperature model entirely, so the two are never summed.
void add_medium_thermal(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site) {
    const EmbreeSceneManager& scene = ctx.scene;
    if (const auto* field = observation_field(scene, sc, site.instance_id, TurbidObservationSourceKind::thermal_emission)) {
        add_field_emission(ctx, sc, site, *field);
        return;
    }
    shared::LeafThermalState t = leaf_thermal(scene, site);
    // The shadow ray is traced only when sunlit and shaded temperatures differ; otherwise the
    // state keeps the probability it came with. A blocked sun makes the leaf fully shaded.
    if (shared::leaf_temperatures_differ(t)) {
        const SunTransmittance sun = sun_from_leaf(ctx, site);
        t.sunlit_probability = sun.blocked ? 0.0f : sun.corrected;
    }
    if (!shared::leaf_population_emits(t)) return;
    const std::vector<float>& wavelengths = scene.band_wavelengths_;
    for (int b = 0; b < ctx.B; ++b) {
        // A band beyond the end of the wavelength table is evaluated with wavelength 0 instead of
        // reading past the table.
        const float lambda = static_cast<size_t>(b) < wavelengths.size() ? wavelengths[b] : 0.0f;
        // Emissivity is either spectral, read per band at the material's offset, or one value
        // shared by the bands.
        const float eps = t.material_emissivity ? ctx.S[site.material->spectral_offset + b] : t.emissivity;
        const float radiance = shared::leaf_thermal_radiance(planck_radiance(lambda, t.sunlit),
                                                             planck_radiance(lambda, t.shaded), t.sunlit_probability,
                                                             eps);
        tally(ctx, sc, site.order, b, kEmission, static_cast<double>(radiance) * sc.throughput[b]);
    }
}

// Cell and orientation bin of the instance's SIF source fields; -1 without fields.
void sif_field_cell(const EmbreeSceneManager& s, const MediumEmissionSite& site, int32_t& cell, int32_t& bin) {
    cell = bin = -1;
    const int64_t i = site.instance_id;
    if (s.spatial_spectra.empty() || s.orientation_spectra.empty() || s.bounds_min.empty() || s.bounds_max.empty() ||
        s.grid_dims.empty() || s.spatial_cell_stride < 1 || s.orientation_theta_bins < 1 || s.orientation_phi_bins < 1)
        return;
    // Each instance owns three consecutive entries, so testing the last one covers all three:
    // instance 2 reads entries 6 to 8.
    if (!holds(s.bounds_min, 3 * i + 2) || !holds(s.bounds_max, 3 * i + 2) || !holds(s.grid_dims, 3 * i + 2)) return;
    cell = sif_source_cell(&s.bounds_min[3 * i], &s.bounds_max[3 * i], &s.grid_dims[3 * i], site.position);
    bin = sif_orientation_bin(site.leaf_normal, s.orientation_theta_bins, s.orientation_phi_bins);
}

float value_or(const std::vector<float>& v, int64_t i, float fallback) { return holds(v, i) ? v[i] : fallback; }

// A resident field is used only in emission mode 2, where it replaces the spectra below; in other
// modes the per-instance spectra serve even if a field exists.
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
    // A non-null view marks the first event, the only one with a correction. With corrected 0.6
    // and plain 0.5, delta is 0.1; a blocked sun leaves it at 0.
    if (located && !s.direct_joint_spectra.empty() && site.view != nullptr) {
        const SunTransmittance sun = sun_from_leaf(ctx, site);
        if (!sun.blocked) delta = sun.corrected - sun.plain;
    }
    const int64_t C = s.spatial_cell_stride, ZA = int64_t{s.orientation_theta_bins} * s.orientation_phi_bins;
    for (int b = 0; b < ctx.B; ++b) {
        // Spectra are stored band after band: with 4 instances, band 1 of instance 2 is entry 1 *
        // 4 + 2 = 6. The index grows with b, so the first one out of range ends the loop.
        const int64_t idx = b * n_instances + site.instance_id;
        if (!holds(s.instance_sif_spectra, idx)) break;
        const float base = s.instance_sif_spectra[idx];
        float v = base;
        if (located && s.joint_spectra.empty()) {
            // Without a joint table the two marginal fields are combined additively and base is
            // taken off once, so fields equal to base return base. With base 2, spatial 3 and
            // orientation 2.5 the value is 3.5; a negative sum becomes 0.
            v = std::fmax(value_or(s.spatial_spectra, idx * C + cell, 0.0f) +
                              value_or(s.orientation_spectra, idx * ZA + bin, 0.0f) - base,
                          0.0f);
        } else if (located) {
            // Orientation bins vary fastest, then cells, then idx. With idx 6, C 8, cell 5, ZA 12
            // and bin 3, j is (48 + 5) * 12 + 3 = 639.
            const int64_t j = (idx * C + cell) * ZA + bin;
            // A missing joint entry falls back to base. The direct part is scaled by delta before
            // it is added: 0.1 * 5 + 2 = 2.5. A negative delta may lower the value, but not below
            // 0.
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
