// Periodic images: which copies of an instance the tile column needs, the move
// across a wall in either direction, and the CPU scene's images answering as
// their original.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/periodic_images.hpp"
#include "core/shared/periodic_tile.h"
#include "core/walks/tile_walk.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/periodic_images.hpp"

using namespace qaro;

namespace {

backend::Bounds3 box(float x0, float y0, float x1, float y1) { return {{x0, y0, 0.0f}, {x1, y1, 1.0f}}; }

std::set<std::pair<int, int>> shifts(const backend::Bounds3& b) {
    std::set<std::pair<int, int>> out;
    for (const backend::PeriodicImage& image : backend::image_shifts_for_box(b, 10.0f, 10.0f))
        out.insert({static_cast<int>(image.dx / 10.0f), static_cast<int>(image.dy / 10.0f)});
    return out;
}

}  // namespace

TEST(PeriodicImages, ShiftsOverlapTheColumn) {
    using S = std::set<std::pair<int, int>>;
    EXPECT_EQ(shifts(box(3, 3, 7, 7)), S{});                         // inside
    EXPECT_EQ(shifts(box(0, 0, 10, 10)), S{});                       // exactly the tile
    EXPECT_EQ(shifts(box(8, 3, 12, 7)), (S{{-1, 0}}));              // across x = X
    EXPECT_EQ(shifts(box(-2, 3, 2, 7)), (S{{1, 0}}));               // across x = 0
    EXPECT_EQ(shifts(box(3, 8, 7, 12)), (S{{0, -1}}));              // across y = Y
    EXPECT_EQ(shifts(box(8, 8, 12, 12)), (S{{-1, 0}, {0, -1}, {-1, -1}}));  // the corner
    EXPECT_EQ(shifts(box(23, 3, 27, 7)), (S{{-2, 0}}));             // wholly outside: brought in
    EXPECT_EQ(shifts(box(10, 3, 14, 7)), (S{{-1, 0}}));             // touching the wall from outside
    EXPECT_EQ(shifts(box(-5, 8, 15, 12)), (S{{0, -1}}));            // spans x: no copy over itself
    EXPECT_EQ(shifts(box(-5, -5, 15, 15)), S{});                     // a ground larger than the tile
    EXPECT_EQ(shifts(box(5, 3, 25, 7)), (S{{-1, 0}, {-2, 0}}));     // longer than the tile, not spanning it
    // A tile far smaller than the instance is refused rather than filled with copies.
    EXPECT_THROW(backend::image_shifts_for_box(box(5, 3, 25, 7), 1e-3f, 10.0f), std::length_error);
    EXPECT_THROW(backend::image_shifts_for_box(box(5, 5, 7, 7), 0.03f, 0.03f), std::length_error);
}

TEST(PeriodicImages, RelationImagesGetNoneAndReplaceTheAutomaticOne) {
    const std::vector<backend::Bounds3> boxes{box(8, 3, 12, 7), box(-2, 3, 2, 7), box(8, 8, 12, 12)};
    backend::TurbidScenePart own, alias;
    own.owner_id = alias.owner_id = 5;
    own.backend_instance_id = 0;
    alias.backend_instance_id = 1;  // instance 0 moved by -X
    alias.shift[0] = -10.0f;
    const std::vector<backend::PeriodicImage> plan =
        backend::plan_periodic_images(boxes, {own, alias}, 10.0f, 10.0f);
    // Instance 0's -X copy is instance 1, which itself gets none; instance 2 keeps its three.
    ASSERT_EQ(plan.size(), 3u);
    for (const backend::PeriodicImage& image : plan) EXPECT_EQ(image.instance, 2);
}

TEST(PeriodicImages, WallCrossingMovesOnlyRaysLeavingTheTile) {
    struct Case {
        float3 p, d;
        int axis;
        float3 expected;
    };
    const Case cases[] = {
        {{10, 5, 1}, {1, 0, 0}, 0, {0, 5, 1}},     // leaving through x = X
        {{0, 5, 1}, {-1, 0, 0}, 0, {10, 5, 1}},    // leaving through x = 0
        {{0, 5, 1}, {1, 0, 0}, 0, {0, 5, 1}},      // entering from x < 0: stays
        {{10, 5, 1}, {-1, 0, 0}, 0, {10, 5, 1}},   // entering from x > X: stays
        {{5, 10, 1}, {0, 1, 0}, 1, {5, 0, 1}},     // leaving through y = Y
        {{5, 0, 1}, {0, 1, 0}, 1, {5, 0, 1}},      // entering from y < 0: stays
    };
    for (const Case& c : cases) {
        const float3 q = shared::wrap_to_opposite_wall(c.p, c.d, c.axis, 10.0f, 10.0f);
        EXPECT_EQ(q.x, c.expected.x);
        EXPECT_EQ(q.y, c.expected.y);
        EXPECT_EQ(q.z, c.expected.z);
    }
}

TEST(PeriodicImages, CpuImagesAnswerAsTheirOriginal) {
    embree::EmbreeSceneManager s;
    // A 4 m wide strip across x = 10 and a ground square inside the tile.
    s.add_mesh({{8, 0, 1}, {12, 0, 1}, {12, 10, 1}, {8, 10, 1}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    s.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    s.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    s.add_instance(1, 0.0f, 0.0f, 0.0f, 1.0f);
    s.build();
    EXPECT_TRUE(s.image_owners.empty());  // not periodic: as built without images
    EXPECT_EQ(s.trace_ray({1, 5, 5}, {0, 0, -1}, 0.0f, 100.0f).instance_id, 1);

    s.set_repetitive(4, 10.0f, 10.0f);
    s.build();
    ASSERT_EQ(s.image_owners, std::vector<int32_t>{0});
    EXPECT_EQ(s.n_primitives(), 4u);
    EXPECT_EQ(s.primitive_geometry().size(), 4u);
    const backend::RayHit image = s.trace_ray({1, 5, 5}, {0, 0, -1}, 0.0f, 100.0f);
    ASSERT_TRUE(image.hit);
    EXPECT_EQ(image.instance_id, 0);
    EXPECT_EQ(image.global_primitive_id, image.primitive_id);
    EXPECT_EQ(image.traced_instance, 2u);
    EXPECT_FLOAT_EQ(image.position.z, 1.0f);
    const backend::RayHit original = s.trace_ray({9, 5, 5}, {0, 0, -1}, 0.0f, 100.0f);
    EXPECT_EQ(original.instance_id, 0);
    EXPECT_EQ(original.traced_instance, 0u);
    // A walk's segment stops at the wall while it may still wrap.
    EXPECT_FALSE(walks::trace_in_tile(embree::EmbreeTracer(s), ray_from_point({9, 5, 0.5f}, {1, 0, 0.2f}), 100.0f, 0).hit);
    EXPECT_TRUE(walks::trace_in_tile(embree::EmbreeTracer(s), ray_from_point({9, 5, 0.5f}, {1, 0, 0.2f}), 100.0f, 4).hit);

    // A moved instance takes its images along on refit.
    const float moved[12] = {1, 0, 0, -9, 0, 1, 0, 0, 0, 0, 1, 0};  // strip at x in [-1, 3]
    s.update_instance_transform(0, moved);
    s.refit_ias();
    ASSERT_EQ(s.image_owners, std::vector<int32_t>{0});
    EXPECT_EQ(s.trace_ray({9.5f, 5, 5}, {0, 0, -1}, 0.0f, 100.0f).instance_id, 0);
    EXPECT_EQ(s.trace_ray({5, 5, 5}, {0, 0, -1}, 0.0f, 100.0f).instance_id, 1);
}
