#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;
using namespace qaro::walks;
using qaro::test::add_box_mesh;
using qaro::test::add_media_materials;
using qaro::test::add_square_mesh;

namespace {

// Nested boxes around the origin, half-sizes 1, 2, ..., n, each its own instance
// of medium 0 (or medium k when `distinct`).
void nested_boxes(EmbreeSceneManager& s, int n, float lad = 1.0f) {
    add_media_materials(s, {{lad}, {0}, {1}});
    for (int k = 1; k <= n; ++k) {
        const float h = static_cast<float>(k);
        s.add_instance(add_box_mesh(s, {-h, -h, -h}, {h, h, h}, 1), 0, 0, 0, 1);
    }
    s.build();
}

}  // namespace

TEST(EnclosingMedia, OutsideNestedAndOrientation) {
    EmbreeSceneManager s;
    nested_boxes(s, 2);
    const float3 up{0.0f, 0.0f, 1.0f};
    EXPECT_EQ(walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({5.0f, 5.0f, 0.0f}, up)).count, 0);
    const MediaList both = walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({0.1f, 0.2f, 0.0f}, up));
    ASSERT_EQ(both.count, 2);  // in the order the probe leaves them: inner first
    EXPECT_EQ(both.instance_ids[0], 0);
    EXPECT_EQ(both.instance_ids[1], 1);
    EXPECT_EQ(both.path_lengths[0], 0.0f);
    const MediaList outer = walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({1.5f, 0.0f, 0.0f}, up));
    ASSERT_EQ(outer.count, 1);
    EXPECT_EQ(outer.instance_ids[0], 1);

    // With orientation -1 the medium lies on the front side of the faces: the
    // box's inside is not in it, its outside is.
    EmbreeSceneManager flipped;
    add_media_materials(flipped, {{1.0f}, {0}, {-1}});
    flipped.add_instance(add_box_mesh(flipped, {-1, -1, -1}, {1, 1, 1}, 1), 0, 0, 0, 1);
    flipped.build();
    EXPECT_EQ(walks::collect_enclosing_media(EmbreeTracer(flipped), scene_view(flipped), ray_from_point({0.0f, 0.0f, 0.0f}, up)).count, 0);
    EXPECT_EQ(walks::collect_enclosing_media(EmbreeTracer(flipped), scene_view(flipped), ray_from_point({0.0f, 0.0f, -5.0f}, up)).count, 1);
}

// Only a scene whose media fill the inside of their meshes may skip the probe
// of a point outside its bounds. An inward-wound box of orientation +1 fills
// its outside, as an outward-wound box of orientation -1 does; a mirrored
// instance keeps its mesh's sides.
TEST(EnclosingMedia, APointOutsideTheBoundsIsProbedUnlessEveryMediumFillsItsInside) {
    const float3 up{0.0f, 0.0f, 1.0f};
    struct Case {
        const char* what;
        bool inward;
        int orientation;
        float mirror;  // x scale of the instance
        bool inside;   // every medium fills the inside of its meshes
    };
    for (const Case& c : {Case{"outward, +1", false, 1, 1.0f, true}, Case{"outward, -1", false, -1, 1.0f, false},
                          Case{"inward, +1", true, 1, 1.0f, false}, Case{"inward, -1", true, -1, 1.0f, true},
                          Case{"mirrored outward, +1", false, 1, -1.0f, true}}) {
        EmbreeSceneManager s;
        add_media_materials(s, {{1.0f}, {0}, {c.orientation}});
        const float xform[12] = {c.mirror, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        s.add_instance(add_box_mesh(s, {-1, -1, -1}, {1, 1, 1}, 1, c.inward), xform);
        s.build();
        EXPECT_EQ(scene_view(s).media_inside_boundaries, c.inside) << c.what;
        const int expected_below = c.inside ? 0 : 1;
        EXPECT_EQ(walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({0, 0, -5}, up)).count,
                  expected_below) << c.what;
        EXPECT_EQ(walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({0, 0, 0}, up)).count,
                  1 - expected_below) << c.what;
    }
    EmbreeSceneManager sheet;  // a medium bounded by a sheet fills no inside
    add_media_materials(sheet, {{1.0f}, {0}, {1}});
    sheet.add_instance(add_square_mesh(sheet, {0, 0, 1}, {1, 1, 1}, 1), 0, 0, 0, 1);
    sheet.build();
    EXPECT_FALSE(scene_view(sheet).media_inside_boundaries);
}

TEST(EnclosingMedia, NinthVolumeEndsTheSearch) {
    EmbreeSceneManager s;
    nested_boxes(s, 9);
    const MediaList list = walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}));
    ASSERT_EQ(list.count, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(list.instance_ids[i], i);
}

TEST(EnclosingMedia, MergeRegistersNewVolumesUnlessTheTrackedListOverflows) {
    EmbreeSceneManager s;
    nested_boxes(s, 2);
    MediaList out, tracked;
    media_list_append(tracked, 0, 1);
    ASSERT_TRUE(walks::merge_media_list(EmbreeTracer(s), scene_view(s), ray_from_point({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}), out, &tracked));
    EXPECT_EQ(out.count, 2);
    ASSERT_EQ(tracked.count, 2);
    EXPECT_EQ(tracked.instance_ids[1], 0);
    MediaList full, kept;
    media_list_append(kept, 3, 3);
    for (int i = 0; i < kMediaListCapacity; ++i) media_list_append(full, 5, 100 + i);
    EXPECT_FALSE(walks::merge_media_list(EmbreeTracer(s), scene_view(s), ray_from_point({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}), kept, &full));
    ASSERT_EQ(kept.count, 1);
    EXPECT_EQ(kept.medium_ids[0], 3);
}

TEST(ShadowDepth, BeerLawThroughVolumesAndBlocking) {
    EmbreeSceneManager s;
    add_media_materials(s, {{2.0f, 0.0f}, {0, 0}, {1, 1}});
    s.add_instance(add_box_mesh(s, {0, 0, 0}, {1, 1, 1}, 1), 0, 0, 0, 1);  // sigma = 0.5 * 2 = 1
    s.add_instance(add_box_mesh(s, {0, 0, 3}, {1, 1, 4}, 1), 0, 0, 0, 1);  // a second crown above
    s.add_instance(add_box_mesh(s, {3, 0, 0}, {4, 1, 1}, 2), 0, 0, 0, 1);  // zero-density volume
    s.add_instance(add_square_mesh(s, {5, 0, 2}, {6, 1, 2}, 0), 0, 0, 0, 1);  // opaque roof
    s.build();
    const float3 up{0.0f, 0.0f, 1.0f};
    const float3 p{0.5f, 0.5f, 0.25f};
    MediaList start = walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point(p, up));
    MediaList view = start;
    view.path_lengths[0] = 1.0f;
    const ShadowDepthResult r = walks::trace_shadow_optical_depth(EmbreeTracer(s), scene_view(s), ray_from_point(p, up), start, &view);
    EXPECT_FALSE(r.blocked);
    EXPECT_NEAR(r.optical_depth, 0.75f + 1.0f, 1e-3f);  // rest of this crown plus the whole upper one
    EXPECT_NEAR(r.tracked_lengths[0], 0.75f, 1e-4f);
    EXPECT_NEAR(r.tracked_depths[0], 0.75f, 1e-4f);
    // An opaque surface blocks; escaping inside extinguishing media blocks;
    // escaping inside media without extinction does not.
    EXPECT_TRUE(walks::trace_shadow_optical_depth(EmbreeTracer(s), scene_view(s), ray_from_point({5.5f, 0.5f, 1.0f}, up), MediaList(), nullptr).blocked);
    MediaList unbounded;
    media_list_append(unbounded, 0, 7);
    EXPECT_TRUE(walks::trace_shadow_optical_depth(EmbreeTracer(s), scene_view(s), ray_from_point({9.0f, 9.0f, 0.0f}, up), unbounded, nullptr).blocked);
    const float3 q{3.5f, 0.5f, 0.5f};
    const ShadowDepthResult clear = walks::trace_shadow_optical_depth(EmbreeTracer(s), scene_view(s), ray_from_point(q, up), walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point(q, up)), nullptr);
    EXPECT_FALSE(clear.blocked);
    EXPECT_EQ(clear.optical_depth, 0.0f);
}

TEST(ShadowDepth, PeriodicSlabAcrossTileWalls) {
    // A slab filling the whole 2 x 2 tile up to height 1: a slanted shadow ray
    // crosses the walls (where the slab's sides coincide with them) and keeps
    // accumulating sigma * path length until it leaves through the top.
    EmbreeSceneManager s;
    add_media_materials(s, {{1.0f}, {0}, {1}});
    s.add_instance(add_box_mesh(s, {0, 0, 0}, {2, 2, 1}, 1), 0, 0, 0, 1);
    s.set_repetitive(50, 2.0f, 2.0f);
    s.build();
    const float3 d = normalize(float3{1.0f, 0.3f, 0.2f});
    const float3 p{1.0f, 1.0f, 0.1f};
    const ShadowDepthResult r = walks::trace_shadow_optical_depth(EmbreeTracer(s), scene_view(s), ray_from_point(p, d), walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point(p, d)), nullptr);
    EXPECT_FALSE(r.blocked);
    const float path = (1.0f - 0.1f) / d.z;
    EXPECT_NEAR(r.optical_depth, 0.5f * path, 2e-3f * path);
}

TEST(ForwardInteraction, KindsAndRandomDraws) {
    EmbreeSceneManager s;
    add_media_materials(s, {{4.0f}, {0}, {1}});
    s.add_instance(add_box_mesh(s, {0, 0, 1}, {1, 1, 2}, 1), 0, 0, 0, 1);
    s.add_instance(add_square_mesh(s, {-10, -10, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.build();
    const float3 down{0.0f, 0.0f, -1.0f};
    RNG rng(1, 2);
    const RNG before = rng;
    const ForwardInteraction boundary = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point({0.5f, 0.5f, 3.0f}, down), MediaList(), 0, rng);
    EXPECT_EQ(boundary.kind, ForwardEventKind::boundary);
    EXPECT_EQ(boundary.medium_id, 0);
    EXPECT_EQ(boundary.instance_id, 0);
    EXPECT_NEAR(boundary.event_distance, 1.0f, 1e-5f);
    EXPECT_EQ(rng.state, before.state);  // no draw with an empty media list
    const ForwardInteraction ground = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point({5.0f, 5.0f, 3.0f}, down), MediaList(), 0, rng);
    EXPECT_EQ(ground.kind, ForwardEventKind::surface);
    EXPECT_EQ(ground.medium_id, -1);
    EXPECT_EQ(ground.instance_id, 1);
    const ForwardInteraction away = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point({5.0f, 5.0f, 3.0f}, {0, 0, 1}), MediaList(), 0, rng);
    EXPECT_EQ(away.kind, ForwardEventKind::escape);
    EXPECT_EQ(away.event_distance, 1e16f);
    // Inside the crown (sigma = 2) the free path ends inside it most of the time:
    // P(scatter before the unit depth to the floor) = 1 - exp(-2).
    const float3 inside{0.5f, 0.5f, 2.0f - 1e-3f};
    MediaList media = walks::collect_enclosing_media(EmbreeTracer(s), scene_view(s), ray_from_point(inside, down));
    ASSERT_EQ(media.count, 1);
    int scattered = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const ForwardInteraction ev = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point(inside, down), media, 0, rng);
        if (ev.kind == ForwardEventKind::scatter) {
            ++scattered;
            EXPECT_EQ(ev.instance_id, 0);
            EXPECT_LT(ev.event_distance, 1.0f);
        } else {
            EXPECT_EQ(ev.kind, ForwardEventKind::boundary);
        }
    }
    EXPECT_NEAR(static_cast<double>(scattered) / n, 1.0 - std::exp(-2.0 * (1.0 - 1e-3)), 0.01);
}

TEST(ForwardInteraction, OpaqueHitBeyondTheTileWallIsATileExit) {
    EmbreeSceneManager s;
    add_media_materials(s, {{1.0f}, {0}, {1}});
    s.add_instance(add_square_mesh(s, {-10, -10, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.set_repetitive(3, 1.0f, 1.0f);
    s.build();
    RNG rng(3, 3);
    const float3 d = normalize(float3{1.0f, 0.0f, -0.1f});  // ground 1 below, wall 0.5 ahead
    const ForwardInteraction ev = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point({0.5f, 0.5f, 0.1f}, d), MediaList(), 0, rng);
    EXPECT_EQ(ev.kind, ForwardEventKind::tile_exit);
    EXPECT_EQ(ev.tile_exit_axis, 0);
    EXPECT_EQ(ev.instance_id, -1);
    EXPECT_NEAR(ev.event_position.x, 1.0f, 1e-5f);
    // Out of wraps the same photon reaches the ground.
    const ForwardInteraction last = walks::next_forward_interaction(EmbreeTracer(s), scene_view(s), ray_from_point({0.5f, 0.5f, 0.1f}, d), MediaList(), 3, rng);
    EXPECT_EQ(last.kind, ForwardEventKind::surface);
}

namespace {

// The ground (instance 0) under two media stacked on a shared face: box 1 of
// medium 0 on [0, 10]^2 x [0, 1] (its bottom on the ground), box 2 of medium 1
// on [0, 10]^2 x [1, 2].
void stacked_media_on_the_ground(EmbreeSceneManager& s) {
    add_media_materials(s, {{1.0f, 2.0f}, {0, 0}, {1, 1}});
    s.add_instance(add_square_mesh(s, {0, 0, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.add_instance(add_box_mesh(s, {0, 0, 0}, {10, 10, 1}, 1), 0, 0, 0, 1);
    s.add_instance(add_box_mesh(s, {0, 0, 1}, {10, 10, 2}, 2), 0, 0, 0, 1);
    s.build();
}

// The one volume a ray is in (its instance), -1 for none, -2 for more.
int32_t volume(const MediaList& media) {
    return media.count == 0 ? -1 : media.count == 1 ? media.instance_ids[0] : -2;
}

struct StraightWalk {
    std::vector<int32_t> met;       // instances in the order met
    std::vector<int32_t> segments;  // the volume of each stretch between surfaces, in order
    MediaList media;                // volumes the ray is in where it stops
    HitRecord last;                 // the opaque surface it stopped at (hit false: none)
};

// Walks a ray across medium boundaries until an opaque surface or the end;
// surfaces at one place (within 1e-4) count as one.
StraightWalk walk_straight(const EmbreeSceneManager& s, StraightRay ray, MediaList media) {
    StraightWalk w;
    float3 at = ray.start;
    for (int step = 0; step < 16; ++step) {
        const HitRecord hit = s.trace_straight(ray, kUnlimitedDistance);
        if (!hit.hit) break;
        const float3 gap = hit.position - at;
        if (std::sqrt(dot(gap, gap)) > 1e-4f) w.segments.push_back(volume(media));
        at = hit.position;
        w.met.push_back(hit.instance_id);
        const int32_t m = walks::material_medium(scene_view(s), hit.material_id);
        if (m < 0) {
            w.last = hit;
            break;
        }
        EXPECT_TRUE(walks::cross_boundary(scene_view(s), media, m, hit));
        meet(ray, hit);
    }
    if (!w.last.hit) w.segments.push_back(volume(media));
    w.media = media;
    return w;
}

}  // namespace

TEST(StraightRays, CoincidentFacesAreEachMetOnceAndKeepTheMediaRight) {
    EmbreeSceneManager s;
    stacked_media_on_the_ground(s);
    // Down through both media: the ground is met once, and each stretch lies
    // in the right volume whichever of the surfaces at z = 1 and z = 0 the
    // tracer reports first.
    const StraightWalk down = walk_straight(s, ray_from_point({3.3f, 4.4f, 5.0f}, {0.0f, 0.0f, -1.0f}), {});
    ASSERT_TRUE(down.last.hit);
    EXPECT_EQ(down.last.instance_id, 0);
    EXPECT_EQ(std::count(down.met.begin(), down.met.end(), 0), 1);
    EXPECT_EQ(down.segments, (std::vector<int32_t>{-1, 2, 1}));

    // Up from the ground, carrying what the path held there (box 1, or none
    // when the ground came first): the ground is not met again, the bottom
    // face on it is, and the path goes from box 1 to box 2 and out.
    for (const float3 up : {float3{0.0f, 0.0f, 1.0f}, normalize(float3{0.2f, 0.1f, 1.0f})}) {
        const StraightWalk w = walk_straight(s, ray_leaving(down.last, up, s.surface_window()), down.media);
        EXPECT_FALSE(w.last.hit);
        EXPECT_EQ(std::count(w.met.begin(), w.met.end(), 0), 0);
        EXPECT_EQ(w.segments, (std::vector<int32_t>{1, 2, -1}));
    }
}

TEST(StraightRays, AnEdgeTwoTrianglesShareIsMetOnce) {
    EmbreeSceneManager s;
    stacked_media_on_the_ground(s);
    // (5, 5) lies on the ground square's diagonal, shared by its two triangles.
    StraightRay ray = ray_from_point({5.0f, 5.0f, -1.0f}, {0.0f, 0.0f, 1.0f});
    const HitRecord ground = s.trace_straight(ray, kUnlimitedDistance);
    ASSERT_TRUE(ground.hit);
    meet(ray, ground);
    const HitRecord next = s.trace_straight(ray, kUnlimitedDistance);
    ASSERT_TRUE(next.hit);
    EXPECT_NE(next.instance_id, ground.instance_id);
}
