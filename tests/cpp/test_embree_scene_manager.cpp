/*
 * Drives the Embree scene manager from host-side records to real ray hits. Meshes and instances
 * are added first, build() turns them into a traceable scene, and trace_ray or the periodic sun
 * walk then reads it back. Other cases need no build: they check how sky, emission and spectral
 * setters override one another through shared offsets and band counts. A moved instance is
 * followed by refit_ias before the next ray, and refused calls must leave the scene as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/walks/tile_walk.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"

using namespace qaro;
using qaro::embree::EmbreeSceneManager;

namespace {

// A horizontal unit square at height z, two triangles, winding normal +z.
int add_square(EmbreeSceneManager& s, float z = 0.0f, int material = 0) {
    // The empty second list leaves the mesh without vertex normals. The triangles split the square
    // along its diagonal: primitive 0 covers x > y and primitive 1 covers x < y.
    return s.add_mesh({{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}}, {}, {{0, 1, 2}, {0, 2, 3}}, material);
}

}  // namespace

TEST(EmbreeSceneManager, Defaults) {
    EmbreeSceneManager s;
    EXPECT_EQ(s.n_bands, 1);
    EXPECT_EQ(s.sky_offset, -1);
    EXPECT_EQ(s.directional_sky_offset, -1);
    EXPECT_EQ(s.hw_sky_offset, -1);
    EXPECT_EQ(s.sun_direction.z, 1.0f);
    EXPECT_FALSE(s.is_built());
    EXPECT_EQ(s.geometry_build_revision(), 0u);
    EXPECT_EQ(s.emission_mode, 0);
    EXPECT_TRUE(s.is_populate_primitive_soa());
    EXPECT_NE(s.device, nullptr);
    EXPECT_EQ(s.scene, nullptr);
}

TEST(EmbreeSceneManager, SkySetLastIsUsed) {
    EmbreeSceneManager s;
    s.set_hw_sky(5, {0, 1, 0});
    // An offset of -1 marks a sky that is not in use. The uniform sky displaces the hw sky here,
    // while the directional sky set further down joins the uniform one instead of replacing it.
    s.set_sky(3);
    EXPECT_EQ(s.sky_offset, 3);
    EXPECT_EQ(s.hw_sky_offset, -1);
    EXPECT_EQ(s.directional_sky_offset, -1);
    s.set_directional_sky(7);
    EXPECT_EQ(s.sky_offset, 3);
    EXPECT_EQ(s.directional_sky_offset, 7);
    // Works the other way round as well: the hw sky clears both the uniform and the directional
    // offset.
    s.set_hw_sky(9, {0, 0, 1});
    EXPECT_EQ(s.sky_offset, -1);
    EXPECT_EQ(s.directional_sky_offset, -1);
    EXPECT_EQ(s.hw_sky_offset, 9);
}

TEST(EmbreeSceneManager, EmissionModes) {
    EmbreeSceneManager s;
    s.set_sif_only_mode(true);
    // Both flags are now on and SIF-only wins with mode 2. The thermal flag is remembered
    // underneath, so switching SIF-only off gives mode 1 rather than 0.
    s.set_thermal_mode(true, {1.0f});
    EXPECT_EQ(s.emission_mode, 2);
    s.set_sif_only_mode(false);
    EXPECT_EQ(s.emission_mode, 1);
    // The wavelengths are stored even when the call turns thermal mode off.
    s.set_thermal_mode(false, {2.0f, 3.0f});
    EXPECT_EQ(s.emission_mode, 0);
    EXPECT_EQ(s.band_wavelengths().size(), 2u);
}

TEST(EmbreeSceneManager, ClearForReuseResetsOpticsOnly) {
    EmbreeSceneManager s;
    add_square(s);
    s.add_instance(0, 0, 0, 0, 1);
    s.add_material(MaterialType::leaf, 4);
    s.set_emitter(EmitterType(3), {0, 0, 1}, 2);
    s.set_repetitive(2, 1, 1);
    s.build();
    // The band count drops to 0 here, not to the 1 a new manager starts with. Geometry and
    // repetitions survive, so the ray below hits without a second build().
    s.clear_for_reuse();
    EXPECT_EQ(s.n_bands, 0);
    EXPECT_TRUE(s.materials.empty());
    EXPECT_EQ(s.emitter.spectral_offset, 0);
    EXPECT_EQ(s.emitter.direction.z, 0.0f);
    EXPECT_EQ(s.repetitions, 2);
    EXPECT_TRUE(s.is_built());
    EXPECT_TRUE(s.trace_ray({0.5f, 0.5f, 1}, {0, 0, -1}, 1e-4f, 1e30f).hit);
}

TEST(EmbreeSceneManager, MaterialRecord) {
    EmbreeSceneManager s;
    EXPECT_EQ(s.add_material(MaterialType(5), 12), 0);
    EXPECT_EQ(s.materials[0].spectral_offset, 12);
    EXPECT_EQ(static_cast<int>(s.materials[0].type), 5);
    for (float p : s.materials[0].params) EXPECT_EQ(p, 0.0f);
}

TEST(EmbreeSceneManager, InstanceInfoAndBuildOfEmptyScene) {
    EmbreeSceneManager s;
    s.build();
    EXPECT_NE(s.scene, nullptr);
    EXPECT_TRUE(s.instance_info.empty());
    std::vector<float3> v;
    std::vector<int3> t;
    // A strip of 100 separate triangles along x. The index order 3i, 3i + 2, 3i + 1 makes them
    // wind counter-clockwise seen from above, so their normals point to +z.
    for (int i = 0; i < 100; ++i) {
        v.push_back({float(i), 0, 0});
        v.push_back({float(i), 1, 0});
        v.push_back({float(i) + 1, 0, 0});
        t.push_back({3 * i, 3 * i + 2, 3 * i + 1});
    }
    s.add_mesh(v, {}, t, 2);
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(0, 0, 5, 0, 1);
    s.build();
    ASSERT_EQ(s.instance_info.size(), 2u);
    EXPECT_EQ(s.instance_info[0].first_primitive, 0);
    EXPECT_EQ(s.instance_info[1].first_primitive, 100);
    EXPECT_EQ(s.instance_info[1].material_id, 2);
    EXPECT_EQ(s.instances[1].geometry_id, 1u);
    // The second instance is shifted by 5 in y, so the ray meets local point (10.2, 0.2) in
    // triangle 10. The global id adds the instance's first primitive: 100 + 10 = 110.
    const auto h = s.trace_ray({10.2f, 5.2f, 1}, {0, 0, -1}, 1e-4f, 1e30f);
    EXPECT_EQ(h.global_primitive_id, 110);
}

TEST(EmbreeSceneManager, UpdateSpectralParamsStaysInsideTable) {
    EmbreeSceneManager s;
    s.upload_spectral_params({0, 0, 0, 0});
    // Writes entries 2 and 3, the last two of the four; an update ending exactly at the table's
    // end is allowed.
    s.update_spectral_params(2, {5, 6});
    EXPECT_EQ(s.spectral_params[3], 6.0f);
    // An empty update passes even with an offset beyond the table, because nothing is written.
    s.update_spectral_params(9, {});
    // Offset 3 is valid by itself, but 3 + 2 = 5 exceeds the 4 entries, so the end of the range
    // counts as well as its start.
    EXPECT_THROW(s.update_spectral_params(3, {1, 2}), std::out_of_range);
    EXPECT_THROW(s.update_spectral_params(-1, {1}), std::out_of_range);
}

TEST(EmbreeSceneManager, ShadingNormalsUnderNonUniformScale) {
    EmbreeSceneManager s;
    // A sloped triangle with vertex normals; the instance stretches x by 4.
    s.add_mesh({{0, 0, 0}, {1, 0, 1}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, {{0, 1, 2}}, 0);
    // Transforms are three rows of four, with the translation in entries 3, 7 and 11. The ray at x
    // = 0.5 therefore meets local x = 0.5 / 4 = 0.125.
    const float xf[12] = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    s.add_instance(0, xf);
    s.build();
    const auto h = s.trace_ray({0.5f, 0.2f, 5}, {0, 0, -1}, 1e-4f, 1e30f);
    ASSERT_TRUE(h.hit);
    // Object normal (-1, 0, 1)/sqrt2 under the inverse transpose diag(1/4, 1, 1):
    // the stretched slope's normal, the same as the transformed corners give.
    EXPECT_NEAR(h.geometric_normal.x, -1.0f / std::sqrt(17.0f), 1e-6f);
    EXPECT_NEAR(h.geometric_normal.z, 4.0f / std::sqrt(17.0f), 1e-6f);
    // The shading normal (0, 0, 1) has no x part, so the stretch leaves it unchanged while the
    // geometric normal tilts.
    EXPECT_NEAR(h.normal.z, 1.0f, 1e-6f);
    const auto prims = s.primitive_geometry();
    EXPECT_NEAR(prims[0].normal.x, -1.0f / std::sqrt(17.0f), 1e-6f);  // from the transformed corners
    // Moved to a mirror in x stretched by 2: hits read the new transform's normals,
    // the slope now rising toward -x.
    const float mirrored[12] = {-2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    s.update_instance_transform(0, mirrored);
    // The refit stands between the transform change and the next ray; no full build() is needed.
    s.refit_ias();
    const auto m = s.trace_ray({-0.5f, 0.2f, 5}, {0, 0, -1}, 1e-4f, 1e30f);
    ASSERT_TRUE(m.hit);
    // The inverse transpose turns (-1, 0, 1) into (1/2, 0, 1), or (1, 0, 2)/sqrt5. A mirror
    // reverses the winding, so the cross product of the moved corners would give the opposite
    // sign, (-1, 0, -2)/sqrt5.
    EXPECT_NEAR(m.geometric_normal.x, 1.0f / std::sqrt(5.0f), 1e-6f);
    EXPECT_NEAR(m.geometric_normal.z, 2.0f / std::sqrt(5.0f), 1e-6f);
}

// Hits read the instance's shading normals where the mesh keeps them, also
// after more meshes were added to the built scene (the mesh table grows).
TEST(EmbreeSceneManager, ShadingNormalsSurviveMeshesAddedAfterTheBuild) {
    EmbreeSceneManager s;
    s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {{0, 1, 2}}, 0);
    s.add_instance(0, 2, 3, 0, 1);
    s.build();
    const auto before = s.trace_ray({2.25f, 3.5f, 5}, {0, 0, -1}, 1e-4f, 1e30f);
    ASSERT_TRUE(before.hit);
    // Barycentrics (u, v) = (0.25, 0.5): normal (0.25, 0.5, 1) normalised.
    const float len = std::sqrt(0.25f * 0.25f + 0.5f * 0.5f + 1.0f);
    EXPECT_NEAR(before.normal.x, 0.25f / len, 1e-6f);
    EXPECT_NEAR(before.normal.y, 0.5f / len, 1e-6f);
    EXPECT_FLOAT_EQ(before.geometric_normal.z, 1.0f);
    for (int k = 0; k < 64; ++k) add_square(s, static_cast<float>(k));
    const auto after = s.trace_ray({2.25f, 3.5f, 5}, {0, 0, -1}, 1e-4f, 1e30f);
    ASSERT_TRUE(after.hit);
    // Exact equality is meant: no build() runs between the two rays, so the same built instance
    // must give the same bits.
    EXPECT_EQ(after.normal.x, before.normal.x);
    EXPECT_EQ(after.normal.y, before.normal.y);
    EXPECT_EQ(after.normal.z, before.normal.z);
}

TEST(PeriodicScene, TileExit) {
    auto [t, axis] = embree::periodic_tile_exit({5, 5, 0}, {1, 0, 0}, 10, 20);
    EXPECT_FLOAT_EQ(t, 5.0f);
    EXPECT_EQ(axis, 0);
    const float r = 1.0f / std::sqrt(2.0f);
    std::tie(t, axis) = embree::periodic_tile_exit({5, 5, 0}, {r, r, 0}, 10, 10);
    EXPECT_EQ(axis, 0);  // x wins ties
    std::tie(t, axis) = embree::periodic_tile_exit({5, 5, 0}, {0, 0, 1}, 10, 10);
    EXPECT_EQ(axis, -1);
    EXPECT_EQ(t, 1e16f);
    EXPECT_EQ(embree::periodic_tile_exit({5, 5, 0}, {1, 0, 0}, 0, 10).second, -1);
}

TEST(PeriodicScene, SunOccludedThroughCopies) {
    EmbreeSceneManager s;
    // A roof square over x in [0, 1], y in [0, 1] at height 2; the tile is 2 x 1.
    add_square(s, 2.0f);
    s.add_instance(0, 0, 0, 0, 1);
    s.build();
    const float r = 1.0f / std::sqrt(2.0f);
    const float3 toward_plus_x{r, 0, r};
    const float3 ground{0.2f, 0.5f, 0.0f};  // passes x = 2 at height 1.8, then meets the roof's copy
    // The ray climbs at 45 degrees and reaches height 2 at x = 2.2. That misses the roof over [0,
    // 1] but lies inside its copy over [2, 3], so only the periodic scene occludes it.
    EXPECT_FALSE(walks::sun_occluded_periodic(embree::EmbreeTracer(s), ray_from_point(ground, toward_plus_x)));
    s.set_repetitive(1, 2, 1);
    EXPECT_TRUE(walks::sun_occluded_periodic(embree::EmbreeTracer(s), ray_from_point(ground, toward_plus_x)));
    // A vertical sun never crosses a wall.
    EXPECT_FALSE(walks::sun_occluded_periodic(embree::EmbreeTracer(s), ray_from_point({1.5f, 0.5f, 0}, {0, 0, 1})));
    EXPECT_TRUE(walks::sun_occluded_periodic(embree::EmbreeTracer(s), ray_from_point({0.5f, 0.5f, 0}, {0, 0, 1})));
}

TEST(EmbreeSceneManager, InstanceChecksInOrder) {
    EmbreeSceneManager s;
    add_square(s);
    add_square(s, 1.0f);
    const float xf[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    try {
        s.add_instance(-1, xf);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "instance mesh id -1 is outside [0, 2)");
    }
    // The mesh id is checked before the pointer.
    EXPECT_THROW(s.add_instance(2, nullptr), std::out_of_range);
    try {
        s.add_instance(0, nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "instance transform must not be null");
    }
    try {
        s.add_instances_xform(1, nullptr, 2);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "instance transforms must not be null");
    }
    // An empty batch returns the instance count whatever the mesh id and pointer.
    EXPECT_EQ(s.add_instances_xform(-7, nullptr, 0), 0);
    // Index 0 shows that the refused calls above left no instance behind.
    EXPECT_EQ(s.add_instance(1, xf), 0);
    EXPECT_EQ(s.add_instances_xform(99, nullptr, 0), 1);
    // Before a build an update changes only the host transform.
    const float moved[12] = {1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0};
    s.update_instance_transform(0, moved);
    EXPECT_EQ(s.instances[0].transform[3], 3.0f);
    // The geometry id is assigned by the build, so until then the instance holds the marker value.
    EXPECT_EQ(s.instances[0].geometry_id, embree::kNoGeometryId);
    EXPECT_EQ(s.geometry_build_revision(), 0u);
}

TEST(EmbreeSceneManager, ClearingSifSpectraForgetsTheBandCount) {
    EmbreeSceneManager s;
    add_square(s);
    s.add_instance(0, 0, 0, 0, 1);
    // Two primitives times two bands need four values; the single instance below needs two. Both
    // tables share one stored band count, which is why clearing the instance table also makes the
    // primitive table unusable.
    s.set_primitive_sif_spectra({1, 2, 3, 4}, 2);
    s.set_instance_sif_spectra({5, 6}, 2);
    EXPECT_TRUE(s.primitive_sif_spectra_usable(2));
    s.clear_instance_sif_spectra();
    EXPECT_EQ(s.n_sif_bands, 0);
    EXPECT_EQ(s.primitive_sif_spectra.size(), 4u);  // kept, but unused until a band count is stored again
    EXPECT_FALSE(s.primitive_sif_spectra_usable(2));
    // A refused call changes nothing.
    EXPECT_THROW(s.set_primitive_sif_spectra({1, 2, 3}, 2), std::invalid_argument);
    EXPECT_EQ(s.n_sif_bands, 0);
    s.set_instance_sif_spectra({5, 6, 7}, 3);
    EXPECT_EQ(s.n_sif_bands, 3);
}
