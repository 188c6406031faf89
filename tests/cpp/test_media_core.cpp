#include <gtest/gtest.h>

#include <cmath>

#include "core/leaf_normal.hpp"
#include "core/media_emission.hpp"
#include "core/media_hotspot.hpp"
#include "core/media_list.hpp"
#include "core/next_event_view.hpp"
#include "core/sensor.hpp"
#include "core/shared/leaf_emission_formulas.h"

using namespace qaro;

namespace {

OpticalTurbidMediumData medium(float lad, int type, float leaf_length = 0.0f) {
    return validate_optical_turbid_media({lad}, {type}, {1}, {leaf_length}, {}, 0).media[0];
}

}  // namespace

TEST(MediaList, CrossingKeepsOrderAndCapacity) {
    MediaList list;
    for (int i = 0; i < kMediaListCapacity; ++i) EXPECT_TRUE(media_list_cross(list, i % 3, 10 + i, false));
    EXPECT_EQ(list.count, 8);
    EXPECT_FALSE(media_list_cross(list, 5, 99, false));  // a ninth volume does not fit
    EXPECT_TRUE(media_list_cross(list, 0, 10, false));   // entering a listed volume again changes nothing
    EXPECT_TRUE(media_list_cross(list, 4, 50, true));    // nor does leaving an unlisted one
    EXPECT_EQ(list.count, 8);
    list.path_lengths[3] = 7.0f;
    EXPECT_TRUE(media_list_cross(list, 1, 11, true));  // leaving entry 1 moves the rest down
    EXPECT_EQ(list.count, 7);
    EXPECT_EQ(list.instance_ids[1], 12);
    EXPECT_EQ(list.path_lengths[2], 7.0f);
    EXPECT_EQ(media_list_find(list, 1, 11), -1);
    EXPECT_EQ(media_list_find(list, 0, 13), 2);
    EXPECT_TRUE(media_list_cross(list, 1, 11, true));  // leaving twice is leaving once
    EXPECT_EQ(list.count, 7);
}

TEST(MediaList, ExtinctionSumAndProportionalSelection) {
    const OpticalTurbidMediumData media[2] = {medium(1.0f, 0), medium(3.0f, 0)};
    MediaList list;
    media_list_append(list, 0, 0);
    media_list_append(list, 1, 0);
    media_list_append(list, 7, 0);  // an id beyond the table adds nothing
    const float3 d = normalize(float3{0.4f, 0.0f, 0.3f});
    const float sigma = media_list_sigma(list, media, 2, d.z);
    EXPECT_FLOAT_EQ(sigma, 0.5f * 1.0f + 0.5f * 3.0f);
    EXPECT_EQ(media_list_select(list, media, 2, d, 0.0f), 0);
    EXPECT_EQ(media_list_select(list, media, 2, d, 0.24f), 0);
    EXPECT_EQ(media_list_select(list, media, 2, d, 0.26f), 1);
    EXPECT_EQ(media_list_select(list, media, 2, d, 1.0f), 1);
    const TurbidFreePathSample fp = media_list_free_path(list, media, 2, d, 0.5f);
    EXPECT_FLOAT_EQ(fp.distance, std::log(2.0f) / sigma);
    MediaList empty;
    EXPECT_EQ(media_list_select(empty, media, 2, d, 0.5f), -1);
}

TEST(Hotspot, LimitsOfTheCorrection) {
    const OpticalTurbidMediumData media[2] = {medium(1.0f, 0, 0.1f), medium(1.0f, 0, 0.0f)};
    const float3 s{0.0f, 0.0f, 1.0f};
    MediaList view;
    ShadowDepthResult shadow;
    shadow.optical_depth = 0.8f;
    // No camera volume: plain extinction.
    EXPECT_FLOAT_EQ(hotspot_transmittance(media, 2, shadow, view, s, s), std::exp(-0.8f));
    // Sun behind the sensor, camera path at least as long as the shadow path:
    // the whole shadow depth in that volume is shared, so it is free.
    media_list_append(view, 0, 4);
    view.path_lengths[0] = 2.0f;
    shadow.tracked_lengths[0] = 1.6f;
    shadow.tracked_depths[0] = 0.8f;
    EXPECT_FLOAT_EQ(hotspot_transmittance(media, 2, shadow, view, s, s), 1.0f);
    // Part of the shadow depth lies in a volume the camera never entered.
    shadow.optical_depth = 1.3f;
    EXPECT_NEAR(hotspot_transmittance(media, 2, shadow, view, s, s), std::exp(-0.5f), 1e-6f);
    // A medium without a leaf size gets no correction; far-apart directions tend to none.
    ShadowDepthResult plain = shadow;
    MediaList view1 = view;
    view1.medium_ids[0] = 1;
    EXPECT_NEAR(hotspot_transmittance(media, 2, plain, view1, s, s), std::exp(-1.3f), 1e-6f);
    const float3 v = normalize(float3{1.0f, 0.0f, 0.05f});
    const float far = hotspot_transmittance(media, 2, shadow, view, s, v);
    EXPECT_GT(far, std::exp(-1.3f));
    EXPECT_LT(far, std::exp(-1.3f) * 1.1f);
    for (float angle : {0.0f, 0.01f, 0.1f, 0.5f, 1.5f}) {
        const float3 vv{std::sin(angle), 0.0f, std::cos(angle)};
        EXPECT_LE(hotspot_transmittance(media, 2, shadow, view, s, vv), 1.0f);
    }
}

TEST(NextEventView, LeafSidesAndViewTransmittance) {
    // A leaf with front/back reflectance 0.4/0.2 and transmittance 0.3 in band 1 of two.
    const float S[6] = {0.0f, 0.4f, 0.0f, 0.2f, 0.0f, 0.3f};
    MaterialData leaf;
    leaf.type = MaterialType::leaf;
    leaf.spectral_offset = 0;
    const float3 wo{0.0f, 0.6f, 0.8f};
    const float3 up{0.0f, -0.8f, 0.6f}, down{0.0f, 0.8f, -0.6f};
    const double weight = 2.0, energy = 0.5, pi = 3.14159265358979;
    EXPECT_NEAR(next_event_view_energy(leaf, 1, wo, up, S, 2, false, weight, energy, 0.5f), 0.4 / pi * 0.6 * 0.5,
                1e-6);  // reflected off the front
    EXPECT_NEAR(next_event_view_energy(leaf, 1, wo, up, S, 2, true, weight, energy, 1.0f), 0.2 / pi * 0.6, 1e-6);
    EXPECT_NEAR(next_event_view_energy(leaf, 1, wo, down, S, 2, true, weight, energy, 1.0f), 0.3 / pi * 0.6,
                1e-6);  // transmitted, either side
    EXPECT_EQ(next_event_view_energy(leaf, 0, wo, up, S, 2, false, weight, energy, 1.0f), 0.0);
    EXPECT_FALSE(next_event_view_usable(float3{1.0f, 0.0f, 5e-7f}));
    EXPECT_TRUE(next_event_view_usable(down));

    const OpticalTurbidMediumData media[1] = {medium(1.0f, 0, 0.1f)};
    const float3 sun{0.0f, 0.0f, 1.0f};
    ShadowDepthResult ray;
    ray.optical_depth = 0.8f;
    ray.tracked_lengths[0] = 1.6f;
    ray.tracked_depths[0] = 0.8f;
    MediaList sun_path;
    media_list_append(sun_path, 0, 3);
    sun_path.path_lengths[0] = 1.6f;
    // Without the sun's path, or away from the first event, plain extinction;
    // looking back along the sun's path the view ray crosses the same gaps.
    EXPECT_FLOAT_EQ(next_event_view_transmittance(media, 1, ray, nullptr, sun, sun), std::exp(-0.8f));
    EXPECT_FLOAT_EQ(next_event_view_transmittance(media, 1, ray, &sun_path, sun, sun), 1.0f);
    ray.blocked = true;
    EXPECT_EQ(next_event_view_transmittance(media, 1, ray, &sun_path, sun, sun), 0.0f);
}

TEST(LeafNormal, InclinationDistributions) {
    // Mean leaf inclination of the de Wit densities: pi/4 -/+ 1/pi for the
    // planophile and erectophile, 1 for the spherical, pi/4 for the uniform.
    struct Case {
        int type;
        double mean;
    } cases[] = {{0, 1.0}, {1, M_PI / 4 - 1 / M_PI}, {2, M_PI / 4 + 1 / M_PI}, {5, M_PI / 4}};
    for (const Case& c : cases) {
        RNG rng(11, 3);
        double sum = 0.0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) sum += sample_leaf_inclination(c.type, rng);
        EXPECT_NEAR(sum / n, c.mean, 0.005) << c.type;
    }
}

TEST(LeafNormal, ProjectionWeightingAndSide) {
    // Leaves met by a ray are weighted by their projected area |n . d|: for a
    // spherical distribution the mean of |n . d| is E[x^2] / E[x] = 2/3.
    const float3 d = normalize(float3{0.3f, -0.2f, -0.9f});
    RNG rng(5, 9);
    double sum = 0.0;
    int back = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const LeafNormalSample s = sample_leaf_normal(0, d, rng);
        EXPECT_GE(s.drawn.z, 0.0f);
        EXPECT_GE(dot(s.facing, -d), 0.0f);
        sum += std::fabs(dot(s.drawn, d));
        back += s.back_side;
    }
    EXPECT_NEAR(sum / n, 2.0 / 3.0, 0.005);
    EXPECT_GT(back, 0);
    // Spherical leaves draw three numbers per attempt.
    RNG a(1, 1), b(1, 1);
    const float3 down{0.0f, 0.0f, -1.0f};
    sample_leaf_normal(0, down, a);
    int draws = 0;
    while (b.state != a.state && draws < 64 * 3 + 1) {
        b.next_u32();
        ++draws;
    }
    EXPECT_EQ(draws % 3, 0);
}

TEST(SifSourceField, CellAndOrientationBins) {
    const float lo[3] = {0.0f, 0.0f, 0.0f}, hi[3] = {4.0f, 2.0f, 1.0f};
    const int32_t dims[3] = {4, 2, 2};
    EXPECT_EQ(sif_source_cell(lo, hi, dims, {3.5f, 1.5f, 0.75f}), (1 * 2 + 1) * 4 + 3);
    EXPECT_EQ(sif_source_cell(lo, hi, dims, {-1.0f, 9.0f, 0.0f}), (0 * 2 + 1) * 4 + 0);  // clamped
    EXPECT_EQ(sif_orientation_bin({0.0f, 0.0f, 1.0f}, 4, 8), 0);
    EXPECT_EQ(sif_orientation_bin({0.3f, -0.3f, -0.9f}, 4, 8), 1 * 8 + 3);  // lower hemisphere is turned up
    EXPECT_EQ(sif_orientation_bin({1.0f, -0.0001f, 0.0f}, 4, 8), 3 * 8 + 7);  // azimuth just below 2 pi
    EXPECT_EQ(sif_orientation_bin({0.0f, 1.0f, 0.0f}, 4, 8), 3 * 8 + 2);
}

TEST(LeafThermal, MixtureOfSunlitAndShadedLeaves) {
    const float lambda = 10000.0f;
    const float hot = planck_radiance(lambda, 300.0f), cool = planck_radiance(lambda, 290.0f);
    EXPECT_NEAR(shared::leaf_thermal_radiance(hot, cool, 1.0f, 0.9f), 0.9 * hot, 1e-6 * hot);
    EXPECT_NEAR(shared::leaf_thermal_radiance(hot, cool, 0.25f, 1.0f), 0.25 * hot + 0.75 * cool, 1e-6 * hot);
}

TEST(LeafThermal, InstanceStateAndMaterialFallback) {
    const shared::LeafThermalState instance = shared::instance_leaf_thermal(305.0f, 295.0f, 1.7f, 0.96f);
    EXPECT_EQ(instance.sunlit_probability, 1.0f);  // clamped to a probability
    EXPECT_FALSE(instance.material_emissivity);
    EXPECT_TRUE(shared::leaf_temperatures_differ(instance));
    // The material: sunlit and shaded both set give half of each, else one temperature.
    const shared::LeafThermalState split = shared::material_leaf_thermal(290.0f, 300.0f, 280.0f);
    EXPECT_EQ(split.sunlit, 300.0f);
    EXPECT_EQ(split.shaded, 280.0f);
    EXPECT_EQ(split.sunlit_probability, 0.5f);
    EXPECT_TRUE(split.material_emissivity);
    const shared::LeafThermalState single = shared::material_leaf_thermal(290.0f, 300.0f, 0.0f);
    EXPECT_EQ(single.sunlit, 290.0f);
    EXPECT_EQ(single.shaded, 290.0f);
    EXPECT_FALSE(shared::leaf_temperatures_differ(single));
    EXPECT_FALSE(shared::leaf_population_emits(shared::material_leaf_thermal(0.0f, 0.0f, 0.0f)));
}
