#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/mesh_generators.hpp"
#include "embree/backward_renderer.hpp"

using namespace qaro;
using qaro::embree::EmbreeSceneManager;

namespace {

// Ground, three leafy spheres, sun, sky and an oblique perspective camera: every
// kind of path event, so thread-count independence is tested on real work.
void build_scene(EmbreeSceneManager& s) {
    const GeneratedMesh ground = make_ground_plane(10, 10, 5);
    s.add_mesh(ground.vertices, ground.normals, ground.indices, 0);
    const GeneratedMesh crown = make_sphere(1.5f, {0, 0, 0}, 2);
    s.add_mesh(crown.vertices, crown.normals, crown.indices, 1);
    s.add_instance(0, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i) s.add_instance(1, -4.0f + 4.0f * i, 1.0f, 2.0f, 1.0f);
    s.set_num_bands(2);
    // ground (2), leaf (6), sun (2), sky (2)
    s.upload_spectral_params({0.2f, 0.4f, 0.1f, 0.45f, 0.08f, 0.4f, 0.05f, 0.45f, 1.0f, 0.8f, 0.3f, 0.2f});
    s.add_material(MaterialType::diffuse, 0);
    s.add_material(MaterialType::leaf, 2);
    s.materials[1].params[0] = 0.3f;
    s.materials[1].params[1] = 0.3f;
    s.set_emitter(EmitterType::sun, normalize(float3{0.3f, -0.2f, 0.8f}), 8);
    s.set_sky(10);
    SensorData cam;
    cam.type = 1;
    cam.width = 24;
    cam.height = 17;
    cam.fov = 1.0f;
    const float m[12] = {1, 0, 0, 0, 0, 0.8f, -0.6f, -12, 0, 0.6f, 0.8f, 10};
    std::copy(m, m + 12, cam.cam_xform);
    s.set_sensor(cam);
    s.build();
}

}  // namespace

TEST(BackwardRenderer, ImageDoesNotDependOnThreadCount) {
    EmbreeSceneManager s;
    build_scene(s);
    backend::OpticalProductRequest all{true, true, true, 2};
    embree::BackwardRunStats stats;
    const auto ref = embree::render_backward(s, 3, 12, 3, 1, {}, all, &stats);
    EXPECT_EQ(stats.samples, 3u * 24u * 17u);
    EXPECT_GT(stats.ray_casts, stats.samples);
    // One camera ray per sample (no tile, no terrain); the rest bounce or seek the sun.
    EXPECT_EQ(stats.camera_rays, stats.samples);
    EXPECT_GT(stats.bounce_rays, 0u);
    EXPECT_GT(stats.sun_rays, 0u);
    for (int threads : {2, 5, 8, 40}) {  // 40 workers: more than rows, some without work
        const auto r = embree::render_backward(s, 3, 12, 3, threads, {}, all);
        EXPECT_EQ(r.radiance, ref.radiance) << threads;
        EXPECT_EQ(r.standard_error, ref.standard_error) << threads;
        EXPECT_EQ(r.event_aov, ref.event_aov) << threads;
        EXPECT_EQ(r.scattering_order, ref.scattering_order) << threads;
    }
    EXPECT_EQ(ref.order_layers, 4);
    EXPECT_EQ(ref.radiance.size(), 24u * 17u * 2u);
}

// Workers take whichever row is free for its next pass, so rows run passes ahead
// of one another and, with fewer rows than workers, one row goes from worker to
// worker. Every pixel must still add its samples in pass order, and progress
// must report each pass once, in order, after all its rows.
TEST(BackwardRenderer, PassesOfARowFollowOneAnotherOnAnyWorkerCount) {
    for (const int rows : {1, 2, 17}) {
        EmbreeSceneManager s;
        build_scene(s);
        s.sensor.height = rows;
        backend::OpticalProductRequest all{true, true, true, 2};
        const auto ref = embree::render_backward(s, 12, 12, 3, 1, {}, all);
        for (int threads : {3, 8}) {
            std::vector<long> reported;
            auto progress = [&](long done, long total, float) {
                EXPECT_EQ(total, 12);
                reported.push_back(done);
            };
            const auto r = embree::render_backward(s, 12, 12, 3, threads, progress, all);
            EXPECT_EQ(r.radiance, ref.radiance) << rows << " rows, " << threads;
            EXPECT_EQ(r.standard_error, ref.standard_error) << rows << " rows, " << threads;
            EXPECT_EQ(r.scattering_order, ref.scattering_order) << rows << " rows, " << threads;
            std::vector<long> passes(12);
            for (int k = 0; k < 12; ++k) passes[k] = k + 1;
            EXPECT_EQ(reported, passes) << rows << " rows, " << threads;
        }
        // Without a progress observer the rows are released without waking anyone.
        EXPECT_EQ(embree::render_backward(s, 12, 12, 3, 8, {}, all).radiance, ref.radiance) << rows << " rows";
    }
}

TEST(BackwardRenderer, ProgressExceptionStopsTheRun) {
    EmbreeSceneManager s;
    build_scene(s);
    int calls = 0;
    auto progress = [&](long done, long total, float) {
        ++calls;
        EXPECT_EQ(total, 1000);
        if (done == 1) throw std::runtime_error("stop");
    };
    EXPECT_THROW(embree::render_backward(s, 1000, 8, 3, 4, progress, {}), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(BackwardRenderer, RefusesBadArguments) {
    EmbreeSceneManager s;
    build_scene(s);
    EXPECT_THROW(embree::render_backward(s, 0, 8, 3, 1, {}, {}), std::invalid_argument);
    s.sensor.width = -1;
    EXPECT_THROW(embree::render_backward(s, 1, 8, 3, 1, {}, {}), std::invalid_argument);
}
