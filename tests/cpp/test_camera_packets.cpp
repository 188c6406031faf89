// Camera rays traced in packets give the single-ray results to the last bit:
// every first hit of a block of camera rays equals the walk's own first trace,
// and whole images equal the ones of paths traced one ray at a time, on a
// forest of leaves with and without tile walls, with perspective, fisheye and
// terrain-following cameras and rows that are no multiple of the packet width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/mesh_generators.hpp"
#include "core/walks/camera_path.hpp"
#include "embree/backward_camera_view.hpp"
#include "embree/backward_renderer.hpp"
#include "embree/camera_packets.hpp"

using namespace qaro;
using namespace qaro::embree;

namespace {

// A random leaf: a small triangle in a crown of radius r around the origin.
void add_leaf(RNG& rng, float r, std::vector<float3>& vertices, std::vector<int3>& triangles) {
    const float3 c{r * (2 * rng.next_float() - 1), r * (2 * rng.next_float() - 1), r * (2 * rng.next_float() - 1)};
    const int i = static_cast<int>(vertices.size());
    for (int k = 0; k < 3; ++k)
        vertices.push_back(c + float3{0.3f * (rng.next_float() - 0.5f), 0.3f * (rng.next_float() - 0.5f),
                                      0.3f * (rng.next_float() - 0.5f)});
    triangles.push_back({i, i + 1, i + 2});
}

// Ground and rotated, scaled crowns of leaves on a 20 m plot, sun and sky; with
// `tile`, the plot repeats and the crowns at its edges reach across the walls.
void forest(EmbreeSceneManager& s, bool tile) {
    s.set_num_bands(2);
    // soil, leaf (front, back, transmittance), sun, sky
    s.upload_spectral_params({0.2f, 0.3f, 0.05f, 0.45f, 0.06f, 0.40f, 0.04f, 0.45f, 1.0f, 1.0f, 0.1f, 0.05f});
    const int soil = s.add_material(MaterialType::diffuse, 0);
    const int leaf = s.add_material(MaterialType::leaf, 2);
    s.materials[leaf].params[0] = 0.25f;
    s.materials[leaf].params[1] = 0.245f;
    GeneratedMesh ground = make_ground_plane(10, 10, 4);
    for (float3& v : ground.vertices) v = v + float3{10, 10, 0};
    s.add_instance(s.add_mesh(ground.vertices, ground.normals, ground.indices, soil), 0, 0, 0, 1);
    RNG rng(3, 5);
    int crowns[3];
    for (int& mesh : crowns) {
        std::vector<float3> vertices;
        std::vector<int3> triangles;
        for (int i = 0; i < 400; ++i) add_leaf(rng, 1.6f, vertices, triangles);
        mesh = s.add_mesh(vertices, {}, triangles, leaf);
    }
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
            const float a = 6.2832f * rng.next_float(), scale = 0.8f + 0.4f * rng.next_float();
            const float c = scale * std::cos(a), sn = scale * std::sin(a);
            const float m[12] = {c, -sn, 0, 4.0f * i + 0.5f, sn, c, 0, 4.0f * j + 0.5f, 0, 0, scale, 4.0f};
            s.add_instance(crowns[(i + j) % 3], m);
        }
    s.set_emitter(EmitterType::sun, normalize(float3{0.3f, -0.4f, 0.866f}), 8);
    s.set_sky(10);
    if (tile) s.set_repetitive(3, 20.0f, 20.0f);
}

SensorData camera(int type, int width, int height, const float (&m)[12]) {
    SensorData c;
    c.type = type;
    c.width = width;
    c.height = height;
    c.ortho_w = c.ortho_h = 24.0f;  // wider than the plot: some rays start beyond its walls
    c.fov = type == 4 ? 3.7f : 1.0f;  // the fisheye's corners have no ray
    std::memcpy(c.cam_xform, m, sizeof m);
    return c;
}

constexpr float kNadir[12] = {1, 0, 0, 10, 0, 1, 0, 10, 0, 0, 1, 30};
constexpr float kUnderCrowns[12] = {1, 0, 0, 10, 0, 1, 0, 10, 0, 0, 1, 3};
constexpr float kTilted[12] = {1, 0, 0, 10, 0, 0.8f, -0.6f, -8, 0, 0.6f, 0.8f, 25};

struct Case {
    std::string name;
    bool tile;
    bool terrain_following;
    SensorData sensor;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    return {
        {"nadir", false, false, camera(0, 21, 11, kNadir)},
        {"tilted_tile", true, false, camera(0, 19, 13, kTilted)},
        {"perspective_tile", true, false, camera(1, 13, 9, kTilted)},
        {"fisheye", false, false, camera(4, 17, 17, kUnderCrowns)},
        {"terrain_following_tile", true, true, camera(0, 11, 7, kTilted)},
    };
}

void build(EmbreeSceneManager& s, const Case& c) {
    forest(s, c.tile);
    s.set_sensor(c.sensor);
    s.terrain_following = c.terrain_following;
    s.build();
}

// The radiance of one sample, as the renderer tallies it without other products.
struct RadianceTally {
    std::vector<double> throughput_values, radiance;
    double* throughput = nullptr;

    explicit RadianceTally(int bands) : throughput_values(bands, 1.0), radiance(bands, 0.0) {}

    void reset() {
        std::fill(throughput_values.begin(), throughput_values.end(), 1.0);
        std::fill(radiance.begin(), radiance.end(), 0.0);
        throughput = throughput_values.data();
    }
    void add(int, int band, int, double value) { radiance[band] += value; }
    void count_ray_cast(walks::RayKind) {}
};

struct NoFields {};  // a surface-only walk meets no volume

using Walk = walks::CameraWalk<EmbreeTracer, RNG, RadianceTally, NoFields>;

// The image of `spp` passes with every path traced one ray at a time.
std::vector<float> single_ray_image(const EmbreeSceneManager& s, int spp, int max_depth, int rr_depth) {
    const backend::OpticalProductRequest request;
    BackwardRun run(s, request);
    run.bands = s.n_bands;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;
    const walks::CameraView view = backward_camera_view(run);
    const EmbreeTracer tracer(s);
    RNG rng;
    RadianceTally tally(s.n_bands);
    NoFields fields;
    Walk walk{tracer, view, rng, tally, fields};
    const int W = s.sensor.width, H = s.sensor.height, B = s.n_bands;
    std::vector<double> sum(static_cast<size_t>(W * H * B), 0.0);
    for (int pass = 0; pass < spp; ++pass)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint64_t p = static_cast<uint64_t>(y * W + x);
                float3 o, d;
                if (!walks::start_camera_ray(walk, s.sensor, x, y, p, static_cast<uint64_t>(pass), o, d)) continue;
                tally.reset();
                walks::trace_surface_path(walk, o, d);
                for (int b = 0; b < B; ++b) sum[p * B + b] += tally.radiance[b];
            }
    std::vector<float> image(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) image[i] = static_cast<float>(sum[i] * (1.0 / spp));
    return image;
}

// Field by field, bit for bit (a NaN equals itself).
void expect_same_hit(const backend::RayHit& a, const backend::RayHit& b, const std::string& where) {
    auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        return u;
    };
    auto same = [&](const float3& p, const float3& q) {
        return bits(p.x) == bits(q.x) && bits(p.y) == bits(q.y) && bits(p.z) == bits(q.z);
    };
    EXPECT_EQ(a.hit, b.hit) << where;
    EXPECT_EQ(bits(a.t), bits(b.t)) << where << ": t " << a.t << " vs " << b.t;
    EXPECT_TRUE(same(a.position, b.position)) << where;
    EXPECT_TRUE(same(a.normal, b.normal)) << where;
    EXPECT_TRUE(same(a.geometric_normal, b.geometric_normal)) << where;
    EXPECT_EQ(a.material_id, b.material_id) << where;
    EXPECT_EQ(a.primitive_id, b.primitive_id) << where;
    EXPECT_EQ(a.global_primitive_id, b.global_primitive_id) << where;
    EXPECT_EQ(a.instance_id, b.instance_id) << where;
    EXPECT_EQ(a.traced_instance, b.traced_instance) << where;
    EXPECT_EQ(a.is_back_face, b.is_back_face) << where;
}

class CameraPackets : public ::testing::TestWithParam<Case> {};

// Blocks of 1 to 8 camera rays of every pixel in 8 passes, with rays no tracer may see
// mixed in, against the walk's first trace of each ray alone.
TEST_P(CameraPackets, FirstHitsEqualSingleRayHits) {
    EmbreeSceneManager s;
    build(s, GetParam());
    const backend::OpticalProductRequest request;
    BackwardRun run(s, request);
    run.bands = s.n_bands;
    const walks::CameraView view = backward_camera_view(run);
    const EmbreeTracer tracer(s);
    RNG rng(11, 13), draws(17, 19);
    RadianceTally tally(s.n_bands);
    NoFields fields;
    Walk walk{tracer, view, rng, tally, fields};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    int hits = 0, misses = 0;
    CameraPacket packet;
    for (int pass = 0; pass < 8; ++pass)
    for (int y = 0; y < s.sensor.height; ++y) {
        for (int x = 0; x < s.sensor.width; ++x) {
            float3 o, d;
            if (!sensor::generate_primary_ray(s.sensor, x, y, draws.next_float(), draws.next_float(), o, d)) continue;
            const uint32_t lane = draws.next_u32() % 23;
            if (lane == 0) d = {nan, 0.0f, -1.0f};
            if (lane == 1) d = {0.0f, 0.0f, 0.0f};
            packet.rays[packet.count++] = walks::first_camera_ray(walk, o, d);
            if (packet.count < 1 + static_cast<int>(draws.next_u32() % kCameraPacketWidth)) continue;
            trace_camera_packet(s, tracer, packet);
            for (int k = 0; k < packet.count; ++k) {
                const backend::RayHit single = walks::camera_trace(walk, packet.rays[k], 0, 0);
                expect_same_hit(packet.hits[k], single, "pixel " + std::to_string(x) + ", " + std::to_string(y));
                (single.hit ? hits : misses) += 1;
            }
            packet.count = 0;
        }
    }
    EXPECT_GT(hits, 100);
    EXPECT_GT(misses, 0);
}

// The renderer (camera rays in packets) against paths traced one ray at a
// time, at 1 and 3 workers.
TEST_P(CameraPackets, ImagesEqualSingleRayImages) {
    EmbreeSceneManager s;
    build(s, GetParam());
    const std::vector<float> expected = single_ray_image(s, 2, 6, 3);
    for (int workers : {1, 3}) {
        BackwardRunStats stats;
        const auto r = render_backward(s, 2, 6, 3, workers, {}, {}, &stats);
        ASSERT_EQ(r.radiance.size(), expected.size());
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += std::memcmp(&r.radiance[i], &expected[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u) << workers << " workers";
        EXPECT_GT(stats.bounce_rays, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, CameraPackets, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
