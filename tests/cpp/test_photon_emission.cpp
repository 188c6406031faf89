#include <gtest/gtest.h>

#include <cmath>

#include "core/photon_source.hpp"
#include "embree/photon_emission.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;

namespace {

// A periodic 4 x 2 tile with the sun irradiance 2.0 at spectral offset 4 and a
// uniform sky of radiance 0.5 at offset 5 (when `sky`).
void periodic_scene(EmbreeSceneManager& s, float3 sun, bool sky) {
    test::add_media_materials(s, {});
    s.spectral_params = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.5f};
    s.set_emitter(EmitterType::sun, sun, 4);
    if (sky) s.set_sky(5);
    s.set_repetitive(2, 4.0f, 2.0f);
    s.set_measurement_plane(1.5f);
    s.add_instance(test::add_square_mesh(s, {0, 0, 0}, {4, 2, 0}, 0), 0, 0, 0, 1);
    s.build();
}

}  // namespace

TEST(EmitPhoton, PeriodicSunPhotonStartsAboveItsTarget) {
    EmbreeSceneManager s;
    periodic_scene(s, {0.0f, 0.0f, 1.0f}, false);
    Photon photon;
    RNG rng;
    ASSERT_TRUE(emit_photon(s, 42, 1, rng, photon, 4.0f, 2.0f, 0.25, 0.5f));
    RNG expect = photon_rng(42);
    const float u1 = expect.next_float(), u2 = expect.next_float();
    EXPECT_EQ(photon.origin.x, u1 * 4.0f);
    EXPECT_EQ(photon.origin.y, u2 * 2.0f);
    EXPECT_FLOAT_EQ(photon.origin.z, 1.54f);  // a hundredth of the tile's larger side above the plane
    EXPECT_EQ(photon.direction.z, -1.0f);
    EXPECT_TRUE(photon.from_sun);
    EXPECT_TRUE(photon.periodic);
    EXPECT_EQ(photon.repetitions, 2);
    ASSERT_EQ(photon.weights.size(), 1u);
    EXPECT_DOUBLE_EQ(photon.weights[0], 2.0);
    EXPECT_DOUBLE_EQ(photon.energy, 0.25 / 0.5);  // no sky: every photon is a sun photon
    EXPECT_EQ(rng.state, expect.state);
}

TEST(EmitPhoton, DroppedPhotons) {
    EmbreeSceneManager grazing;
    periodic_scene(grazing, normalize(float3{1.0f, 0.0f, 0.005f}), true);
    Photon photon;
    RNG rng;
    EXPECT_FALSE(emit_photon(grazing, 0, 1, rng, photon, 4.0f, 2.0f, 1.0, 0.5f));
    EXPECT_TRUE(photon.weights.empty());  // nothing written

    EmbreeSceneManager below;
    periodic_scene(below, {0.0f, 0.0f, -1.0f}, true);
    int sun = 0, sky = 0;
    for (int64_t p = 0; p < 2000; ++p) {
        Photon ph;
        if (emit_photon(below, p, 1, rng, ph, 4.0f, 2.0f, 1.0, 0.3f)) {
            ++sky;
            EXPECT_FALSE(ph.from_sun);
            EXPECT_NEAR(ph.weights[0], 0.5 * M_PI, 1e-6);  // uniform sky: pi L
            EXPECT_DOUBLE_EQ(ph.energy, 1.0 / (1.0 - 0.3f));
            EXPECT_LT(ph.direction.z, 0.0f);
        } else {
            ++sun;
        }
    }
    EXPECT_NEAR(sun / 2000.0, 0.3, 0.04);  // sun photons under a sun below the horizon are dropped

    EmbreeSceneManager plain;
    periodic_scene(plain, {0.0f, 0.0f, 1.0f}, false);
    EXPECT_FALSE(emit_photon(plain, 1, 1, rng, photon, 4.0f, 2.0f, 1.0, 0.0f));  // sun of probability 0
    EXPECT_FALSE(emit_photon(plain, 1, 0, rng, photon, 4.0f, 2.0f, 1.0, 1.0f));  // no bands
}

TEST(EmitPhoton, SamePhotonWhateverTheOrder) {
    EmbreeSceneManager s;
    periodic_scene(s, normalize(float3{0.2f, 0.1f, 1.0f}), true);
    Photon a, b;
    RNG ra, rb;
    ASSERT_EQ(emit_photon(s, 777, 1, ra, a, 4.0f, 2.0f, 1.0, 0.5f), emit_photon(s, 777, 1, rb, b, 4.0f, 2.0f, 1.0, 0.5f));
    EXPECT_EQ(a.origin.x, b.origin.x);
    EXPECT_EQ(a.direction.y, b.direction.y);
    EXPECT_EQ(ra.state, rb.state);
}
