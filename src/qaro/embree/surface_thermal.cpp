/*
 * Works out the thermal radiance a surface hit adds to a camera path, band by band. A sunlit
 * probability is found first, by an occlusion test or by the sun's transmittance through media,
 * and is then handed to add_surface_thermal. Both ways first ask whether the sun matters for this
 * hit, which spares the shadow ray when it does not. The tally weights each band's radiance with
 * the path's throughput so far.
 */
#include "embree/surface_thermal.hpp"

#include <vector>

#include "core/sensor.hpp"
#include "core/shared/leaf_emission_formulas.h"
#include "embree/backward_media_path.hpp"

namespace qaro::embree {

bool surface_emission_needs_sun(const SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit) {
    if (ctx.emission_mode != 1) return false;
    // A primitive's own temperature takes precedence over the material's pair, so its sun exposure
    // has no effect. A negative primitive id cannot index the temperatures and falls back to the
    // material.
    if (ctx.temperatures_usable && hit.global_primitive_id >= 0) return false;
    return shared::sunlit_and_shaded_set(m.params[3], m.params[4]);
}

float surface_sunlit_by_occlusion(SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit) {
    if (!surface_emission_needs_sun(ctx, m, hit)) return 0.0f;
    return ctx.sun_blocked(hit) ? 0.0f : 1.0f;
}

float surface_sunlit_through_media(const SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit,
                                   const MediaList& path, const MediaList* view, const float3& toward_sensor) {
    if (!surface_emission_needs_sun(ctx, m, hit)) return 0.0f;
    const SunTransmittance sun =
        media_sun_transmittance(ctx, ray_leaving(hit, ctx.sun, ctx.window), path, view, toward_sensor);
    return sun.blocked ? 0.0f : sun.corrected;
}

void add_surface_thermal(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MaterialData& m,
                         const HitRecord& hit, int c, float sunlit_probability) {
    const int g = hit.global_primitive_id;
    const bool per_primitive = ctx.temperatures_usable && g >= 0;
    const shared::LeafThermalState t =
        shared::surface_thermal(per_primitive, per_primitive ? ctx.scene.primitive_temperatures[g] : 0.0f,
                                m.params[2], m.params[3], m.params[4], sunlit_probability);
    // Without a positive sunlit temperature the hit emits nothing, whatever the shaded one is.
    if (!(t.sunlit > 0.0f)) return;
    const std::vector<float>& wavelengths = ctx.scene.band_wavelengths_;
    for (int b = 0; b < ctx.B; ++b) {
        // A band without a wavelength (allowed in media scenes) emits nothing.
        const float lambda = static_cast<size_t>(b) < wavelengths.size() ? wavelengths[b] : 0.0f;
        const float emissivity = ctx.S[m.spectral_offset + b];
        const float sunlit = planck_radiance(lambda, t.sunlit);
        // Equal temperatures give equal radiance, so the second Planck evaluation is skipped.
        const float shaded = t.shaded == t.sunlit ? sunlit : planck_radiance(lambda, t.shaded);
        const float radiance = shared::leaf_thermal_radiance(sunlit, shaded, t.sunlit_probability, emissivity);
        tally(ctx, sc, c, b, kEmission, static_cast<double>(radiance) * sc.throughput[b]);
    }
}

}  // namespace qaro::embree
