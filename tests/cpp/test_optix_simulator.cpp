// The Simulator on the stand-in CUDA runtime, kernels and OptiX pipeline calls:
// PTX reading, pipeline building and teardown, buffer reuse and growth, and the
// host side of the runs (argument checks, launch records, downloads).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/lidar.hpp"
#include "core/physiology/coupled_processes.hpp"
#include "optix/simulator.hpp"
#include "optix_fake_kernels.hpp"
#include "optix_fake_pipelines.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;


// The flux run builds the pipelines lazily, so the missing file surfaces as an error of the run
// itself. The same Simulator is then used again, which shows that a failed build leaves no state
// that blocks a later one.
TEST_F(SimulatorTest, MissingPtxFailsWithItsPathAndALaterRunRetriesTheBuild) {
    build_two_triangles();
    // The fixture has already put the PTX files in ptx_dir, so removing one makes exactly that
    // read fail. The expected message joins directory and file name with a plain slash.
    fs::remove(ptx_dir / "raygen_forward.ptx");
    Simulator::FluxParams p;
    p.nx = p.ny = 2;
    p.num_photons = 10;
    EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, p); }),
              "Cannot open PTX: " + ptx_dir.string() + "/raygen_forward.ptx");
    EXPECT_EQ(fake::pipeline_state().live_objects(), 0u);  // the half-built family was released
    std::ofstream(ptx_dir / "raygen_forward.ptx") << "// ptx";
    // Whatever the run prints is captured and dropped to keep the test log readable. The error
    // goes into a local first, so the capture has ended before the check can report a failure.
    testing::internal::CaptureStdout();
    const std::string error = error_of([&] { sim->simulate_flux(*scene, p); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
}

// A compile failure has two outputs, and both are pinned: the exception names the module, while
// the compiler log goes to stderr with the module name in brackets.
TEST_F(SimulatorTest, FailedModuleCompileNamesTheModule) {
    build_two_triangles();
    // The value is a zero-based index of the module creation to fail, so 1 lets the first module
    // through and stops at the second.
    fake::pipeline_state().fail_module_create = 1;  // closesthit
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { sim->init(); }), "Module create failed: closesthit");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Module closesthit] fake compile error\n");
}

// All three pipeline families and the path buffers are made first, so the teardown has something
// of each kind to release. Cleanup must reset every handle it frees, because it runs again by hand
// here and once more in the destructor.
TEST_F(SimulatorTest, CleanupReleasesEverythingOnceAndClearsItsHandles) {
    build_two_triangles();
    sim->init();
    sim->init_eb_pipeline();
    sim->init_tvl_pipeline();
    sim->allocate_buffers(64, 2);
    sim->cleanup();
    EXPECT_EQ(fake::pipeline_state().live_objects(), 0u);
    // A null main pipeline is also what tells the next init that it has to build, which the last
    // two lines rely on.
    EXPECT_EQ(sim->main_pipeline(), nullptr);
    sim->cleanup();  // and again from the destructor: nothing is released twice
    EXPECT_EQ(fake::pipeline_state().stray_destroys, 0);
    sim->init();  // a cleaned-up Simulator builds again on its next run
    EXPECT_NE(sim->main_pipeline(), nullptr);
}

// Counts device allocations instead of comparing pointers: an equal-sized request must add none,
// and a changed band count must replace only the buffers whose size depends on it.
TEST_F(SimulatorTest, PathBuffersAreReusedForEqualSizesAndCheckedForOverflow) {
    sim->allocate_buffers(1024, 3);
    const int after_first = fake::state().malloc_calls;
    sim->allocate_buffers(1024, 3);
    sim->allocate_film(100, 3);
    const int after_film = fake::state().malloc_calls;
    sim->allocate_film(100, 3);
    EXPECT_EQ(fake::state().malloc_calls, after_film);
    // The repeated allocate_buffers call lies between the two counts as well, so a difference of
    // one means that it allocated nothing and the film took a single buffer.
    EXPECT_EQ(after_film, after_first + 1);
    sim->allocate_buffers(1024, 4);
    EXPECT_EQ(fake::state().malloc_calls, after_film + 4);  // hits, rngs, tp, rad; params kept
    // Each argument fits a signed 32-bit integer, but the product does not: 2,000,000,000 x 64 is
    // 128,000,000,000, and 2^30 x 8 is 2^33. The check therefore has to multiply in a wider type,
    // before any allocation.
    EXPECT_EQ(error_of([&] { sim->allocate_buffers(2000000000, 64); }), "paths x bands exceeds native device indexing");
    EXPECT_EQ(error_of([&] { sim->allocate_film(1 << 30, 8); }), "film exceeds native device indexing");
}

// Follows one buffer through first use, reuse, growth and a failed growth. The caller owns both
// the pointer and the capacity, and the two must change together or not at all.
TEST_F(SimulatorTest, LidarBuffersGrowByHalfAndKeepTheOldBufferWhenAllocationFails) {
    DevicePtr buffer = 0;
    size_t capacity = 0;
    // With capacity 0 the request is met exactly: 100 gives 100, with no spare room on the first
    // allocation.
    sim->ensure_lidar_buffer(buffer, capacity, 100, "lidar raw waveform");
    EXPECT_EQ(capacity, 100u);
    const DevicePtr first = buffer;
    sim->ensure_lidar_buffer(buffer, capacity, 80, "lidar raw waveform");
    EXPECT_EQ(buffer, first);
    // Growth takes the larger of the request and one and a half times the old capacity. Here 120
    // is more than 100, and 100 x 1.5 = 150 covers it, so the capacity becomes 150.
    sim->ensure_lidar_buffer(buffer, capacity, 120, "lidar raw waveform");
    EXPECT_EQ(capacity, 150u);
    // The counter holds the number of allocations made so far, which is also the zero-based index
    // of the next one. This makes exactly the next allocation fail.
    fake::state().fail_malloc_call = fake::state().malloc_calls;
    const DevicePtr kept = buffer;
    EXPECT_EQ(error_of([&] { sim->ensure_lidar_buffer(buffer, capacity, 400, "lidar raw waveform"); }),
              "CUDA: lidar raw waveform - fake CUDA error 2");
    // The new buffer has to be obtained before the old one is freed. Freeing first would leave the
    // caller with a dangling pointer and a capacity of 150 after the error.
    EXPECT_EQ(buffer, kept);
    EXPECT_EQ(capacity, 150u);
    // The buffer belongs to this test and not to the Simulator, so no cleanup call would release
    // it.
    fake::device_free(buffer);
}

// ---- lidar ----

namespace {

// A small valid request that the lidar tests start from and then spoil in one place. Both pulses
// start at z = 10 and look straight down, one at x = 0 and one at x = 1, so a return at range 5
// lies at z = 5.
Simulator::LiDARLaunchParams two_pulses() {
    Simulator::LiDARLaunchParams p;
    p.num_pulses = 2;
    // Flat triples, three values per pulse in pulse order; the directions use the same layout.
    p.pulse_origins = {0, 0, 10, 1, 0, 10};
    p.pulse_directions = {0, 0, -1, 0, 0, -1};
    p.beam_samples_per_dim = 2;
    p.range_resolution = 0.5f;
    p.max_range = 20.0f;
    p.pulse_fwhm_ns = 2.0f;
    p.peak_threshold = 0.0f;
    p.max_returns_per_pulse = 3;
    return p;
}

// The lidar program stand-in: a return in bin 10 (pulse 0) and bins 6 and 30 (pulse 1).
void raw_returns(const fake::LaunchCall& c) {
    const LaunchParams p = fake::launch_record(c);
    if (p.lidar_direct_mode) {
        float* points = static_cast<float*>(fake::host(p.lidar_direct_points));
        // Two records of six values: x, y, z, intensity, pulse index and range. The second reads
        // as the point (1, 0, 4) with intensity 0.25 from pulse 1 at range 6, which agrees with
        // its origin at z = 10.
        const float two[12] = {0, 0, 5, 0.5f, 0, 5, 1, 0, 4, 0.25f, 1, 6};
        std::memcpy(points, two, sizeof two);
        *static_cast<uint32_t*>(fake::host(p.lidar_direct_count)) = 2;
        return;
    }
    // The waveform holds one row of bins per pulse, so bin b of pulse q is at q * bins + b. Just
    // three bins are written; the others must already be zero when the launch starts, or the
    // comparison with the CPU reference would not hold.
    float* raw = static_cast<float*>(fake::host(p.lidar_raw_waveform));
    const int bins = p.lidar_num_bins;
    raw[10] = 1.0f;
    raw[bins + 6] = 2.0f;
    raw[bins + 30] = 0.5f;
}

}  // namespace

// The device supplies only the raw waveform. Convolution and peak finding are then compared with
// the CPU functions run on the same input, which ties the two back ends to one result.
TEST_F(SimulatorTest, LidarWaveformRunAgreesWithTheCpuPostProcessing) {
    build_two_triangles();
    fake::pipeline_state().device_program = &raw_returns;
    const Simulator::LiDARLaunchParams p = two_pulses();
    const Simulator::LiDARResult r = sim->simulate_lidar(*scene, p);
    EXPECT_EQ(r.num_bins, lidar::range_bin_count(p.min_range, p.max_range, p.range_resolution));
    ASSERT_EQ(r.waveform.size(), size_t(2) * r.num_bins);
    // CPU reference over the same raw waveform.
    std::vector<float> raw(2 * r.num_bins, 0.0f), conv(raw.size()), points;
    // Must stay in step with the bins that raw_returns writes, since this is the CPU side's copy
    // of the same signal.
    raw[10] = 1.0f, raw[r.num_bins + 6] = 2.0f, raw[r.num_bins + 30] = 0.5f;
    const lidar::PulseKernel kernel = lidar::make_pulse_kernel(p.pulse_fwhm_ns, p.range_resolution);
    // Pulses are processed one row at a time and in order, because append_waveform_peaks adds to a
    // shared list and the order of the points is part of the comparison.
    for (int q = 0; q < 2; ++q) {
        lidar::convolve_waveform(raw.data() + q * r.num_bins, conv.data() + q * r.num_bins, r.num_bins, 1, kernel);
        lidar::append_waveform_peaks(
            conv.data() + q * r.num_bins, r.num_bins, 1, {p.min_range, p.max_range, p.range_resolution, r.num_bins},
            {p.pulse_origins[3 * q], 0, 10}, {0, 0, -1}, q, p.peak_threshold, p.max_returns_per_pulse, points);
    }
    // Exact equality, with no tolerance: both sides have to do the same float operations in the
    // same order.
    EXPECT_EQ(r.waveform, conv);
    EXPECT_EQ(r.points, points);
    // One peak from pulse 0 and two from pulse 1, all under the limit of three returns per pulse.
    EXPECT_EQ(r.num_returns, 3);
    const LaunchParams lp = fake::launch_record(fake::pipeline_state().launches.back());
    EXPECT_EQ(lp.lidar_num_beam_samples, 5);  // beam_samples_per_dim 2
    // One path per beam sample and pulse: 5 samples x 2 pulses = 10. The launch has the same
    // shape, with samples across its width and pulses down its height.
    EXPECT_EQ(lp.num_paths, 10u);
    EXPECT_EQ(lp.max_depth, 1);
    EXPECT_EQ(lp.rr_depth, 999);
    // The kernel has a centre bin and equal halves on both sides, so its length is always odd.
    EXPECT_EQ(lp.lidar_kernel_length, 2 * lp.lidar_kernel_half_width + 1);
    EXPECT_EQ(fake::pipeline_state().launches.back().width, 5u);
    EXPECT_EQ(fake::pipeline_state().launches.back().height, 2u);
}

// In direct mode the device returns finished points, so the host does no waveform work and only
// rearranges the records into the point layout of the waveform mode.
TEST_F(SimulatorTest, LidarDirectModeReturnsSingleReturnPointsAndNoWaveform) {
    build_two_triangles();
    fake::pipeline_state().device_program = &raw_returns;
    Simulator::LiDARLaunchParams p = two_pulses();
    p.direct_mode = true;
    const Simulator::LiDARResult r = sim->simulate_lidar(*scene, p);
    EXPECT_TRUE(r.waveform.empty());
    EXPECT_EQ(r.num_returns, 2);
    // Eight values per point: x, y, z, intensity, return number, number of returns, range, pulse
    // index. The six-value device record (1, 0, 4, 0.25, 1, 6) becomes (1, 0, 4, 0.25, 1, 1, 6,
    // 1): the two ones in the middle are added and range moves ahead of the pulse index.
    const std::vector<float> expected = {0, 0, 5, 0.5f, 1, 1, 5, 0, 1, 0, 4, 0.25f, 1, 1, 6, 1};
    EXPECT_EQ(r.points, expected);
    // A direct run casts a single ray per pulse, even though the request still asks for two beam
    // samples per dimension.
    EXPECT_EQ(fake::launch_record(fake::pipeline_state().launches.back()).lidar_num_beam_samples, 1);
}

TEST_F(SimulatorTest, LidarRefusesBadArgumentsBeforeAnyDeviceWork) {
    build_two_triangles();
    // Taken after the scene is built, so that the scene's own uploads do not count against the
    // refused runs.
    const int mallocs = fake::state().malloc_calls;
    Simulator::LiDARLaunchParams p = two_pulses();
    p.pulse_origins.pop_back();
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, p); }),
              "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
    // Each case starts again from a valid request, so the message can only come from the one value
    // changed after it.
    p = two_pulses();
    p.pulse_fwhm_ns = 0.0f;
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, p); }), "LiDAR pulse_fwhm_ns must be positive and finite");
    p = two_pulses();
    p.max_range = -1.0f;
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, p); }), "LiDAR max_range must not be below min_range");
    p = two_pulses();
    p.num_pulses = 0;
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, p); }), "No pulses to simulate.");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
}

// Switching to the lidar variant replaces the main pipeline. The new one must exist before the old
// one is destroyed, so that a failed creation leaves the Simulator with a working pipeline.
TEST_F(SimulatorTest, LidarPipelineIsMadeBeforeTheOldOneIsReleased) {
    build_two_triangles();
    sim->init();
    const OptixPipeline before = sim->main_pipeline();
    // Aims the fault at the next creation, counted from zero. init has already made its pipelines,
    // so the one that fails is the lidar pipeline.
    fake::pipeline_state().fail_pipeline_create = fake::pipeline_state().pipeline_creates;
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, two_pulses()); }), "OptiX: pipeline+lidar (7250)");
    EXPECT_EQ(sim->main_pipeline(), before);  // still alive and usable
    EXPECT_TRUE(fake::pipeline_state().pipelines.count(reinterpret_cast<uintptr_t>(before)));
    EXPECT_FALSE(sim->lidar_variant_built());
    // The fault applied to one creation only, so the same call now succeeds without any reset, and
    // the old pipeline is released once its successor is in place.
    EXPECT_NO_THROW(sim->simulate_lidar(*scene, two_pulses()));
    EXPECT_TRUE(sim->lidar_variant_built());
    EXPECT_NE(sim->main_pipeline(), before);
    EXPECT_FALSE(fake::pipeline_state().pipelines.count(reinterpret_cast<uintptr_t>(before)));
}

// Scene and traversable handle stay the same when a mesh is uploaded again, so neither can signal
// that the records are out of date. The table has to be rewritten on each run, or the hit programs
// would read the old mesh's buffers.
TEST_F(SimulatorTest, LidarShaderBindingTableIsRebuiltOnEveryRun) {
    build_two_triangles();
    sim->simulate_lidar(*scene, two_pulses());
    const ShaderBindingTable first = fake::pipeline_state().launches.back().sbt;
    EXPECT_EQ(first.hitgroup_record_count, 4u);  // two meshes, radiance and shadow
    scene->upload_mesh(1);                       // a rebuilt mesh: same scene, same handle
    sim->simulate_lidar(*scene, two_pulses());
    const ShaderBindingTable second = fake::pipeline_state().launches.back().sbt;
    EXPECT_NE(second.hitgroup_record_base, 0u);
    const uint8_t* hit = static_cast<const uint8_t*>(fake::host(second.hitgroup_record_base));
    const HitGroupData now = scene->get_hitgroup_data()[1];
    // Records are 80 bytes apart and start with the 32-byte OptiX header. With two records per
    // mesh, mesh 1 begins at record 2, so its data is at byte 2 x 80 + 32 = 192.
    EXPECT_EQ(std::memcmp(hit + 2 * 80 + 32, &now, sizeof now), 0);  // the records carry the current mesh
}

// ---- photon runs ----

TEST_F(SimulatorTest, FluxRefusesAMismatchedBandCountAndBadGrids) {
    // This scene has two bands, so asking for three is a mismatch, and two is the value that lets
    // the later cases reach their own checks.
    build_two_triangles();
    Simulator::FluxParams p;
    p.nx = p.ny = 4;
    p.num_photons = 100;
    p.num_bands = 3;
    EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, p); }), "flux num_bands must match the scene's band count");
    p.num_bands = 2;
    p.num_photons = -5;
    EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, p); }), "simulate_flux: num_photons must be > 0");
    p.num_photons = 100;
    // 65536 x 65536 is 2^32, which wraps to 0 in 32-bit arithmetic. The count has to be formed in
    // a wider type, or this grid would pass as an empty one.
    p.nx = 65536, p.ny = 65536;
    EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, p); }),
              "flux grid element count exceeds signed device index range");
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
}

// One request is carried through all the cases: each fault is put right before the next is set, so
// the order of the assignments matters.
TEST_F(SimulatorTest, ForwardAppliesTheFluxRunsChecksAndRefusesShortDirections) {
    build_two_triangles();
    Simulator::ForwardParams p;
    p.nx = p.ny = 2;
    p.layer_heights = {0.0f, 1.0f};
    p.num_photons = 100;
    p.num_brf_dirs = 2;
    // Two directions need six values and this holds five; the push_back below supplies the missing
    // one.
    p.brf_directions = {0, 0, 1, 0, 1};
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, p); }), "brf_directions must hold num_brf_dirs * 3 values");
    p.brf_directions.push_back(0);
    p.num_photons = -1;
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, p); }), "forward photon count must not be negative");
    p.num_photons = 100;
    p.nx = 65536, p.ny = 65536;
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, p); }),
              "forward grid element count exceeds signed device index range");
    p.nx = 0;
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, p); }),
              "forward grid dimensions and band count must be positive");
    p.nx = p.ny = 2;
    // Layers lie between neighbouring heights, so a single height bounds none.
    p.layer_heights = {1.0f};
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, p); }), "layer_heights needs at least 2 values");
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
}

TEST_F(SimulatorTest, ForwardRunLaunchesItsBatchesAndReadsItsTallies) {
    build_two_triangles();
    Simulator::ForwardParams p;
    p.nx = 3, p.ny = 2;
    p.layer_heights = {0.0f, 0.5f, 1.0f};
    p.num_photons = 3000;
    p.num_brf_dirs = 1;
    p.brf_directions = {0, 0, 1};
    p.per_leaf = true;
    std::vector<long> progress;
    // The callback's first argument is the running number of photons done, so a run that fits in
    // one batch reports once, with the full 3000.
    p.progress = [&](long done, long, float) { progress.push_back(done); };
    testing::internal::CaptureStdout();
    const backend::ForwardRadiationResult r = sim->simulate_forward(*scene, p);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fake::pipeline_state().launches.size(), 1u);
    const LaunchParams lp = fake::launch_record(fake::pipeline_state().launches[0]);
    EXPECT_EQ(lp.batch_photons, 3000);
    EXPECT_EQ(lp.height, 3u);
    // One leaf element for each of the 13 primitives of the fixture's scene, because per_leaf is
    // set.
    EXPECT_EQ(lp.num_leaf_elements, 13);
    // 3 x 2 cells, two layers between the three heights, and two bands: 24 values.
    EXPECT_EQ(r.grid.size(), size_t(3 * 2 * 2 * 2));
    EXPECT_EQ(r.leaf.size(), size_t(13 * 2));
    EXPECT_EQ(r.brf.size(), 2u);
    EXPECT_EQ(r.escaped.size(), 2u);
    EXPECT_EQ(r.identity.executor, "optix.cuda.optical_brf");
    EXPECT_EQ(progress, std::vector<long>{3000});
}

// ---- the coupled energy-balance process ----

TEST_F(SimulatorTest, EnergyBalanceProcessCouplesTheDeviceSolveLikeTheCpuLoop) {
    build_two_triangles();
    const size_t n = scene->n_primitives();
    ASSERT_EQ(n, 13u);
    // Analytic longwave: every face receives 300 W m-2, whatever the temperatures.
    fake::pipeline_state().device_program = [n](const fake::LaunchCall& c) {
        const LaunchParams p = fake::launch_record(c);
        float* top = static_cast<float*>(fake::host(p.eb_top));
        float* bottom = static_cast<float*>(fake::host(p.eb_bottom));
        // Band type 1 is the longwave launch and gets 300; the shortwave launch gets 500. The CPU
        // side below is fed the same two numbers.
        const float incident = p.eb_band_type == 1 ? 300.0f : 500.0f;
        for (size_t i = 0; i < n; ++i) top[i] = bottom[i] = incident;
    };
    std::vector<uint8_t> active(n, 1);
    // One inactive element and one single-sided element go in among the ordinary ones, so that
    // both special paths are part of the comparison.
    active[3] = 0;
    std::vector<float> t0(n, 295.0f), emissivity(n, 0.96f), sides(n, 2.0f), kh(n, 20.0f), ke(n, 0.05f), ground(n, 5.0f),
        albedo(n, 0.2f);
    sides[0] = 1.0f;
    backend::EnergyBalanceProcessRequestView v;
    v.n_elements = static_cast<int32_t>(n);
    v.active = {active.data(), n};
    v.initial_temperature = {t0.data(), n};
    v.emissivity = {emissivity.data(), n};
    v.sidedness = {sides.data(), n};
    v.sensible_derivative = {kh.data(), n};
    v.latent_coefficient = {ke.data(), n};
    v.ground_heat = {ground.data(), n};
    v.sw_albedo = {albedo.data(), n};
    v.air_temperature = 293.0f;
    v.vapor_pressure = 1200.0f;
    v.sky_lw_radiance = 300.0f;
    v.n_samples = 4;
    v.max_iterations = 20;
    v.convergence_tolerance = 1e-3f;
    v.damping = 0.7f;
    v.newton_max_iterations = 30;
    v.newton_tolerance = 1e-4f;
    const backend::EnergyBalanceProcessResult gpu = sim->execute_energy_balance_process(*scene, v);

    physiology::LongwaveExchange exchange;
    // Temperatures can be ignored here because the incident longwave is constant; with real
    // transport they would change the emission between iterations.
    exchange.set_temperatures = [](const std::vector<float>&) {};
    exchange.transport = [n] {
        return physiology::IncidentRadiation{std::vector<float>(n, 300.0f), std::vector<float>(n, 300.0f)};
    };
    const backend::EnergyBalanceProcessResult cpu = physiology::run_energy_balance_process(v, exchange, [n] {
        return physiology::IncidentRadiation{std::vector<float>(n, 500.0f), std::vector<float>(n, 500.0f)};
    });
    // Compared without a tolerance, iteration counts included, so the two loops must update and
    // stop in the same way.
    EXPECT_EQ(gpu.temperature, cpu.temperature);
    EXPECT_EQ(gpu.absorbed_shortwave, cpu.absorbed_shortwave);
    EXPECT_EQ(gpu.absorbed_longwave, cpu.absorbed_longwave);
    EXPECT_EQ(gpu.net_radiation, cpu.net_radiation);
    EXPECT_EQ(gpu.element_converged, cpu.element_converged);
    EXPECT_EQ(gpu.iterations, cpu.iterations);
    EXPECT_EQ(gpu.converged, cpu.converged);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.energy_balance_process");
    EXPECT_EQ(gpu.temperature[3], 295.0f);              // inactive: kept
    EXPECT_EQ(gpu.absorbed_shortwave_bottom[0], 0.0f);  // one-sided

    // One value short of the primitive count. The pointer alone cannot reveal that, which is why
    // the count travels beside it.
    std::vector<float> short_albedo(n - 1, 0.2f);
    Simulator::EnergyBalanceParams eb;
    eb.band_type = 0;
    eb.sw_albedos = short_albedo.data();
    eb.sw_albedos_count = short_albedo.size();
    EXPECT_EQ(error_of([&] { sim->run_energy_balance(*scene, eb); }),
              "run_energy_balance: sw_albedos must have one value per primitive");
    // The request now describes 12 elements for a scene of 13. Only the refusal is checked, not
    // its wording.
    v.n_elements = static_cast<int32_t>(n) - 1;
    EXPECT_NE(error_of([&] { sim->execute_energy_balance_process(*scene, v); }), "");
}

// ---- microwave ----

TEST_F(SimulatorTest, MicrowaveRefusesNarrowTablesAndStrayMapEntriesBeforeDeviceWork) {
    build_two_triangles();
    Simulator::MicrowaveParams p;
    p.frequency = 1.4e9f;
    MicrowaveMaterialInput veg;
    veg.type = 2;
    veg.n_cti = veg.n_cts = veg.n_dphi = 2;
    // The table needs 2 x 2 x 2 x 16 = 128 values and gets 127, so the check is tested right at
    // its limit.
    veg.mueller_lut.assign(2 * 2 * 2 * 16 - 1, 0.0f);
    veg.cdf_cos_theta.assign(4, 0.0f);
    veg.cdf_dphi.assign(8, 0.0f);
    p.materials = {veg};
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(error_of([&] { sim->simulate_microwave(*scene, p); }),
              "microwave material 0: mueller_lut is shorter than n_cti x n_cts x n_dphi x 16");
    p.materials[0].mueller_lut.push_back(0.0f);
    // With one material the valid entries are 0 and -1. The fault is tried on the active run,
    // while the short table was tried on the passive one.
    p.material_map = {0, 1};
    EXPECT_EQ(error_of([&] { sim->simulate_active_microwave(*scene, p); }),
              "microwave material_map entry 1 must be -1 or a material index below 1");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    p.material_map = {0, -1};
    const std::vector<float> image = sim->simulate_microwave(*scene, p);
    EXPECT_TRUE(image.empty());  // the scene has no camera image: no pixels
}

// Drives the photosynthesis loop on the device and on the CPU with the same constant longwave and
// expects equal results, sunlit and shaded inputs included.
TEST_F(SimulatorTest, DynamicPhotosynthesisKeepsOneDeviceWorkspaceAndMatchesTheCpuLoop) {
    build_two_triangles();
    const size_t n = scene->n_primitives();
    fake::pipeline_state().device_program = [n](const fake::LaunchCall& c) {
        const LaunchParams p = fake::launch_record(c);
        float* top = static_cast<float*>(fake::host(p.eb_top));
        float* bottom = static_cast<float*>(fake::host(p.eb_bottom));
        for (size_t i = 0; i < n; ++i) top[i] = bottom[i] = 320.0f;
    };
    std::vector<uint8_t> active(n, 1), fluorescent(n, 1);
    // Elements 2 and 5 take the inactive and the non-fluorescent branch, and the others take the
    // ordinary one.
    active[2] = 0;
    fluorescent[5] = 0;
    std::vector<float> apar(n, 800.0f), sw(n, 250.0f), t0(n, 298.0f), emissivity(n, 0.97f), sides(n, 2.0f),
        width(n, 0.05f), stomata(n, 1.0f), vcmax(n, 60.0f), jmax(n, 120.0f), rd(n, 1.0f), slope(n, 9.0f),
        intercept(n, 0.01f), qy(n, 0.5f), sunlit(n, 0.6f), apar_sun(n, 1000.0f), apar_shade(n, 300.0f),
        sw_sun(n, 400.0f), sw_shade(n, 100.0f);
    // The spans only point into the vectors, so the vectors have to outlive both solver calls and
    // must not be resized.
    const auto span = [n](const std::vector<float>& v) { return backend::FloatSpan{v.data(), n}; };
    backend::DynamicPhotosynthesisProcessRequestView v;
    v.n_elements = static_cast<int32_t>(n);
    v.active = {active.data(), n};
    v.fluorescent = {fluorescent.data(), n};
    v.apar = span(apar), v.absorbed_shortwave = span(sw), v.initial_temperature = span(t0);
    v.emissivity = span(emissivity), v.sidedness = span(sides), v.leaf_width = span(width);
    v.stomata_sides = span(stomata), v.vcmax25 = span(vcmax), v.jmax25 = span(jmax), v.rd25 = span(rd);
    v.ball_berry_slope = span(slope), v.ball_berry_intercept = span(intercept), v.quantum_yield = span(qy);
    v.conditional = true;
    v.sunlit_fraction = span(sunlit), v.apar_sunlit = span(apar_sun), v.apar_shaded = span(apar_shade);
    v.shortwave_sunlit = span(sw_sun), v.shortwave_shaded = span(sw_shade);
    v.co2 = 400.0f, v.relative_humidity = 0.6f, v.air_temperature = 296.0f, v.vapor_pressure = 1500.0f;
    v.pressure = 101.325f, v.wind = 1.5f, v.sky_lw_radiance = 320.0f, v.n_samples = 4;
    v.max_iterations = 15, v.convergence_tolerance = 1e-3f, v.damping = 0.8f;
    v.physiology_max_iterations = 40, v.physiology_tolerance = 1e-3f;
    const backend::DynamicPhotosynthesisProcessResult gpu = sim->execute_photosynthesis_process_dynamic(*scene, v);

    physiology::LongwaveExchange exchange;
    exchange.set_temperatures = [](const std::vector<float>&) {};
    exchange.transport = [n] {
        return physiology::IncidentRadiation{std::vector<float>(n, 320.0f), std::vector<float>(n, 320.0f)};
    };
    const backend::DynamicPhotosynthesisProcessResult cpu = physiology::run_dynamic_photosynthesis(v, exchange);
    EXPECT_EQ(gpu.temperature, cpu.temperature);
    EXPECT_EQ(gpu.an, cpu.an);
    EXPECT_EQ(gpu.phi_f, cpu.phi_f);
    EXPECT_EQ(gpu.an_sunlit, cpu.an_sunlit);
    EXPECT_EQ(gpu.latent_heat, cpu.latent_heat);
    EXPECT_EQ(gpu.element_converged, cpu.element_converged);
    EXPECT_EQ(gpu.iterations, cpu.iterations);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.photosynthesis_process_dynamic");
    EXPECT_NE(scene->get_scene_data().primitive_temperatures, 0u);  // the coupled temperatures stay in the scene
}

// The image has 8 x 4 = 32 pixels, so one pass has 32 paths. The 40 samples per pixel are split
// into passes of 16, 16 and 8.
TEST_F(SimulatorTest, CameraRunSplitsPassesAndReportsProgressAfterEach) {
    build_two_triangles();
    SensorData s{};
    s.type = 0;
    s.width = 8;
    s.height = 4;
    scene->set_sensor(s);
    scene->build();
    std::vector<long> done;
    backend::OpticalProductRequest request;
    request.standard_error = true;
    const backend::OpticalProductResult r = sim->simulate(
        *scene, 40, 5, [&](long d, long, float) { done.push_back(d); }, request);
    EXPECT_EQ(done, (std::vector<long>{16, 32, 40}));
    ASSERT_EQ(fake::pipeline_state().launches.size(), 3u);
    const LaunchParams last = fake::launch_record(fake::pipeline_state().launches.back());
    // The offset continues where the earlier passes ended, 16 + 16 = 32, so the last pass takes
    // samples 32 to 39 and repeats none.
    EXPECT_EQ(last.sample_offset, 32u);
    EXPECT_EQ(last.pass_spp, 8u);
    EXPECT_EQ(last.row_count, 4u);
    EXPECT_EQ(last.num_paths, 32u);
    // The buffer for the error sums is present because the request asked for a standard error.
    EXPECT_NE(last.error_sum, 0u);
    EXPECT_EQ(r.radiance.size(), size_t(8 * 4 * 2));
    EXPECT_EQ(r.standard_error, std::vector<float>(64, 0.0f));  // no samples were summed by the stand-in
    EXPECT_EQ(r.identity.executor, "optix.cuda.optical_backward");
    const int mallocs = fake::state().malloc_calls;
    // Also shows that an empty progress callback is accepted.
    sim->simulate(*scene, 1, 5, {}, {});
    EXPECT_EQ(fake::state().malloc_calls - mallocs, 4);  // SBT records only: film and path buffers reused
}

// The spectral table uploads whatever it holds; each run checks the values it
// reads on the host copy before any launch, with the CPU's messages.
TEST_F(SimulatorTest, RunsCheckTheSpectralValuesTheyReadBeforeAnyLaunch) {
    // Each row holds one fault, the message expected from the camera run, and the one expected
    // from the flux run.
    struct Case {
        const char* name;
        std::vector<float> table;  // reflectance, sun and uniform sky, two bands each
        std::vector<float> thermal_wavelengths;  // empty: optical mode
        const char* camera;
        const char* flux;  // nullptr: the flux run does not read the fault
    };
    const Case cases[] = {
        {"reflectance", {1.5f, 0.2f, 1, 1, 0, 0}, {}, "material 0 reflectance must lie within [0, 1] (band 0 is 1.5)",
         "material 0 reflectance must lie within [0, 1] (band 0 is 1.5)"},
        {"sun", {0.2f, 0.2f, 1e20f, 1, 0, 0}, {},
         "emitter spectral values must lie within [0, 1e12] (value 0 is 1.00000002e+20)",
         "emitter spectral values must lie within [0, 1e12] (value 0 is 1.00000002e+20)"},
        {"sky", {0.2f, 0.2f, 1, 1, -1, 0}, {}, "uniform sky spectral values must lie within [0, 1e12] (value 0 is -1)",
         "uniform sky spectral values must lie within [0, 1e12] (value 0 is -1)"},
        {"short table", {0.2f}, {}, "material 0 spectral block [0, 2) lies outside the spectral table of 1 values",
         "material 0 spectral block [0, 2) lies outside the spectral table of 1 values"},
        {"micrometres", {0.2f, 0.2f, 1, 1, 0, 0}, {10.0f, 12.0f},
         "thermal wavelengths are in nanometres; got 10 (below 200 nm)", nullptr},
        {"one wavelength for two bands", {0.2f, 0.2f, 1, 1, 0, 0}, {10000.0f},
         "thermal emission needs one band wavelength per band (2 bands, 1 wavelengths)", nullptr},
    };
    build_two_triangles();
    SensorData sensor{};
    sensor.width = sensor.height = 2;
    scene->set_sensor(sensor);
    // The offsets follow the table's layout: reflectance at 0, sun at 2, sky at 4, with two values
    // each. A one-value table therefore already fails on the material block [0, 2).
    scene->add_material(MaterialType::diffuse, 0);
    scene->set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 2);
    scene->set_sky(4);
    scene->build();
    Simulator::FluxParams flux;
    flux.nx = flux.ny = 2;
    flux.num_photons = 100;
    for (const Case& c : cases) {
        scene->upload_spectral_params(c.table);
        // An empty wavelength list also switches thermal mode off, so a thermal row cannot leak
        // into a later optical one.
        scene->set_thermal_mode(!c.thermal_wavelengths.empty(), c.thermal_wavelengths);
        EXPECT_EQ(error_of([&] { sim->simulate(*scene, 1, 2, {}, {}); }), c.camera) << c.name;
        if (c.flux != nullptr) EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, flux); }), c.flux) << c.name;
    }
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
    // The same Simulator and scene then run normally, so the refusals left nothing behind and the
    // empty launch list above was not due to a scene that could never run.
    scene->set_thermal_mode(true, {10000.0f, 12000.0f});  // the same wavelengths in nanometres
    scene->upload_spectral_params({0.2f, 0.2f, 1, 1, 0, 0});
    EXPECT_EQ(error_of([&] { sim->simulate(*scene, 1, 2, {}, {}); }), "");
    EXPECT_FALSE(fake::pipeline_state().launches.empty());
}

// A mesh an instance places with a material outside the material list is
// refused by every run that reads materials, with the CPU's message, before
// any launch: the programs index the material table unchecked (a camera image
// once came out all zeros or read past the table). Meshes no instance places
// are not traced, and not checked.
TEST_F(SimulatorTest, RunsRefuseAnInstanceMaterialOutsideTheListBeforeAnyLaunch) {
    add(unit_triangle(), 0);
    add(unit_cube(), 1);
    // Its material 7 stays out of range to the end, yet the last runs succeed, which shows that
    // only placed meshes are checked.
    add(unit_triangle(), 7);  // never placed
    scene->set_num_bands(2);
    scene->add_instance(0, 0, 0, 0, 1);
    // Instance 1 places mesh 1, whose material is 1, while the list holds only material 0. The
    // message names the instance and not the mesh.
    scene->add_instance(1, 2, 0, 0, 1);
    scene->upload_spectral_params({0.2f, 0.2f, 1, 1, 0, 0});
    scene->add_material(MaterialType::diffuse, 0);
    scene->set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 2);
    scene->set_sky(4);
    SensorData sensor{};
    sensor.width = sensor.height = 2;
    scene->set_sensor(sensor);
    scene->build();
    Simulator::FluxParams flux;
    flux.nx = flux.ny = 2;
    flux.num_photons = 100;
    Simulator::ForwardParams forward;
    forward.nx = forward.ny = 2;
    forward.layer_heights = {0.0f, 1.0f};
    forward.num_photons = 100;
    const char* const refusal = "instance 1 uses material 1, which is not in the scene's 1 materials";
    testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { sim->simulate(*scene, 1, 2, {}, {}); }), refusal);
    EXPECT_EQ(error_of([&] { sim->simulate_flux(*scene, flux); }), refusal);
    EXPECT_EQ(error_of([&] { sim->simulate_forward(*scene, forward); }), refusal);
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, two_pulses()); }), refusal);
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
    // The second material makes index 1 valid, so the same scene passes without any change to its
    // meshes or instances.
    scene->add_material(MaterialType::diffuse, 0);
    scene->build();
    EXPECT_EQ(error_of([&] { sim->simulate(*scene, 1, 2, {}, {}); }), "");
    EXPECT_EQ(error_of([&] { sim->simulate_lidar(*scene, two_pulses()); }), "");
    testing::internal::GetCapturedStdout();
    // One launch from the camera run and one from the lidar run; the four refused runs added none.
    EXPECT_EQ(fake::pipeline_state().launches.size(), 2u);
}

// A chunk holds at most 64 bands, so 65 is the smallest count that needs a second one, here with a
// single band.
TEST_F(SimulatorTest, MultibandRunsSixtyFiveBandsInTwoChunksAndChecksItsArrays) {
    build_two_triangles();
    const size_t P = scene->n_primitives();
    // The multiband program stand-in: top = band index + 1 of its chunk, sunlit = the chunk's band count.
    fake::pipeline_state().device_program = [P](const fake::LaunchCall& c) {
        const LaunchParams p = fake::launch_record(c);
        float* top = static_cast<float*>(fake::host(p.eb_mb_top));
        const float* sun = static_cast<const float*>(fake::host(p.eb_mb_sun_irradiance));
        // Each row copies the irradiance of its band as the chunk sees it, so the output shows
        // whether every chunk received its own part of the input.
        for (int b = 0; b < p.eb_mb_n_bands; ++b)
            for (size_t i = 0; i < P; ++i) top[b * P + i] = sun[b];
        float* sunlit = static_cast<float*>(fake::host(p.eb_mb_sunlit_fraction));
        for (size_t i = 0; i < P; ++i) sunlit[i] = static_cast<float>(p.eb_mb_n_bands);
    };
    std::vector<float> sun(65);
    // Each band gets its own value, 100 for band 0 up to 164 for band 64, so a misplaced row would
    // show.
    for (int b = 0; b < 65; ++b) sun[b] = 100.0f + b;
    Simulator::EnergyBalanceMultibandParams p;
    p.n_bands = 65;
    p.n_samples = 2;
    p.sun_irradiance = sun.data();
    std::vector<float> top, bottom, sunlit;
    sim->run_energy_balance_multiband(*scene, p, top, bottom, sunlit);
    ASSERT_EQ(fake::pipeline_state().launches.size(), 2u);
    EXPECT_EQ(fake::launch_record(fake::pipeline_state().launches[1]).eb_mb_n_bands, 1);
    ASSERT_EQ(top.size(), 65 * P);
    EXPECT_EQ(top[0], 100.0f);
    EXPECT_EQ(top[64 * P + 3], 164.0f);  // row 64 from the second chunk
    EXPECT_EQ(bottom.size(), 65 * P);
    // The second launch writes 1 here, as it has one band. Reading 64 proves that the later chunk
    // does not overwrite the fraction kept from the first.
    EXPECT_EQ(sunlit, std::vector<float>(P, 64.0f));  // the first chunk's
    std::vector<float> front(65 * P), back(65 * P);
    // Front reflectance and transmittance are given in full size but the back reflectance is left
    // out. Split optics are accepted only as a complete set of three.
    p.sw_reflectance = front.data();
    p.sw_transmittance = back.data();
    p.sw_optics_count = front.size();
    EXPECT_EQ(error_of([&] { sim->run_energy_balance_multiband(*scene, p, top, bottom, sunlit); }),
              "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and "
              "transmittance arrays with n_bands * n_primitives values");
    // Clears the split optics so that the next call is judged on its albedo array alone, which is
    // one value short of 65 x P.
    p.sw_reflectance = p.sw_transmittance = nullptr;
    std::vector<float> albedo(65 * P - 1);
    p.sw_albedos = albedo.data();
    p.sw_albedos_count = albedo.size();
    EXPECT_EQ(error_of([&] { sim->run_energy_balance_multiband(*scene, p, top, bottom, sunlit); }),
              "run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values");
    EXPECT_EQ(fake::pipeline_state().launches.size(), 2u);
}
