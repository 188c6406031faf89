#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "embree/lidar_simulator.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;

namespace {

struct RawPulse {
    std::vector<float> waveform;
    lidar::RangeWindow window{0.0f, 20.0f, 0.1f, 0};
};

// One pulse fired straight down from z = 10 at (0.5, 0.5), one beam sample.
RawPulse trace_down(const EmbreeSceneManager& s, int beam_samples = 0) {
    RawPulse r;
    r.window.num_bins = lidar::range_bin_count(0.0f, 20.0f, 0.1f);
    r.waveform.assign(r.window.num_bins, 0.0f);
    const float o[3] = {0.5f, 0.5f, 10.0f}, d[3] = {0.0f, 0.0f, -1.0f};
    const lidar::BeamPattern beam = lidar::make_beam_pattern(beam_samples);
    LidarWaveformRun run;
    run.scene = &s;
    run.pulse_origins = o;
    run.pulse_directions = d;
    run.num_pulses = 1;
    run.window = r.window;
    run.beam = &beam;
    run.tan_half_angle = std::tan(0.0005f);
    run.waveform = r.waveform.data();
    std::atomic<int32_t> counter{0};
    lidar_waveform_worker(counter, run);
    return r;
}

}  // namespace

TEST(LidarPulse, GroundReturnAtItsRange) {
    EmbreeSceneManager s;
    test::add_media_materials(s, {{}, {}, {}, 0.3f});
    s.add_instance(test::add_square_mesh(s, {-10, -10, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.build();
    const RawPulse r = trace_down(s);
    const int k = 100;  // range 10 at 0.1 per bin
    EXPECT_NEAR(r.waveform[k], 0.3 * 1.0 * 0.1 / 100.0 / M_PI, 1e-9);
    double total = 0.0;
    for (float v : r.waveform) total += v;
    EXPECT_NEAR(total, r.waveform[k], 1e-12);
    // A footprint of several samples keeps the same energy on a flat ground.
    const RawPulse wide = trace_down(s, 4);
    EXPECT_NEAR(wide.waveform[k], r.waveform[k], 1e-6 * r.waveform[k]);
}

TEST(LidarPulse, VolumeReturnsPrecedeTheAttenuatedGround) {
    EmbreeSceneManager s;
    test::add_media_materials(s, {{1.0f}, {0}, {1}, 0.3f, 0.4f, 0.2f});
    s.add_instance(test::add_square_mesh(s, {-10, -10, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.add_instance(test::add_box_mesh(s, {-5, -5, 4}, {5, 5, 6}, 1), 0, 0, 0, 1);  // ranges 4 to 6
    s.build();
    const RawPulse r = trace_down(s);
    int first = -1, last = -1;
    for (int k = 0; k < 100; ++k) {
        if (r.waveform[k] > 0.0f) {
            if (first < 0) first = k;
            last = k;
        }
    }
    EXPECT_EQ(first, 40);
    EXPECT_EQ(last, 59);
    // sigma = 0.5 (spherical, density 1): the ground sees exp(-0.5 * 2).
    EXPECT_NEAR(r.waveform[100], 0.3 * 0.1 / 100.0 / M_PI * std::exp(-1.0), 1e-3 * r.waveform[100]);
    // The first volume bin: backscatter rho * (1/3) * density / pi at its range,
    // attenuated to the middle of the bin.
    const double rho = 0.5 * (0.4 + 0.4), beta = rho / 3.0 * 1.0 / M_PI;
    const double r40 = 4.05;
    EXPECT_NEAR(r.waveform[40], beta * 1.0 * 0.1 * 0.1 * std::exp(-0.5 * 0.5 * 0.1) / (r40 * r40),
                1e-4 * r.waveform[40]);
}

namespace {

// The raw waveform of one pulse along d from o over a 10 x 10 tile repeated in
// both directions, on a 0.05 bin grid to range 20.
std::vector<float> trace_pulse(const EmbreeSceneManager& s, float3 o, float3 d) {
    const lidar::RangeWindow window{0.0f, 20.0f, 0.05f, lidar::range_bin_count(0.0f, 20.0f, 0.05f)};
    std::vector<float> waveform(window.num_bins, 0.0f);
    const float origin[3] = {o.x, o.y, o.z}, direction[3] = {d.x, d.y, d.z};
    const lidar::BeamPattern beam = lidar::make_beam_pattern(2);
    LidarWaveformRun run;
    run.scene = &s;
    run.pulse_origins = origin;
    run.pulse_directions = direction;
    run.num_pulses = 1;
    run.window = window;
    run.beam = &beam;
    run.tan_half_angle = std::tan(0.002f);
    run.waveform = waveform.data();
    std::atomic<int32_t> counter{0};
    lidar_waveform_worker(counter, run);
    return waveform;
}

}  // namespace

// A pulse slanted across a tile wall goes on from the opposite wall, as the
// repeated scene has it: through a crown that crosses the wall and onto the
// ground, the same returns as the same pulse moved to the tile's middle; its
// first return lies on its line past the wall. Both with the crown's volume
// and with a bare ground (surfaces only).
TEST(LidarPulse, PulsesGoOnAcrossTheTileWalls) {
    for (const bool crown : {true, false}) {
        EmbreeSceneManager s;
        if (crown)
            test::add_media_materials(s, {{0.8f}, {0}, {1}, 0.3f, 0.4f, 0.2f});
        else
            test::add_media_materials(s, {{}, {}, {}, 0.3f});
        s.add_instance(test::add_square_mesh(s, {0, 0, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
        if (crown) s.add_instance(test::add_box_mesh(s, {6, 2, 1}, {14, 8, 4}, 1), 0, 0, 0, 1);
        s.set_repetitive(4, 10.0f, 10.0f);
        s.build();
        const float3 d = normalize(float3{0.5f, 0.0f, -1.0f});
        // Down from z = 6 the pulse passes x = 10 at z = 5 (crown: over it too).
        const std::vector<float> across = trace_pulse(s, {9.5f, 5.0f, 6.0f}, d);
        const std::vector<float> inside = trace_pulse(s, {5.5f, 5.0f, 6.0f}, d);
        const int ground = static_cast<int>(6.0f / d.z * -1.0f / 0.05f);  // the ground at range 6 / |d.z|
        double total = 0.0;
        for (size_t k = 0; k < across.size(); ++k) {
            EXPECT_NEAR(across[k], inside[k], 1e-5 * inside[ground] + 2e-4 * inside[k]) << "bin " << k;
            total += across[k];
        }
        EXPECT_GT(across[ground], 0.0f) << "the ground is met past the wall";
        if (crown) {
            EXPECT_GT(total, across[ground] * 1.5) << "the crown returns before the ground";
        }
        // The first return lies on the pulse's line past the wall: the crown's
        // top at x = 10.5, or the ground at x = 12.5.
        const float o[3] = {9.5f, 5.0f, 6.0f}, dir[3] = {d.x, d.y, d.z};
        const LidarResult direct = simulate_lidar(s, o, dir, 1, 0.0f, 0, 1.0f, 0.1f, 0.05f, 0.0f, 20.0f, 1, 1.0f,
                                                  1e-8f, 1, true, 1, {});
        ASSERT_EQ(direct.num_returns, 1);
        const float range = direct.points[6];
        EXPECT_NEAR(range, (crown ? 2.0f : 6.0f) / -d.z, 1e-4f);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(direct.points[a], o[a] + range * dir[a], 1e-4f) << "axis " << a;
    }
}
