#pragma once
// Thermal emission of a surface hit on a camera path. A material with sunlit
// and shaded temperatures emits, at a point sunlit with probability p, the
// mixture p B(T_sunlit) + (1 - p) B(T_shaded) times its emissivity: p is 1 or 0
// from the occlusion test in surface-only scenes, and the sun's transmittance
// through the vegetation volumes in media scenes (a volume's boundary is no
// obstacle; an opaque surface still is).
#include "core/media_list.hpp"
#include "embree/backward_path_steps.hpp"

namespace qaro::embree {

// Whether the hit's emission depends on its sun exposure (thermal mode, no
// per-primitive temperature, the material's sunlit and shaded temperatures set).
bool surface_emission_needs_sun(const SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit);

// Sunlit probability of the hit in a surface-only scene: 1 unless an opaque
// surface (periodic copies included) blocks the sun; 0 when not needed.
float surface_sunlit_by_occlusion(SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit);

// Sunlit probability of the hit in a media scene: the sun's (hotspot-corrected,
// with `view` at the first event) transmittance through the volumes of `path`
// and those the shadow ray enters; 0 when an opaque surface blocks it or when
// not needed.
float surface_sunlit_through_media(const SurfacePathContext& ctx, const MaterialData& m, const HitRecord& hit,
                                   const MediaList& path, const MediaList* view, const float3& toward_sensor);

// Tallies the hit's thermal emission with order c.
void add_surface_thermal(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MaterialData& m,
                         const HitRecord& hit, int c, float sunlit_probability);

}  // namespace qaro::embree
