// The OptiX backend's element processes, run through the fake CUDA runtime with
// the kernels' per-thread bodies executed on the host, against the CPU backend
// on a table of requests; plus the workspace rules, the record layouts and the
// release of every device array on failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lidar.hpp"
#include "core/physiology/element_processes.hpp"
#include "optix/element_process_runs.hpp"
#include "optix_fake_kernels.hpp"
#include "sif_assembly_fixture.hpp"

using namespace qaro;
using namespace qaro::backend;
namespace fake = qaro::optix::fake;

namespace {

// Common base of the device tests. The fakes keep global state, such as counters, live allocations
// and planned failures, so each test starts from a reset and ends with a leak check.
class DeviceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Without both resets, a failure planned by one test could fire in the next, and tests
        // that compare absolute call counts would depend on the order of execution.
        fake::reset();
        fake::reset_kernels();
    }
    // This runs after the test body has returned, so workspaces declared there are already
    // destroyed. An array still live at this point was not released by its owner.
    void TearDown() override { EXPECT_EQ(fake::state().live.size(), 0u) << "device arrays left allocated"; }
    optix::ProcessDevice device() const { return {&fake::api(), &fake::kernels()}; }
};

// Owner of one physiology request's arrays.
struct PhysiologyCase {
    // The defaults describe a full solve with all outputs. Tests change these fields after
    // construction, and view() reads them when it is called.
    int n = 0, bands = 0;
    bool dynamic = false, solve_temperature = true, report = true;
    int max_iterations = 50;
    float tolerance = 1e-3f;
    std::vector<float> apar, temperature, co2, rh, vpd, pressure, wind, vcmax, jmax, rd, slope, intercept, qy;
    std::vector<float> sw, lw, air, vapor, emissivity, sides, width, stomata;

    // The fixed seed makes the inputs repeatable. Draws come from one generator in sequence, so
    // inserting or reordering a draw changes the values that follow it.
    PhysiologyCase(int elements, int band_count, bool energy, unsigned seed)
        : n(elements), bands(band_count), dynamic(energy) {
        std::mt19937 gen(seed);
        auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
        // Every fifth value is zero, so the solvers also meet bands without absorbed light. There
        // is one value per element and band, against one per element for the other inputs.
        for (int e = 0; e < n * bands; ++e) apar.push_back(e % 5 == 0 ? 0.0f : u(0.0f, 900.0f));
        for (int e = 0; e < n; ++e) {
            temperature.push_back(u(280.0f, 310.0f));
            co2.push_back(u(300.0f, 500.0f));
            rh.push_back(u(0.2f, 0.9f));
            vpd.push_back(u(200.0f, 2000.0f));
            pressure.push_back(u(90.0f, 102.0f));
            wind.push_back(u(0.0f, 4.0f));
            vcmax.push_back(u(20.0f, 90.0f));
            jmax.push_back(u(40.0f, 180.0f));
            rd.push_back(u(0.3f, 2.0f));
            slope.push_back(u(6.0f, 12.0f));
            intercept.push_back(u(0.0f, 0.05f));
            // Elements 0, 3, 6 and so on have no quantum yield, which puts the zero case next to
            // ordinary yields in one request.
            qy.push_back(e % 3 == 0 ? 0.0f : u(0.1f, 1.0f));
            sw.push_back(u(0.0f, 600.0f));
            lw.push_back(u(250.0f, 450.0f));
            air.push_back(u(285.0f, 305.0f));
            vapor.push_back(u(500.0f, 2500.0f));
            emissivity.push_back(u(0.9f, 1.0f));
            // Sidedness alternates between 2 and 1, so a formula that ignores it would disagree on
            // part of the elements.
            sides.push_back(e % 2 ? 1.0f : 2.0f);
            width.push_back(u(0.01f, 0.1f));
            stomata.push_back(e % 2 ? 1.0f : 2.0f);
        }
    }

    // The view points into this object's vectors, so the case must outlive it and the vectors must
    // not grow while it is in use. Building it on each call also lets a copied case describe its
    // own data.
    PhysiologyRequestView view() const {
        PhysiologyRequestView v;
        v.n_elements = n;
        v.n_bands = bands;
        v.apar = {apar.data(), apar.size()};
        v.temperature = {temperature.data(), temperature.size()};
        v.co2 = {co2.data(), co2.size()};
        v.relative_humidity = {rh.data(), rh.size()};
        v.vpd = {vpd.data(), vpd.size()};
        v.pressure = {pressure.data(), pressure.size()};
        v.wind = {wind.data(), wind.size()};
        v.vcmax25 = {vcmax.data(), vcmax.size()};
        v.jmax25 = {jmax.data(), jmax.size()};
        v.rd25 = {rd.data(), rd.size()};
        v.ball_berry_slope = {slope.data(), slope.size()};
        v.ball_berry_intercept = {intercept.data(), intercept.size()};
        v.quantum_yield = {qy.data(), qy.size()};
        v.dynamic_energy_balance = dynamic;
        v.solve_temperature = solve_temperature;
        v.report_photosynthesis = report;
        // The energy inputs are attached in dynamic mode alone; in static mode their views stay at
        // the default although the vectors are filled.
        if (dynamic) {
            v.absorbed_shortwave = {sw.data(), sw.size()};
            v.absorbed_longwave = {lw.data(), lw.size()};
            v.air_temperature = {air.data(), air.size()};
            v.vapor_pressure = {vapor.data(), vapor.size()};
            v.emissivity = {emissivity.data(), emissivity.size()};
            v.sidedness = {sides.data(), sides.size()};
            v.leaf_width = {width.data(), width.size()};
            v.stomata_sides = {stomata.data(), stomata.size()};
        }
        v.max_iterations = max_iterations;
        v.tolerance = tolerance;
        return v;
    }
};

struct PhysiologyRow {
    int n, bands;
    bool dynamic, solve_temperature;
    int max_iterations;
};

}  // namespace

class DevicePhysiology : public DeviceProcess, public ::testing::WithParamInterface<PhysiologyRow> {};

// Solves one request with both backends and compares whole vectors. Equality is exact, without a
// tolerance, because the fake launch runs the kernel's element code on the host.
TEST_P(DevicePhysiology, AgreesWithTheCpuBackendElementByElement) {
    const PhysiologyRow row = GetParam();
    // The seed depends on the element count, so rows of different sizes do not share a common
    // prefix of inputs.
    PhysiologyCase c(row.n, row.bands, row.dynamic, 11u + row.n);
    c.solve_temperature = row.solve_temperature;
    c.max_iterations = row.max_iterations;
    const PhysiologyResult cpu = physiology::solve_physiology_elements(c.view());
    const PhysiologyResult gpu = optix::solve_physiology_on_device(device(), c.view());
    // Comparing the flags also covers rows whose iteration limit is too small to promise
    // convergence: both sides must stop in the same state.
    EXPECT_EQ(gpu.converged, cpu.converged);
    EXPECT_EQ(gpu.an, cpu.an);
    EXPECT_EQ(gpu.gs, cpu.gs);
    EXPECT_EQ(gpu.ci, cpu.ci);
    EXPECT_EQ(gpu.phi_f, cpu.phi_f);
    EXPECT_EQ(gpu.temperature, cpu.temperature);
    EXPECT_EQ(gpu.net_radiation, cpu.net_radiation);
    EXPECT_EQ(gpu.sensible_heat, cpu.sensible_heat);
    EXPECT_EQ(gpu.latent_heat, cpu.latent_heat);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.physiology_solver");
    EXPECT_EQ(gpu.identity.backend, 0);
    EXPECT_EQ(gpu.identity.workflow, 5);
    // One wait has to serve the whole solve, however many elements it has.
    EXPECT_EQ(fake::kernel_state().syncs, 1);
}

// The rows cover both energy modes, a dynamic request whose temperature is not solved, a single
// element, and limits of 1 and 2 iterations that exercise the early stop.
INSTANTIATE_TEST_SUITE_P(Requests, DevicePhysiology,
                         ::testing::Values(PhysiologyRow{1, 1, false, true, 50}, PhysiologyRow{7, 3, false, true, 50},
                                           PhysiologyRow{130, 2, true, true, 50}, PhysiologyRow{20, 1, true, false, 50},
                                           PhysiologyRow{9, 4, true, true, 1}, PhysiologyRow{5, 2, false, true, 2}));

// Convergence flags come back in both modes. With the report switched off, static mode returns
// nothing else, while dynamic mode still returns the temperatures it solved.
TEST_F(DeviceProcess, PhysiologyDownloadsOnlyWhatTheModeAndOutputFlagAsk) {
    PhysiologyCase c(6, 2, false, 3);
    c.report = false;
    const PhysiologyResult r = optix::solve_physiology_on_device(device(), c.view());
    EXPECT_EQ(r.converged.size(), 6u);
    for (const auto* v :
         {&r.an, &r.gs, &r.ci, &r.phi_f, &r.temperature, &r.net_radiation, &r.sensible_heat, &r.latent_heat})
        EXPECT_TRUE(v->empty());
    PhysiologyCase d(6, 2, true, 3);
    d.report = false;
    const PhysiologyResult s = optix::solve_physiology_on_device(device(), d.view());
    EXPECT_EQ(s.temperature.size(), 6u);
    EXPECT_TRUE(s.net_radiation.empty());
    EXPECT_TRUE(s.an.empty());
}

TEST_F(DeviceProcess, PhysiologyWorkspaceKeepsItsFirstInputsShapeAndMode) {
    PhysiologyCase c(4, 2, true, 5);
    // The workspace is sized for 4 elements and 8 absorbed-light values, which is 4 elements * 2
    // bands.
    optix::PhysiologyDeviceWorkspace ws(device(), 4, 8);
    const PhysiologyResult first = ws.execute(c.view());
    // The copy owns its vectors, so doubling its CO2 leaves the first request untouched. Equal
    // results then show that the second call did not use the new values.
    PhysiologyCase changed = c;
    for (float& v : changed.co2) v *= 2.0f;  // per-workspace input: ignored after the first call
    const PhysiologyResult second = ws.execute(changed.view());
    EXPECT_EQ(second.an, first.an);
    EXPECT_EQ(second.temperature, first.temperature);

    // Three bands need 4 * 3 = 12 light values where the workspace was made for 8, so the request
    // is refused.
    PhysiologyCase other_bands(4, 3, true, 5);
    // The inner handler checks the text and throws again, so that the outer macro can still check
    // the exception type.
    EXPECT_THROW(
        {
            try {
                ws.execute(other_bands.view());
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "physiology workspace shape does not match request");
                throw;
            }
        },
        std::invalid_argument);
    // Element and band counts match the workspace here, which leaves the energy mode as the single
    // difference and so reaches the second check.
    PhysiologyCase other_mode(4, 2, false, 5);
    try {
        ws.execute(other_mode.view());
        FAIL() << "mode change accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "physiology workspace cannot change energy-balance mode");
    }
}

// Three failures hit successive stages: launch, allocation and execution. The fakes are not reset
// in between, so the leak check at the end covers all three.
TEST_F(DeviceProcess, FailedLaunchAndFailedAllocationReleaseEveryArray) {
    PhysiologyCase c(3, 1, true, 9);
    // The value is the index of the launch to fail, counted from 0. The later solve that does
    // launch is therefore not affected by this setting.
    fake::kernel_state().fail_launch = 0;
    try {
        optix::solve_physiology_on_device(device(), c.view());
        FAIL() << "launch failure not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "solve_physiology_kernel launch: fake CUDA error 98");
    }
    // Five allocations succeed and the sixth fails, so a partly built workspace has to give back
    // what it already owns.
    fake::state().fail_malloc_call = fake::state().malloc_calls + 5;
    try {
        optix::solve_physiology_on_device(device(), c.view());
        FAIL() << "allocation failure not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cudaMalloc: fake CUDA error 2");
    }
    // Here the launch itself succeeds and the error appears while waiting for the kernel, when the
    // arrays of the solve are all allocated.
    fake::kernel_state().sync_code = 700;
    try {
        optix::solve_physiology_on_device(device(), c.view());
        FAIL() << "execution failure not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "solve_physiology_kernel execution: fake CUDA error 700");
    }
}

// ---- static photosynthesis ----

namespace {

struct PhotosynthesisCase {
    int n, bands, materials;
    std::vector<float> top, bottom, direct, wavelengths, sunlit, t_sun, t_shade;
    std::vector<int32_t> ids;
    std::vector<uint8_t> active, fluorescent;
    std::vector<float> vcmax, jmax, rd, slope, intercept, qy;

    // Builds inputs that mix the special cases into each request: fully lit and fully shaded
    // elements, elements without a material, and materials that are inactive or not fluorescent.
    PhotosynthesisCase(int elements, int band_count, int material_count, unsigned seed)
        : n(elements), bands(band_count), materials(material_count) {
        std::mt19937 gen(seed);
        auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
        // Spreads the bands evenly from 350 to 850: five bands give 350, 475, 600, 725 and 850.
        // With one band the divisor is held at 1, which avoids 0 / 0 and gives 350.
        for (int b = 0; b < bands; ++b) wavelengths.push_back(350.0f + 500.0f * b / std::max(bands - 1, 1));
        for (int i = 0; i < n * bands; ++i) {
            top.push_back(u(0.0f, 3.0f));
            bottom.push_back(u(0.0f, 1.0f));
            direct.push_back(u(0.0f, 4.0f));  // may exceed the total: the shaded share clamps at 0
        }
        for (int e = 0; e < n; ++e) {
            // Elements 0, 4, 8 are fully sunlit and 1, 5, 9 fully shaded; the others get a random
            // share. At both ends one of the two leaf classes has no weight.
            sunlit.push_back(e % 4 == 0 ? 1.0f : (e % 4 == 1 ? 0.0f : u(0.0f, 1.0f)));
            t_sun.push_back(u(285.0f, 310.0f));
            t_shade.push_back(u(283.0f, 300.0f));
            // With 3 materials the ids repeat as -1, 0, 1, 2. Element 0 gets -1, so the request
            // with a single element consists of one element without a material.
            ids.push_back(static_cast<int32_t>(e % (materials + 1)) - 1);  // -1 included
        }
        for (int m = 0; m < materials; ++m) {
            // Materials 2, 5 and so on are inactive, so a request needs at least three materials
            // to contain one.
            active.push_back(m % 3 == 2 ? 0 : 1);
            fluorescent.push_back(m % 2);
            vcmax.push_back(u(20.0f, 90.0f));
            jmax.push_back(u(40.0f, 180.0f));
            rd.push_back(u(0.3f, 2.0f));
            slope.push_back(u(6.0f, 12.0f));
            intercept.push_back(u(0.0f, 0.05f));
            qy.push_back(u(0.1f, 1.0f));
        }
    }

    // The arrays are borrowed from the case, as in the physiology view, while CO2 and humidity are
    // single values that apply to the whole request.
    PhotosynthesisProcessRequestView view() const {
        PhotosynthesisProcessRequestView v;
        v.n_elements = n;
        v.n_bands = bands;
        v.n_materials = materials;
        v.absorbed_top = {top.data(), top.size()};
        v.absorbed_bottom = {bottom.data(), bottom.size()};
        v.absorbed_direct = {direct.data(), direct.size()};
        v.wavelengths = {wavelengths.data(), wavelengths.size()};
        v.sunlit_fraction = {sunlit.data(), sunlit.size()};
        v.material_ids = {ids.data(), ids.size()};
        v.material_active = {active.data(), active.size()};
        v.material_fluorescent = {fluorescent.data(), fluorescent.size()};
        v.element_temperature = {t_sun.data(), t_sun.size()};
        v.element_temperature_shaded = {t_shade.data(), t_shade.size()};
        v.vcmax25 = {vcmax.data(), vcmax.size()};
        v.jmax25 = {jmax.data(), jmax.size()};
        v.rd25 = {rd.data(), rd.size()};
        v.ball_berry_slope = {slope.data(), slope.size()};
        v.ball_berry_intercept = {intercept.data(), intercept.size()};
        v.quantum_yield = {qy.data(), qy.size()};
        v.co2 = 410.0f;
        v.relative_humidity = 0.65f;
        v.max_iterations = 40;
        v.tolerance = 1e-3f;
        return v;
    }
};

struct PhotosynthesisRow {
    int n, bands, materials;
};

}  // namespace

class DevicePhotosynthesis : public DeviceProcess, public ::testing::WithParamInterface<PhotosynthesisRow> {};

// Compares the combined results as well as the sunlit and shaded parts, so an error in one class
// cannot hide behind a correct weighted value.
TEST_P(DevicePhotosynthesis, AgreesWithTheCpuBackendElementByElement) {
    const PhotosynthesisRow row = GetParam();
    const PhotosynthesisCase c(row.n, row.bands, row.materials, 17u + row.n);
    const PhotosynthesisProcessResult cpu = physiology::run_static_photosynthesis(c.view());
    const PhotosynthesisProcessResult gpu = optix::static_photosynthesis_on_device(device(), c.view());
    EXPECT_EQ(gpu.temperature, cpu.temperature);
    EXPECT_EQ(gpu.an, cpu.an);
    EXPECT_EQ(gpu.gs, cpu.gs);
    EXPECT_EQ(gpu.phi_f, cpu.phi_f);
    EXPECT_EQ(gpu.apar, cpu.apar);
    EXPECT_EQ(gpu.active_mask, cpu.active_mask);
    EXPECT_EQ(gpu.converged, cpu.converged);
    EXPECT_EQ(gpu.temperature_sunlit, cpu.temperature_sunlit);
    EXPECT_EQ(gpu.temperature_shaded, cpu.temperature_shaded);
    EXPECT_EQ(gpu.sunlit_fraction, cpu.sunlit_fraction);
    EXPECT_EQ(gpu.apar_sunlit, cpu.apar_sunlit);
    EXPECT_EQ(gpu.apar_shaded, cpu.apar_shaded);
    EXPECT_EQ(gpu.an_sunlit, cpu.an_sunlit);
    EXPECT_EQ(gpu.an_shaded, cpu.an_shaded);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.photosynthesis_process_static");
    // This checks the inactive elements against a fixed value. Agreement between the backends
    // alone would also hold if both left the same nonzero number there.
    for (size_t e = 0; e < gpu.active_mask.size(); ++e)
        if (gpu.active_mask[e] == 0) EXPECT_EQ(gpu.an[e], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Requests, DevicePhotosynthesis,
                         ::testing::Values(PhotosynthesisRow{1, 1, 1}, PhotosynthesisRow{12, 5, 3},
                                           PhotosynthesisRow{140, 8, 4}));

// ---- fixed-energy solve ----

namespace {

struct EnergyCase {
    int n;
    std::vector<uint8_t> active;
    std::vector<float> t0, emissivity, sides, kh, ke, ground, sw, lw;
    // Unlike the other cases, the view is stored as a member and points into this object's own
    // vectors. A copy of the case would still refer to the vectors of the source, so use the
    // original and keep it alive.
    EnergyBalanceProcessRequestView v;

    EnergyCase(int elements, unsigned seed) : n(elements) {
        std::mt19937 gen(seed);
        auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
        for (int e = 0; e < n; ++e) {
            // Elements 4, 9, 14 and so on are inactive, so a request of 23 elements holds four of
            // them.
            active.push_back(e % 5 == 4 ? 0 : 1);
            t0.push_back(u(270.0f, 320.0f));
            emissivity.push_back(u(0.9f, 1.0f));
            sides.push_back(e % 2 ? 1.0f : 2.0f);
            // Element 1 is active but has no sensible or latent exchange, which leaves its balance
            // to radiation and ground heat.
            kh.push_back(e == 1 ? 0.0f : u(5.0f, 40.0f));
            ke.push_back(e == 1 ? 0.0f : u(0.0f, 0.2f));
            ground.push_back(u(-20.0f, 40.0f));
            sw.push_back(u(0.0f, 800.0f));
            lw.push_back(u(250.0f, 450.0f));
        }
        // The view is filled after the loop because push_back may move a vector's storage, and a
        // pointer taken earlier would then dangle.
        v.n_elements = n;
        v.active = {active.data(), active.size()};
        v.emissivity = {emissivity.data(), emissivity.size()};
        v.sidedness = {sides.data(), sides.size()};
        v.sensible_derivative = {kh.data(), kh.size()};
        v.latent_coefficient = {ke.data(), ke.size()};
        v.ground_heat = {ground.data(), ground.size()};
        v.air_temperature = 295.0f;
        v.vapor_pressure = 1400.0f;
        v.newton_max_iterations = 30;
        v.newton_tolerance = 1e-3f;
    }
};

}  // namespace

class DeviceFixedEnergy : public DeviceProcess, public ::testing::WithParamInterface<bool> {};

// The parameter chooses between solving for temperature and evaluating the fluxes at the given
// temperatures. Both modes run through the same workspace type and must match the CPU exactly.
TEST_P(DeviceFixedEnergy, AgreesWithTheCpuBackendAndKeepsTheFirstShortwave) {
    const bool solve = GetParam();
    EnergyCase c(23, 4);
    const EnergyBalanceElementResult cpu = physiology::evaluate_energy_balance_elements(c.v, c.t0, c.sw, c.lw, solve);
    optix::FixedEnergyDeviceWorkspace ws(device(), c.v);
    const EnergyBalanceElementResult gpu = ws.solve(c.t0, c.sw, c.lw, solve);
    EXPECT_EQ(gpu.temperature, cpu.temperature);
    EXPECT_EQ(gpu.converged, cpu.converged);
    if (solve) {
        EXPECT_TRUE(gpu.net_radiation.empty());  // solving calls fetch temperatures and flags only
    } else {
        EXPECT_EQ(gpu.net_radiation, cpu.net_radiation);
        EXPECT_EQ(gpu.sensible_heat, cpu.sensible_heat);
        EXPECT_EQ(gpu.latent_heat, cpu.latent_heat);
        EXPECT_EQ(gpu.emitted_longwave, cpu.emitted_longwave);
        // Nothing is iterated when fluxes are merely evaluated, so no element may claim
        // convergence.
        for (uint8_t f : gpu.converged) EXPECT_EQ(f, 0);
    }
    // Active elements have to lie between 200 and 350, whether or not they converged. Inactive
    // ones share the upper bound, but their lower bound is 0.
    for (size_t e = 0; e < gpu.temperature.size(); ++e) {
        EXPECT_GE(gpu.temperature[e], c.active[e] ? 200.0f : 0.0f);
        EXPECT_LE(gpu.temperature[e], 350.0f);
    }
    // The second call passes zero shortwave and must still give the first temperatures, because
    // the workspace keeps the shortwave of its first call.
    std::vector<float> other_sw(c.sw.size(), 0.0f);
    const EnergyBalanceElementResult again = ws.solve(c.t0, other_sw, c.lw, solve);
    EXPECT_EQ(again.temperature, gpu.temperature);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceFixedEnergy, ::testing::Values(true, false));

// ---- SIF finalisation and assembly ----

namespace {

struct SifCase {
    // selected_count has to stay declared before selected. Members are initialised in declaration
    // order, and the constructor reads chosen.size() for the count before it moves chosen into
    // selected.
    int n, bands, selected_count, materials;
    std::vector<float> top, bottom, material_phi, element_phi;
    std::vector<int32_t> ids, selected;

    SifCase(int elements, int band_count, std::vector<int32_t> chosen, int material_count, bool element_yield)
        : n(elements),
          bands(band_count),
          selected_count(static_cast<int>(chosen.size())),
          materials(material_count),
          selected(std::move(chosen)) {
        // The top values rise and the bottom values fall with the index, so no two entries of an
        // array are equal and a wrongly picked band or element shows up.
        for (int i = 0; i < n * bands; ++i) {
            top.push_back(0.25f * i);
            bottom.push_back(1.0f / (1 + i));
        }
        for (int m = 0; m < materials; ++m) material_phi.push_back(0.1f * (m + 1));
        // With 2 materials the ids run -1, 0, 1, -1, 0, so elements without a material occur in
        // each case, starting with element 0.
        for (int e = 0; e < n; ++e) ids.push_back(e % (materials + 1) - 1);
        if (element_yield)
            for (int e = 0; e < n; ++e) element_phi.push_back(0.01f * e);
    }
    SifProcessRequestView view() const {
        SifProcessRequestView v;
        v.n_elements = n;
        v.n_bands = bands;
        v.n_selected_bands = selected_count;
        v.n_materials = materials;
        v.absorbed_top = {top.data(), top.size()};
        v.absorbed_bottom = {bottom.data(), bottom.size()};
        v.material_ids = {ids.data(), ids.size()};
        v.material_phi_f = {material_phi.data(), material_phi.size()};
        v.selected_band_indices = {selected.data(), selected.size()};
        // The per-element yield is attached when it has been filled; otherwise the view stays at
        // its default and the yield has to come from the material table.
        if (!element_phi.empty()) v.element_phi_f = {element_phi.data(), element_phi.size()};
        return v;
    }
};

}  // namespace

TEST_F(DeviceProcess, SifFinalisationAgreesWithTheCpuBackend) {
    // The cases select all bands in order, then bands 1 and 4 of 6 with per-element yields, then
    // the smallest possible request, whose one element has no material.
    const SifCase cases[] = {SifCase(5, 4, {0, 1, 2, 3}, 2, false), SifCase(9, 6, {1, 4}, 3, true),
                             SifCase(1, 1, {0}, 1, false)};
    for (const SifCase& c : cases) {
        const SifProcessResult cpu = physiology::finalize_sif_elements(c.view());
        const SifProcessResult gpu = optix::finalize_sif_on_device(device(), c.view());
        EXPECT_EQ(gpu.phi_f, cpu.phi_f);
        EXPECT_EQ(gpu.absorbed_top, cpu.absorbed_top);
        EXPECT_EQ(gpu.absorbed_bottom, cpu.absorbed_bottom);
        EXPECT_EQ(gpu.identity.executor, "optix.cuda.sif_process_finalization");
        EXPECT_EQ(gpu.identity.workflow, 11);
    }
    SifCase none(3, 2, {}, 1, false);
    // Earlier cases have already allocated, so the count is saved here and compared again after
    // the refusal.
    const int allocations = fake::state().malloc_calls;
    try {
        optix::finalize_sif_on_device(device(), none.view());
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SIF selected-band count must be in [1, n_bands]");
    }
    EXPECT_EQ(fake::state().malloc_calls,
              allocations);  // refused before any device work
}

TEST_F(DeviceProcess, SifAssemblyAgreesWithTheCpuBackendWithinSinglePrecisionSums) {
    test::AssemblyCase c;
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Every third sample goes to instance 1, with x from 10 to 13, and the rest to instance 0,
    // with x from 0 to 2. That makes 50 and 100 random samples, with the hand-placed edge cases
    // after them.
    for (int s = 0; s < 150; ++s) {
        const int inst = s % 3 == 0 ? 1 : 0;
        const float x = inst ? 10.0f + 3.0f * u(gen) : 2.0f * u(gen);
        c.add(inst, x, inst ? u(gen) : 2.0f * u(gen), 2.0f * u(gen), u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f,
              u(gen), 2.0f * u(gen));
    }
    c.add(0, 2.0f, 2.0f, 2.0f, 0.0f, 0.0f, -1.0f, 1.0f,
          1.0f);  // on the upper faces, downward normal
    c.add(0, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f,
          1.0f);  // outside the box: dropped
    c.add(1, 11.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f,
          1.0f);  // zero normal: dropped
    const SifSourceAssemblyResult cpu = physiology::assemble_sif_source_fields(c.view());
    const SifSourceAssemblyResult gpu = optix::assemble_sif_source_on_device(device(), c.view());
    // Counts are compared exactly, since a sample must land in the same cell on both sides. The
    // summed fields get a tolerance, because their rounding depends on how the sums are formed.
    EXPECT_EQ(gpu.spatial_counts, cpu.spatial_counts);
    EXPECT_EQ(gpu.orientation_counts, cpu.orientation_counts);
    EXPECT_EQ(gpu.joint_counts, cpu.joint_counts);
    // The allowance has an absolute part for values near zero and a relative part for large ones:
    // a reference of 100 permits 2e-6 + 2e-4 = 2.02e-4. A size mismatch leaves the lambda early,
    // and the remaining fields are still compared.
    auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2e-6f + 2e-6f * std::fabs(b[i])) << i;
    };
    near(gpu.spatial_field, cpu.spatial_field);
    near(gpu.orientation_field, cpu.orientation_field);
    near(gpu.joint_field, cpu.joint_field);
    near(gpu.direct_joint_field, cpu.direct_joint_field);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.sif_source_assembly");
}

TEST_F(DeviceProcess, SifAssemblyRefusesEmptyOrientationGridsBeforeDeviceWork) {
    test::AssemblyCase c;
    c.add(0, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    // The sample itself is valid, so the empty orientation grid is what causes the refusal.
    c.phi = 0;
    EXPECT_THROW(optix::assemble_sif_source_on_device(device(), c.view()), std::invalid_argument);
    // SetUp has reset the counter and nothing ran before, so an absolute 0 proves that the request
    // was refused ahead of any allocation.
    EXPECT_EQ(fake::state().malloc_calls, 0);
}

// ---- lidar waveform post-processing ----

namespace {

struct WaveformRow {
    int pulses, bins, wavelengths, max_returns;
    float threshold, fwhm;
};

}  // namespace

class DeviceLidarPostprocess : public DeviceProcess, public ::testing::WithParamInterface<WaveformRow> {};

// Builds synthetic waveforms, takes points from the CPU routines, then runs the kernel directly on
// host vectors and packs its fixed slots into the same flat list. The convolved waveforms and the
// points must both match exactly.
TEST_P(DeviceLidarPostprocess, AgreesWithTheCpuConvolutionAndPeakSearch) {
    const WaveformRow row = GetParam();
    const float resolution = 0.25f, min_range = 2.0f;
    const lidar::PulseKernel kernel = lidar::make_pulse_kernel(row.fwhm, resolution);
    // Within a pulse the wavelengths of one bin lie side by side, so bin b and wavelength w are
    // found at b * wavelengths + w.
    const size_t per_pulse = static_cast<size_t>(row.bins) * row.wavelengths;
    std::vector<float> raw(per_pulse * row.pulses, 0.0f), origins, directions;
    std::mt19937 gen(row.bins);
    std::uniform_int_distribution<int> bin(0, row.bins - 1);
    for (int p = 0; p < row.pulses; ++p) {
        // Each filled pulse gets four echoes of strength 1 to 4 per wavelength. The bin is drawn
        // anew for each wavelength, and echoes that hit the same bin add up.
        if (p % 3 != 2)  // every third pulse stays empty
            for (int k = 0; k < 4; ++k)
                for (int w = 0; w < row.wavelengths; ++w)
                    raw[p * per_pulse + bin(gen) * row.wavelengths + w] += 1.0f + k;
        origins.insert(origins.end(), {float(p), 0.5f, 30.0f});
        // The direction has unit length, since 0.36 + 0.64 = 1, so ranges along the beam are true
        // distances.
        directions.insert(directions.end(), {0.0f, 0.6f, -0.8f});
    }
    // CPU reference: the same per-pulse rules over the whole waveform.
    std::vector<float> cpu_conv(raw.size()), cpu_points;
    // Pulses are handled in order and their peaks are appended to one list. The packed device
    // points have to follow the same order to compare equal.
    for (int p = 0; p < row.pulses; ++p) {
        lidar::convolve_waveform(raw.data() + p * per_pulse, cpu_conv.data() + p * per_pulse, row.bins, row.wavelengths,
                                 kernel);
        lidar::append_waveform_peaks(cpu_conv.data() + p * per_pulse, row.bins, row.wavelengths,
                                     {min_range, 0.0f, resolution, row.bins},
                                     {origins[3 * p], origins[3 * p + 1], origins[3 * p + 2]},
                                     {directions[3 * p], directions[3 * p + 1], directions[3 * p + 2]}, p,
                                     row.threshold, row.max_returns, cpu_points);
    }
    // Device run over host memory: the CPU kernel's reach is its half width + 1.
    std::vector<float> conv(raw.size(), 0.0f), slots(static_cast<size_t>(row.pulses) * row.max_returns * 8, -1.0f);
    // Two entries per pulse hold the first and last bin with signal, and one count per pulse tells
    // how many of its slots are in use.
    std::vector<int32_t> ranges(2 * row.pulses), counts(row.pulses);
    // The record is filled by position, so the arguments must follow its field order: many
    // neighbours share a type, and swapping two of them would still compile.
    lidar::LidarPostprocessArgs a{raw.data(),     conv.data(),       kernel.taps.data(), ranges.data(),
                                  origins.data(), directions.data(), slots.data(),       counts.data(),
                                  row.pulses,     row.bins,          row.wavelengths,    kernel.half_width + 1,
                                  min_range,      resolution,        row.threshold,      row.max_returns};
    // ASSERT is used because the checks below read results that a failed launch would not have
    // written.
    ASSERT_EQ(fake::kernels().lidar_postprocess(a, nullptr), 0);
    // The output began as zeros, so bins that the kernel skips outside a pulse's range must be
    // zero in the CPU result too.
    EXPECT_EQ(conv, cpu_conv);
    std::vector<float> points;
    for (int p = 0; p < row.pulses; ++p) {
        // An empty pulse has the range {bins, -1}, for example {120, -1}. First lies after last,
        // so a loop from first to last does nothing.
        if (p % 3 == 2) {
            EXPECT_EQ(ranges[2 * p], row.bins);
            EXPECT_EQ(ranges[2 * p + 1], -1);
            EXPECT_EQ(counts[p], 0);
        }
        // Slots are reserved per pulse, so a count above the limit would make the copy below run
        // into the next pulse's slots.
        EXPECT_LE(counts[p], row.max_returns);
        // A return takes 8 floats. With 3 returns per pulse, pulse 1 starts at 1 * 3 * 8 = 24, and
        // only its used slots are copied, which closes the gaps between pulses.
        const float* first = slots.data() + static_cast<size_t>(p) * row.max_returns * 8;
        points.insert(points.end(), first, first + counts[p] * 8);
    }
    EXPECT_EQ(points, cpu_points);
}

// The rows include a cap of one return, a positive threshold, and waveforms of 2 and 1 bins, where
// a peak lacks neighbours on one or both sides.
INSTANTIATE_TEST_SUITE_P(Waveforms, DeviceLidarPostprocess,
                         ::testing::Values(WaveformRow{6, 120, 1, 3, 0.0f, 2.0f}, WaveformRow{4, 60, 3, 1, 0.5f, 4.0f},
                                           WaveformRow{3, 2, 2, 4, 0.0f, 1.0f}, WaveformRow{3, 1, 1, 2, 0.0f, 1.0f},
                                           WaveformRow{5, 200, 2, 8, 0.0f, 0.5f}));

// ---- record layouts ----

TEST(ProcessRecords, ElementRecordsKeepTheirKernelParameterLayout) {
    // These records are passed to the kernels as raw bytes, so host and device must agree on their
    // layout. Adding, removing or reordering a field means updating the kernel side together with
    // these numbers.
    EXPECT_EQ(sizeof(physiology::PhysiologyElementArrays), 184u);
    EXPECT_EQ(sizeof(physiology::PhotosynthesisElementArrays), 152u);
    EXPECT_EQ(sizeof(physiology::PhotosynthesisElementOutputs), 52u);
    EXPECT_EQ(sizeof(physiology::FixedEnergyElementArrays), 96u);
    EXPECT_EQ(sizeof(physiology::SifAssemblyArrays), 96u);
    // Offsets near the end catch a reordering that leaves the total size unchanged. The tolerance
    // takes the last 4 bytes, 180 to 183, of the 184.
    EXPECT_EQ(offsetof(physiology::PhysiologyElementArrays, tolerance), 180u);
    EXPECT_EQ(offsetof(physiology::PhotosynthesisElementOutputs, converged), 49u);
}
