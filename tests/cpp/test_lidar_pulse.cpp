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
