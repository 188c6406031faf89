// The OptiX programs on the host emulation of the device API, against the CPU
// on one scene built for both: the OptiX tracer's hits (closest-hit program,
// miss program, completion in ray generation) and occlusion equal the CPU
// tracer's, and the CPU tracer answers as the CPU scene's closest-hit query.
// The runs through the programs: test_optix_camera_walk.cpp and
// test_optix_lidar_programs.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/sensor.hpp"
#include "embree/embree_tracer.hpp"
#include "optix/programs/optix_tracer.cuh"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;
using programs::PathHit;

namespace {

// A tilted leaf with its own shading normals.
MeshData leaf() {
    MeshData m;
    m.vertices = {{0, 0, 0}, {1, 0, 0.2f}, {0, 1, 0.1f}};
    m.normals = {{0, 0, 1}, {0.2f, 0, 0.98f}, {0, -0.3f, 0.95f}};
    m.indices = {{0, 1, 2}};
    return m;
}

// A 12 x 12 ground quad centred on (5, 5).
MeshData ground() {
    return {{{-1, -1, 0}, {11, -1, 0}, {11, 11, 0}, {-1, 11, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

// Ground, a cube, and leaves placed by rotations, a non-uniform scale and a mirror.
void build_forest(TwinScene& s) {
    const int g = s.add(ground(), 0);
    const int c = s.add(unit_cube(), 1);
    const int l = s.add(leaf(), 2);
    s.place(g, translation(0, 0, 0));
    s.place(c, translation(2.3f, 3.1f, 0.2f));  // clear of the ground: no coincident faces
    s.place(l, {0.8f, -0.6f, 0, 6.2f, 0.6f, 0.8f, 0, 2.1f, 0, 0, 1.5f, 1.7f});   // rotated, stretched in z
    s.place(l, {2.0f, 0, 0, 4.4f, 0, 0.5f, 0.3f, 6.3f, 0, -0.4f, 0.6f, 2.2f});   // sheared
    s.place(l, {-1.0f, 0, 0, 8.7f, 0, 1.0f, 0, 7.4f, 0, 0, 1.0f, 1.1f});          // mirrored in x
    s.build();
}

// Rays down onto the scene on an offset grid (none along a shared edge),
// slanted and upward rays, rays cut by their interval, and rays no tracer takes.
std::vector<backend::Ray> probe_rays() {
    std::vector<backend::Ray> rays;
    auto ray = [&](float3 o, float3 d, float t_min = 1e-4f, float t_max = 1e30f) {
        backend::Ray r;
        r.origin = o;
        r.direction = d;
        r.t_min = t_min;
        r.t_max = t_max;
        rays.push_back(r);
    };
    for (int i = 0; i < 23; ++i)
        for (int j = 0; j < 23; ++j) {
            const float x = -1.7f + 0.573f * i, y = -1.3f + 0.571f * j;
            ray({x, y, 5.0f}, {0, 0, -1});
            ray({x, y, 5.0f}, normalize(float3{0.31f, -0.22f, -1.0f}));
            ray({x, y, -0.5f}, normalize(float3{-0.1f, 0.05f, 1.0f}));  // from below: back faces
        }
    ray({2.71f, 3.53f, 5.0f}, {0, 0, -1}, 1e-4f, 3.5f);  // stops above the cube's top at z = 1.2
    ray({2.71f, 3.53f, 5.0f}, {0, 0, -1}, 4.5f);         // starts inside the cube: its bottom from inside
    ray({2.71f, 3.53f, 5.0f}, {0, 0, 0});                // no direction
    ray({std::numeric_limits<float>::quiet_NaN(), 0, 5}, {0, 0, -1});
    ray({1e13f, 0, 5}, {0, 0, -1});                        // beyond the ray bound
    return rays;
}

// `scene_ids`: whether the device has the instance tables the scene-wide triangle id needs.
void expect_same_hit(const backend::RayHit& got, const backend::RayHit& want, const std::string& what,
                     bool scene_ids) {
    ASSERT_EQ(got.hit, want.hit) << what;
    EXPECT_NEAR(got.t, want.t, 1e-5f * std::fmax(1.0f, std::fabs(want.t))) << what;
    if (!want.hit) return;
    EXPECT_EQ(got.instance_id, want.instance_id) << what;
    EXPECT_EQ(got.primitive_id, want.primitive_id) << what;
    EXPECT_EQ(got.global_primitive_id, scene_ids ? want.global_primitive_id : -1) << what;
    EXPECT_EQ(got.material_id, want.material_id) << what;
    EXPECT_EQ(got.is_back_face, want.is_back_face) << what;
    for (auto [a, b] : {std::pair{got.position, want.position}, std::pair{got.normal, want.normal},
                        std::pair{got.geometric_normal, want.geometric_normal}}) {
        EXPECT_NEAR(a.x, b.x, 2e-5f) << what;
        EXPECT_NEAR(a.y, b.y, 2e-5f) << what;
        EXPECT_NEAR(a.z, b.z, 2e-5f) << what;
    }
}

// --- the OptiX tracer in a test ray-generation program ---

struct TracerParams {
    SceneData scene;
    const backend::Ray* rays;
    backend::RayHit* hits;
    uint8_t* occluded;
    PathHit* entries;  // one per ray
};

TracerParams tracer_params;

void raygen_tracer() {
    const uint32_t i = optixGetLaunchIndex().x;
    const programs::OptixTracer tracer(tracer_params.scene, tracer_params.entries[i]);
    tracer_params.hits[i] = tracer.closest_hit(tracer_params.rays[i]);
    tracer_params.occluded[i] = tracer.occluded(tracer_params.rays[i]) ? 1 : 0;
}

struct ProgramsTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;

    void SetUp() override {
        SimulatorTest::SetUp();
        scene->set_populate_primitive_soa(true);  // scene-wide triangle ids on the device
        twin = std::make_unique<TwinScene>(*scene);
    }
    void TearDown() override {
        twin.reset();
        SimulatorTest::TearDown();
    }
};

// With and without the instance tables (a plain scene uploads none; hits must
// not depend on them).
struct OptixTracerTest : ProgramsTest, testing::WithParamInterface<bool> {};

TEST_P(OptixTracerTest, AnswersAsTheCpuTracer) {
    const bool tables = GetParam();
    scene->set_populate_primitive_soa(tables);
    build_forest(*twin);
    ASSERT_EQ(scene->get_scene_data().instance_transforms != 0, tables);
    const std::vector<backend::Ray> rays = probe_rays();
    const size_t n = rays.size();
    std::vector<backend::RayHit> hits(n);
    std::vector<uint8_t> occluded(n, 2);
    std::vector<PathHit> entries(n);
    run_test_raygen(*scene, "__raygen__tracer", &raygen_tracer, tracer_params,
                    TracerParams{scene->get_scene_data(), rays.data(), hits.data(), occluded.data(), entries.data()},
                    static_cast<uint32_t>(n));

    const embree::EmbreeTracer cpu(twin->cpu);
    size_t met = 0, back = 0, leaves = 0;
    for (size_t k = 0; k < n; ++k) {
        const backend::RayHit want = cpu.closest_hit(rays[k]);
        expect_same_hit(hits[k], want, "ray " + std::to_string(k), tables);
        EXPECT_EQ(occluded[k] != 0, cpu.occluded(rays[k])) << "ray " << k;
        if (want.hit && want.material_id == 2) {  // a leaf: the shading normal from the same floats
            EXPECT_TRUE(hits[k].normal.x == want.normal.x && hits[k].normal.y == want.normal.y &&
                        hits[k].normal.z == want.normal.z)
                << "ray " << k;
            ++leaves;
        }
        met += want.hit;
        back += want.is_back_face;
    }
    EXPECT_GT(met, n / 2);  // the probe meets the scene, from both sides
    EXPECT_GT(back, n / 4);
    EXPECT_GT(met, back + n / 4);
    EXPECT_GT(leaves, 5u);  // the probe meets the leaves
}

INSTANTIATE_TEST_SUITE_P(InstanceTables, OptixTracerTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Uploaded" : "PlainScene"; });

TEST_F(ProgramsTest, CpuTracerAnswersAsTheSceneQuery) {
    build_forest(*twin);
    const std::vector<backend::Ray> rays = probe_rays();
    const std::vector<backend::RayHit> want = twin->cpu.trace_closest(rays);
    const embree::EmbreeTracer cpu(twin->cpu);
    auto same = [](float3 a, float3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    for (size_t k = 0; k < rays.size(); ++k) {
        const backend::RayHit got = cpu.closest_hit(rays[k]), w = want[k];
        EXPECT_TRUE(got.hit == w.hit && got.t == w.t && same(got.position, w.position) && same(got.normal, w.normal) &&
                    same(got.geometric_normal, w.geometric_normal) && got.material_id == w.material_id &&
                    got.primitive_id == w.primitive_id && got.global_primitive_id == w.global_primitive_id &&
                    got.instance_id == w.instance_id && got.is_back_face == w.is_back_face)
            << "ray " << k;
        EXPECT_EQ(cpu.occluded(rays[k]), w.hit) << "ray " << k;
    }
    twin->cpu.set_repetitive(3, 10.0f, 8.0f);
    const walks::PeriodicTile tile = embree::EmbreeTracer(twin->cpu).tile();  // a tracer holds the tile it was made with
    EXPECT_EQ(tile.x_size, 10.0f);
    EXPECT_EQ(tile.y_size, 8.0f);
    EXPECT_EQ(tile.crossings, 3);
}

}  // namespace
