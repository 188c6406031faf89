// Straight rays in scenes without medium boundaries: a ray leaving a surface
// starts its query at the end of its window (nothing before it can count), and
// must meet exactly what the filtered query from its backed-off origin meets.
// The reference is the same scene with a medium registered for a material no
// instance uses: there every query goes through the filter from its origin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/sampling.hpp"
#include "core/straight_rays.hpp"
#include "embree/embree_tracer.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;
using qaro::test::add_square_mesh;

namespace {

constexpr float kSize = 1000.0f;  // a large scene: a window of some millimetres

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A ground, plates at z = 5 with a second plate `gap` above each (one gap per
// plate pair, in window units), and a cluster of small tilted leaves.
void litter_scene(EmbreeSceneManager& s, bool with_medium, const std::vector<float>& gaps) {
    s.set_num_bands(1);
    s.upload_spectral_params({0.3f});
    s.add_material(MaterialType::diffuse, 0);
    if (with_medium) {
        s.add_material(MaterialType::leaf, 0);
        s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {-1, 0});
    }
    s.add_instance(add_square_mesh(s, {0, 0, 0}, {kSize, kSize, 0}, 0), 0, 0, 0, 1);
    const float w = shared::surface_window(kSize);
    for (size_t k = 0; k < gaps.size(); ++k) {
        const float x = 100.0f + 20.0f * static_cast<float>(k);
        s.add_instance(add_square_mesh(s, {x, 100, 5}, {x + 10, 110, 5}, 0), 0, 0, 0, 1);
        const float z = 5.0f + gaps[k] * w;
        s.add_instance(add_square_mesh(s, {x, 100, z}, {x + 10, 110, z}, 0), 0, 0, 0, 1);
    }
    RNG rng(3, 5);
    std::vector<float3> v;
    std::vector<int3> t;
    for (int i = 0; i < 600; ++i) {
        const float3 c{480.0f + 40.0f * rng.next_float(), 480.0f + 40.0f * rng.next_float(), 1.0f + 9.0f * rng.next_float()};
        const float3 a = normalize(float3{rng.next_float() - 0.5f, rng.next_float() - 0.5f, rng.next_float() - 0.5f});
        const float3 b = normalize(float3{rng.next_float() - 0.5f, rng.next_float() - 0.5f, rng.next_float() - 0.5f});
        const int n = static_cast<int>(v.size());
        v.push_back(c), v.push_back(c + 0.8f * a), v.push_back(c + 0.8f * b);
        t.push_back({n, n + 1, n + 2});
    }
    s.add_instance(s.add_mesh(v, {}, t, 0), 0, 0, 0, 1);
    s.build();
}

// Directions leaving a surface of normal n: from straight out to grazing, both sides.
std::vector<float3> leaving_directions(const float3& n, RNG& rng) {
    const float3 a = normalize(cross(n, std::fabs(n.x) < 0.9f ? float3{1, 0, 0} : float3{0, 1, 0}));
    const float3 b = cross(n, a);
    std::vector<float3> out;
    for (const float lift : {1.0f, 0.3f, 1e-2f, 1e-3f, 1e-4f, 0.0f}) {
        const float phi = 6.2831853f * rng.next_float();
        const float3 tangent = std::cos(phi) * a + std::sin(phi) * b;
        out.push_back(normalize(tangent + lift * n));
        out.push_back(normalize(tangent - lift * n));
    }
    return out;
}

void expect_same_hit(const HitRecord& fast, const HitRecord& filtered) {
    ASSERT_EQ(fast.hit, filtered.hit);
    if (!fast.hit) return;
    EXPECT_EQ(bits(fast.t), bits(filtered.t));
    EXPECT_EQ(fast.instance_id, filtered.instance_id);
    EXPECT_EQ(fast.primitive_id, filtered.primitive_id);
}

}  // namespace

TEST(SurfaceStraightRays, QueriesFromTheWindowEndMeetWhatTheFilterMeets) {
    const std::vector<float> gaps = {0.5f, 1.999f, 2.001f, 3.0f, 10.0f};
    EmbreeSceneManager plain, reference;
    litter_scene(plain, false, gaps);
    litter_scene(reference, true, gaps);
    ASSERT_FALSE(plain.has_medium_boundaries());
    ASSERT_TRUE(reference.has_medium_boundaries());
    const float w = plain.surface_window();
    ASSERT_EQ(w, shared::surface_window(kSize));
    RNG rng(11, 13);
    int rays = 0, met = 0, blocked = 0;
    for (int i = 0; i < 3000; ++i) {
        // Down onto the leaves and the ground, or up onto the lower plates from below.
        const bool plate = i % 3 == 0;
        const float3 o = plate ? float3{100.0f + 20.0f * (i % 5) + 10.0f * rng.next_float(), 100.0f + 10.0f * rng.next_float(), 4.0f}
                               : float3{480.0f + 40.0f * rng.next_float(), 480.0f + 40.0f * rng.next_float(), 20.0f};
        const HitRecord first = plain.trace_straight(ray_from_point(o, {0.0f, 0.0f, plate ? 1.0f : -1.0f}), 1e30f);
        ASSERT_TRUE(first.hit);
        for (const float3& d : leaving_directions(first.geometric_normal, rng)) {
            const StraightRay ray = ray_leaving(first, d, w);
            for (const float t_max : {1e30f, 3.0f * w, 0.5f}) {
                const HitRecord fast = plain.trace_straight(ray, t_max);
                expect_same_hit(fast, reference.trace_straight(ray, t_max));
                const bool occluded = plain.occluded_straight(ray, t_max);
                EXPECT_EQ(occluded, reference.occluded_straight(ray, t_max));
                EXPECT_EQ(occluded, fast.hit);
                ++rays, met += fast.hit, blocked += occluded;
            }
        }
    }
    EXPECT_GT(met, rays / 20);
    EXPECT_LT(met, rays - rays / 10);
}

TEST(SurfaceStraightRays, ASurfaceWithinTheWindowIsNotMetOneBeyondIs) {
    const std::vector<float> gaps = {0.5f, 3.0f};  // plates 1/2 and 3/4
    EmbreeSceneManager s;
    litter_scene(s, false, gaps);
    for (int pair = 0; pair < 2; ++pair) {
        const float x = 105.0f + 20.0f * static_cast<float>(pair);
        const HitRecord lower = s.trace_straight(ray_from_point({x, 105.0f, 4.0f}, {0.0f, 0.0f, 1.0f}), 1e30f);
        ASSERT_TRUE(lower.hit);
        ASSERT_EQ(lower.instance_id, 1 + 2 * pair);
        for (const float3 d : {float3{0.0f, 0.0f, 1.0f}, normalize(float3{0.3f, 0.2f, 1.0f})}) {
            const HitRecord next = s.trace_straight(ray_leaving(lower, d, s.surface_window()), 1e30f);
            if (pair == 0) {
                EXPECT_FALSE(next.hit);  // the upper plate lies within the window: one surface
            } else {
                ASSERT_TRUE(next.hit);
                EXPECT_EQ(next.instance_id, 2 + 2 * pair);
            }
        }
    }
}
