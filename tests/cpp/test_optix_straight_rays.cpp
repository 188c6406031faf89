// Straight rays on the OptiX tracer (on the host emulation) against the CPU
// tracer, where the rule is hardest to keep without any-hit programs:
// coincident faces (a medium box standing on the ground, two boxes sharing a
// face, a box flush with the tile wall), the surface a ray leaves, instances
// met at one distance, a box across the tile wall met as its periodic image,
// and the walks built on the queries (the periodic trace, the enclosing media,
// the shadow optical depth).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "optix/programs/optix_tracer.cuh"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"

using namespace qaro;
using namespace qaro::optix;
using programs::PathHit;
using shared::StraightRay;

namespace {

constexpr int kSteps = 8;

// What one probe ray asks of a tracer, and what it answered.
struct Probe {
    StraightRay ray;
    float t_max;
};

struct Met {
    bool hit = false;
    float t = 0.0f;
    int32_t instance = -1, primitive = -1, global = -1;
    uint32_t traced = 0;  // the acceleration-structure instance: a periodic image's own
    bool back = false;
};

struct Answer {
    Met steps[kSteps];  // trace, then meet the hit and trace on
    bool occluded = false;
    Met periodic;
    MediaList enclosing;
    ShadowDepthResult shadow;
};

Met met(const backend::RayHit& h) {
    return {h.hit, h.t, h.instance_id, h.primitive_id, h.global_primitive_id, h.hit ? h.traced_instance : 0u,
            h.is_back_face};
}

template <typename T>
Answer ask(const T& tracer, const walks::SceneView& view, const Probe& p) {
    Answer a;
    StraightRay ray = p.ray;
    for (int k = 0; k < kSteps; ++k) {
        const backend::RayHit h = tracer.trace(ray, p.t_max);
        a.steps[k] = met(h);
        if (!h.hit) break;
        meet(ray, h);
    }
    a.occluded = tracer.occluded(p.ray, p.t_max);
    a.periodic = met(walks::trace_periodic(tracer, p.ray));
    a.enclosing = walks::collect_enclosing_media(tracer, view, p.ray);
    a.shadow = walks::trace_shadow_optical_depth(tracer, view, p.ray, a.enclosing, nullptr);
    return a;
}

struct StraightParams {
    SceneData scene;
    const Probe* probes;
    Answer* answers;
    PathHit* entries;
};

StraightParams straight;

void raygen_straight() {
    const uint32_t i = optixGetLaunchIndex().x;
    const programs::OptixTracer tracer(straight.scene, straight.entries[i]);
    straight.answers[i] = ask(tracer, programs::scene_view(straight.scene), straight.probes[i]);
}

// Materials 0 (opaque ground) and 1 (leaves of medium 0, inside its boxes), on both scenes.
template <typename Scene>
void add_media(Scene& s) {
    s.set_num_bands(1);
    s.upload_spectral_params({0.2f, 0.4f, 1.0f});
    s.add_material(MaterialType::diffuse, 0);
    s.add_material(MaterialType::leaf, 1);
    s.set_optical_turbid_media({0.5f}, {1}, {1}, {0.0f}, {-1, 0});
    s.set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 2);
    s.set_repetitive(2, 10.0f, 10.0f);
}

Transform box(float3 lo, float3 hi) {
    return {hi.x - lo.x, 0, 0, lo.x, 0, hi.y - lo.y, 0, lo.y, 0, 0, hi.z - lo.z, lo.z};
}

// Ground over the 10 x 10 tile (instance 0); boxes of medium 0 standing on it:
// A (1) and B (2) sharing the face x = 4, C (3) flush with the wall x = 10,
// D (4) across that wall, whose periodic image (traced instance 5) stands at x = 0.
constexpr int32_t kAcrossWall = 4;
constexpr uint32_t kImage = 5;
// `tables`: whether the device gets the instance tables (scene-wide triangle ids).
void build_scene(TwinScene& s, bool tables) {
    s.gpu.set_populate_primitive_soa(tables);
    add_media(s.gpu);
    add_media(s.cpu);
    const int ground = s.add({{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}}, 0);
    const int cube = s.add(unit_cube(), 1);
    s.place(ground, translation(0, 0, 0));
    s.place(cube, box({2, 2, 0}, {4, 4, 2}));
    s.place(cube, box({4, 2, 0}, {6, 4, 2}));
    s.place(cube, box({8, 6, 0}, {10, 8, 2}));
    s.place(cube, box({9.5f, 4.2f, 0}, {10.5f, 5.2f, 1}));
    s.build();
}

// The ground triangle under (x, y).
uint32_t ground_triangle(float x, float y) { return y <= x ? 0u : 1u; }

std::vector<Probe> probes(float window) {
    std::vector<Probe> p;
    auto add = [&](StraightRay r, float t_max = walks::kUnlimitedDistance) { p.push_back({r, t_max}); };
    const float3 up{0, 0, 1};
    for (float x : {2.5f, 3.4f, 5.1f, 7.0f, 9.2f})  // off every diagonal
        for (float y : {2.7f, 3.6f, 4.7f, 6.9f}) {
            const float3 g{x, y, 0};
            add(shared::straight_ray_leaving(g, up, window, 0u, ground_triangle(x, y)));  // off the ground
            add(shared::straight_ray_leaving(g, normalize(float3{0.6f, 0.1f, 0.3f}), window, 0u,
                                             ground_triangle(x, y)));
            add(shared::straight_ray_from_point({x, y, 5}, {0, 0, -1}));                // from above
            add(shared::straight_ray_from_point({x, y, 1}, {1, 0, 0}));                 // across the shared face
            add(shared::straight_ray_from_point({x, y, 1}, normalize(float3{1, 0.3f, 0.05f})));  // to the wall
            add(shared::straight_ray_from_point({x, y, 1}, {-1, 0, 0}), 1.5f);          // cut short
            add(shared::straight_ray_from_point({x, y, 0.5f}, normalize(float3{-1, 0.02f, 0})));  // to the image
        }
    // Off the top of box A (the ray leaves the medium through a face it lies on).
    add(shared::straight_ray_leaving({3.1f, 2.6f, 2}, up, window, 1u, 4u));
    add(shared::straight_ray_leaving({3.1f, 2.6f, 2}, up, window, 1u, 5u));  // the face's other triangle
    return p;
}

bool same_met(const Met& a, const Met& b) {
    if (a.hit != b.hit) return false;
    if (!a.hit) return a.t == b.t;
    return std::fabs(a.t - b.t) <= 1e-5f * std::fmax(1.0f, std::fabs(b.t)) && a.instance == b.instance &&
           a.primitive == b.primitive && a.global == b.global && a.traced == b.traced && a.back == b.back;
}

// The answer of a device without the instance tables: no scene-wide triangle ids.
Answer without_scene_ids(Answer a) {
    for (Met& m : a.steps) m.global = -1;
    a.periodic.global = -1;
    return a;
}

// Steps at exactly one distance may come in either tracer's order: compared as sets.
std::vector<std::tuple<float, int32_t, int32_t, int32_t, uint32_t, bool>> step_set(const Answer& a) {
    std::vector<std::tuple<float, int32_t, int32_t, int32_t, uint32_t, bool>> s;
    for (const Met& m : a.steps) {
        if (!m.hit) break;
        s.emplace_back(m.t, m.instance, m.primitive, m.global, m.traced, m.back);
    }
    std::sort(s.begin(), s.end());
    return s;
}

std::vector<std::pair<int32_t, int32_t>> volumes(const MediaList& l) {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (int i = 0; i < l.count; ++i) v.emplace_back(l.medium_ids[i], l.instance_ids[i]);
    std::sort(v.begin(), v.end());
    return v;
}

struct StraightRayTest : OptixSceneTest {
    void SetUp() override {
        OptixSceneTest::SetUp();
        fake::reset_pipelines();
    }
};

// With and without the instance tables (a plain scene uploads none; hits must
// not depend on them).
struct StraightRayTablesTest : StraightRayTest, testing::WithParamInterface<bool> {};

TEST_P(StraightRayTablesTest, OptixTracerMeetsWhatTheCpuTracerMeets) {
    const bool tables = GetParam();
    TwinScene twin(*scene);
    build_scene(twin, tables);
    const embree::EmbreeTracer cpu(twin.cpu);
    const std::vector<Probe> rays = probes(cpu.window());
    const size_t n = rays.size();
    std::vector<Answer> got(n);
    std::vector<PathHit> entries(n);
    run_test_raygen(*scene, "__raygen__straight", &raygen_straight, straight,
                    StraightParams{scene->get_scene_data(), rays.data(), got.data(), entries.data()},
                    static_cast<uint32_t>(n));

    const walks::SceneView view = embree::scene_view(twin.cpu);
    size_t coincident = 0, inside = 0, images = 0;
    for (size_t k = 0; k < n; ++k) {
        const Answer cpu_answer = ask(cpu, view, rays[k]);
        const Answer want = tables ? cpu_answer : without_scene_ids(cpu_answer);
        const std::string what = "probe " + std::to_string(k);
        EXPECT_EQ(step_set(got[k]), step_set(want)) << what;
        EXPECT_EQ(got[k].occluded, want.occluded) << what;
        EXPECT_TRUE(same_met(got[k].periodic, want.periodic)) << what;
        EXPECT_EQ(volumes(got[k].enclosing), volumes(want.enclosing)) << what;
        EXPECT_EQ(got[k].shadow.blocked, want.shadow.blocked) << what;
        EXPECT_NEAR(got[k].shadow.optical_depth, want.shadow.optical_depth, 1e-5f) << what;
        for (int s = 1; s < kSteps && want.steps[s].hit; ++s) coincident += want.steps[s].t == want.steps[s - 1].t;
        inside += want.enclosing.count > 0;
        images += want.periodic.hit && want.periodic.traced == kImage && want.periodic.instance == kAcrossWall;
    }
    // The probes do meet coincident faces and start inside volumes.
    EXPECT_GT(coincident, n / 8);
    EXPECT_GT(inside, n / 8);
    EXPECT_GT(images, 3u);
}

INSTANTIATE_TEST_SUITE_P(InstanceTables, StraightRayTablesTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Uploaded" : "PlainScene"; });

}  // namespace
