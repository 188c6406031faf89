// Every stochastic CPU run draws its random streams per sample, path, photon or
// primitive, never per worker: another worker count changes only the order of
// the final additions. (Two calls with the same inputs return the same bits:
// tests/python/test_reproducible_runs.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "embree/backward_renderer.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/flux_renderer.hpp"
#include "embree/forward_renderer.hpp"
#include "embree/lidar_simulator.hpp"
#include "embree/photon_batches.hpp"
#include "media_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::embree;

namespace {

using Outputs = std::vector<std::vector<float>>;

// The crown tile seen by a tilted camera, its primitives at several temperatures.
void crown_scene(EmbreeSceneManager& s) {
    test::crown_tile_scene(s);
    SensorData cam;
    cam.type = 0;
    cam.width = cam.height = 6;
    cam.ortho_w = cam.ortho_h = 10.0f;
    // Three rows of four, with the camera position (5, 5, 40) in the last column. The 0.9 and 0.44
    // entries tilt the view about the x axis by roughly 26 degrees, so the camera looks along (0,
    // 0.44, -0.9).
    const float m[12] = {1, 0, 0, 5, 0, 0.9f, -0.44f, 5, 0, 0.44f, 0.9f, 40};
    std::copy(m, m + 12, cam.cam_xform);
    s.set_sensor(cam);
    std::vector<float> temperatures(s.n_primitives());
    // Seven levels from 280 to 286 repeat over the primitives, so neighbours emit differently and
    // a mixed-up primitive would show in thermal output.
    for (size_t i = 0; i < temperatures.size(); ++i) temperatures[i] = 280.0f + static_cast<float>(i % 7);
    s.set_primitive_temperatures(temperatures);
}

// Turns on all three optional products, because each has its own accumulation that could depend on
// the split among workers. Like the other wrappers, it fixes all arguments but threads.
Outputs camera(EmbreeSceneManager& s, int threads) {
    backend::OpticalProductRequest request;
    request.standard_error = request.event_aov = request.scattering_order = true;
    request.max_output_order = 2;
    const backend::OpticalProductResult r = render_backward(s, 6, 8, 3, threads, {}, request);
    return {r.radiance, r.standard_error, r.event_aov, r.scattering_order};
}

// Returns the separate direct and diffuse grids beside the total, so an error that cancels in the
// sum still shows.
Outputs forward(EmbreeSceneManager& s, int threads) {
    const float brf[6] = {0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.8f};
    const backend::ForwardRadiationResult r =
        render_forward(s, 3, 2, {-1.0f, 2.0f, 5.0f}, 40000, 1, true, 0.7f, brf, 2, 16, 3, threads, {}, 0);
    return {r.grid, r.leaf, r.brf, r.albedo, r.terrain, r.escaped, r.incident, r.grid_direct, r.grid_diffuse};
}

Outputs flux(EmbreeSceneManager& s, int threads) {
    const backend::FluxResult r = render_flux(s, 3, 2, 40000, 1, 0.7f, 2, 16, 3, threads, {}, true);
    return {r.downwelling, r.upwelling, r.downwelling_direct, r.downwelling_diffuse, r.grid, r.leaf,
            r.terrain, r.escaped, r.incident, r.grid_direct};
}

LidarResult lidar(EmbreeSceneManager& s, int threads, bool direct) {
    std::vector<float> origins, directions;
    // Forty beams start at height 30, from x = 0 to 9.75 in steps of 0.25. Their slope of 0.1
    // gives a squared length of 0.01 + 1 = 1.01, so dividing by its root makes the directions unit
    // vectors.
    for (int i = 0; i < 40; ++i) {
        origins.insert(origins.end(), {0.25f * i, 5.0f, 30.0f});
        directions.insert(directions.end(), {0.0f, 0.1f / std::sqrt(1.01f), -1.0f / std::sqrt(1.01f)});
    }
    return simulate_lidar(s, origins.data(), directions.data(), 40, 0.002f, 4, 1.0f, 0.1f, 0.15f, 0.0f, 50.0f, 1,
                          4.0f, 1e-12f, 5, direct, threads, {});
}

// The run cases use band type 0 for shortwave and 1 for longwave. The sun and sky values are
// passed by address, as arrays of a single band.
Outputs energy_balance(EmbreeSceneManager& s, int threads, int band_type) {
    const float sun = 800.0f, sky = 30.0f;
    const std::vector<float> albedos(s.n_primitives(), 0.3f);
    const EnergyBalanceRadiationResult r =
        render_energy_balance(s, 32, 8, band_type, &sun, &sky, 100.0f, 0.3f, 0.2f, 1.0f, true, albedos.data(),
                              nullptr, nullptr, nullptr, threads);
    return {r.top, r.bottom};
}

Outputs multiband(EmbreeSceneManager& s, int threads) {
    const float sun[2] = {800.0f, 400.0f}, sky[2] = {30.0f, 10.0f};
    // One value per band and primitive. Reflectance 0.4 plus transmittance 0.3 leaves 0.3
    // absorbed, so scattered energy dies out.
    const size_t values = 2 * s.n_primitives();
    const std::vector<float> reflectance(values, 0.4f), transmittance(values, 0.3f);
    const EnergyBalanceRadiationResult r = render_energy_balance_multiband(
        s, 2, 32, 6, sun, sky, nullptr, 0.3f, 0.2f, 1.0f, true, nullptr, reflectance.data(), reflectance.data(),
        transmittance.data(), threads);
    return {r.top, r.bottom, r.sunlit_fraction};
}

// Gives all renderers one call shape, so a single test body can compare them whatever their own
// result types are.
struct RunCase {
    std::string name;
    std::function<Outputs(EmbreeSceneManager&, int)> run;
};

// The list is a local static, built on first use, because the suite instantiation below needs its
// size and must not depend on the initialization order of globals.
const std::vector<RunCase>& run_cases() {
    static const std::vector<RunCase> cases = {
        {"camera", camera},
        {"forward", forward},
        {"flux", flux},
        {"lidar_waveform",
         [](EmbreeSceneManager& s, int t) {
             const LidarResult r = lidar(s, t, false);
             return Outputs{r.waveform, r.points};
         }},
        {"lidar_direct",
         [](EmbreeSceneManager& s, int t) {
             const LidarResult r = lidar(s, t, true);
             return Outputs{r.waveform, r.points};
         }},
        {"energy_balance_shortwave", [](EmbreeSceneManager& s, int t) { return energy_balance(s, t, 0); }},
        {"energy_balance_longwave", [](EmbreeSceneManager& s, int t) { return energy_balance(s, t, 1); }},
        {"energy_balance_multiband", multiband},
    };
    return cases;
}

// The parameter is an index into run_cases(), which keeps it cheap to copy and print. GoogleTest
// builds a new fixture for each case, so cases do not share a scene, while the worker counts
// within a case do.
class WorkerCountRun : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { crown_scene(scene); }
    const RunCase& run_case() const { return run_cases()[GetParam()]; }
    EmbreeSceneManager scene;
};

// These names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
std::string case_name(const ::testing::TestParamInfo<size_t>& info) { return run_cases()[info.param].name; }

}  // namespace

TEST_P(WorkerCountRun, ChangesOnlyTheLastBits) {
    const Outputs one = run_case().run(scene, 1);
    // Two empty or all-zero results would agree trivially, so the single-worker baseline must
    // contain some signal first.
    ASSERT_TRUE(std::any_of(one.begin(), one.end(), [](const std::vector<float>& v) {
        return std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; });
    })) << run_case().name;
    for (int threads : {2, 8}) {
        const Outputs many = run_case().run(scene, threads);
        ASSERT_EQ(one.size(), many.size());
        for (size_t k = 0; k < one.size(); ++k) {
            ASSERT_EQ(one[k].size(), many[k].size()) << run_case().name << " output " << k;
            // The bound is relative to the larger magnitude: near 800 it allows a difference of
            // 8e-4. Two zeros pass because the comparison includes equality, while a zero against
            // a nonzero value fails, and so does a NaN on either side.
            for (size_t i = 0; i < one[k].size(); ++i)
                EXPECT_LE(std::fabs(one[k][i] - many[k][i]), 1e-6f * std::max(std::fabs(one[k][i]), std::fabs(many[k][i])))
                    << run_case().name << " output " << k << " element " << i << " at " << threads << " workers";
        }
    }
}

// The range excludes its end, so the indices stop at the last case.
INSTANTIATE_TEST_SUITE_P(CpuRuns, WorkerCountRun, ::testing::Range(size_t{0}, run_cases().size()), case_name);

TEST(PhotonChunks, EveryPhotonOnceEachSlotInOrderWhateverIsHeld) {
    // 1000 photons from 100 on: 16 chunks, the last one short, dealt to 3 slots.
    PhotonChunks chunks(100, 1100, 3);
    // Indexed by photon number; the first 100 entries lie before the range and must stay at zero.
    std::vector<int> seen(1100, 0);
    // Starting at -1 lets the first chunk of each slot pass the ascending order check.
    std::vector<int64_t> last(3, -1);
    int slot = 0, other = 0;
    int64_t begin = 0, stop = 0, b2 = 0, s2 = 0;
    ASSERT_TRUE(chunks.take(slot, begin, stop));  // held: the next take goes to another slot
    ASSERT_TRUE(chunks.take(other, b2, s2));
    EXPECT_NE(slot, other);
    // The second chunk is released and counted here, while the first is still held and gets
    // counted on the first turn of the loop.
    chunks.release(other);
    for (int64_t p = b2; p < s2; ++p) ++seen[p];
    last[other] = b2;
    for (;;) {
        for (int64_t p = begin; p < stop; ++p) ++seen[p];
        EXPECT_GT(begin, last[slot]);
        // Chunk k belongs to slot k % 3 however the takes interleave: begin = 100 is chunk 0 and
        // slot 0. This fixed dealing gives each slot the same photons in the same order, whichever
        // worker takes them.
        EXPECT_EQ((begin - 100) / kPhotonChunk % 3, slot);
        last[slot] = begin;
        chunks.release(slot);
        if (!chunks.take(slot, begin, stop)) break;
    }
    for (int64_t p = 0; p < 1100; ++p) EXPECT_EQ(seen[p], p >= 100 ? 1 : 0) << p;
    // A single worker needs one slot. Eight workers get nine, so one is still free when each of
    // them holds a slot.
    EXPECT_EQ(photon_tally_slots(1), 1);
    EXPECT_EQ(photon_tally_slots(8), 9);
}
