/*
 * Runs the flux, forward and lidar simulations on a shared crown scene and compares results
 * between worker counts. Flux and forward results may differ by a small rounding tolerance, while
 * lidar waveforms and points must match exactly. The lidar test also checks the return order in
 * direct mode and the progress callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embree/flux_renderer.hpp"
#include "embree/forward_renderer.hpp"
#include "embree/lidar_simulator.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;

namespace {

void crown_scene(EmbreeSceneManager& s) { test::crown_tile_scene(s); }

// The tolerance is absolute near zero and relative for large values: 1e-5 at 0, about 1e-3 at 100.
// It leaves room for float sums that were added up in another order.
void expect_close(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * (1.0f + std::fabs(a[i]))) << i;
}

}  // namespace

TEST(PhotonRuns, FluxDoesNotDependOnTheWorkerCount) {
    EmbreeSceneManager s;
    crown_scene(s);
    const backend::FluxResult one = render_flux(s, 3, 2, 30000, 1, 1.0f, 0, 16, 3, 1, {}, true);
    // Only the worker count differs from the run above, 7 instead of 1; changing the seed or
    // photon count as well would make the comparison meaningless.
    const backend::FluxResult many = render_flux(s, 3, 2, 30000, 1, 1.0f, 0, 16, 3, 7, {}, true);
    expect_close(one.downwelling, many.downwelling);
    expect_close(one.upwelling, many.upwelling);
    expect_close(one.downwelling_direct, many.downwelling_direct);
    expect_close(one.grid, many.grid);
    expect_close(one.leaf, many.leaf);
    expect_close(one.escaped, many.escaped);
}

TEST(PhotonRuns, ForwardDoesNotDependOnTheWorkerCount) {
    EmbreeSceneManager s;
    crown_scene(s);
    const float brf[6] = {0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.8f};
    const std::vector<float> heights = {-1.0f, 2.0f, 5.0f};
    const backend::ForwardRadiationResult one =
        render_forward(s, 2, 2, heights, 30000, 1, true, 1.0f, brf, 2, 16, 3, 1, {}, 0);
    const backend::ForwardRadiationResult many =
        render_forward(s, 2, 2, heights, 30000, 1, true, 1.0f, brf, 2, 16, 3, 5, {}, 0);
    expect_close(one.grid, many.grid);
    expect_close(one.leaf, many.leaf);
    expect_close(one.brf, many.brf);
    expect_close(one.terrain, many.terrain);
    expect_close(one.incident, many.incident);
    // Three heights are edges, so they bound two layers.
    EXPECT_EQ(one.n_layers, 2);
}

TEST(PhotonRuns, LidarWaveformsAreDeterministic) {
    EmbreeSceneManager s;
    crown_scene(s);
    std::vector<float> origins, directions;
    for (int i = 0; i < 20; ++i) {
        origins.insert(origins.end(), {0.5f * i, 5.0f, 30.0f});
        directions.insert(directions.end(), {0.0f, 0.1f, -1.0f});
    }
    // Each direction (0, 0.1, -1) has length sqrt(0.01 + 1), so this division makes it a unit
    // vector.
    for (float& v : directions) v /= std::sqrt(1.01f);
    auto run = [&](int threads, bool direct) {
        return simulate_lidar(s, origins.data(), directions.data(), 20, 0.002f, 4, 1.0f, 0.1f, 0.15f, 0.0f, 50.0f, 1,
                              4.0f, 1e-12f, 5, direct, threads, {});
    };
    const LidarResult one = run(1, false), many = run(6, false);
    // Exact equality of the whole vectors also covers the order of the returns, not just their
    // values.
    EXPECT_EQ(one.waveform, many.waveform);
    EXPECT_EQ(one.points, many.points);
    EXPECT_GT(one.num_returns, 20);  // crown and ground returns
    // Direct mode on one worker keeps the pulse order.
    const LidarResult direct = run(1, true);
    ASSERT_EQ(direct.num_returns, 20);
    // A return takes 8 consecutive floats, and the last holds the index of its pulse: return 2
    // keeps it at 8 * 2 + 7 = 23.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(direct.points[8 * i + 7], static_cast<float>(i));
    long calls = 0;
    simulate_lidar(s, origins.data(), directions.data(), 20, 0.002f, 0, 1.0f, 0.1f, 0.15f, 0.0f, 50.0f, 1, 4.0f,
                   1e-12f, 5, false, 2, [&](long done, long total, float) {
                       // The callback has to report the finished total in a single call, even with
                       // two workers; a report for each worker would raise `calls` to more than
                       // one.
                       EXPECT_EQ(done, 20);
                       EXPECT_EQ(total, 20);
                       ++calls;
                   });
    EXPECT_EQ(calls, 1);
}
