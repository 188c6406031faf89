// The coupling loop against an analytic longwave exchange: every element sees a
// sky of radiance L on both faces and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/surface_energy_balance.hpp"

using namespace qaro::physiology;
using qaro::backend::EnergyBalanceElementResult;

namespace {

// The recorded temperatures do not feed back into the transport, so the incident longwave is the
// same on each pass and the coupled answer can be worked out by hand. The transports counter shows
// how many radiation passes a run asked for.
struct OpenSkyScene {
    size_t n = 0;
    float sky_radiance = 0.0f;
    std::vector<float> temperatures;
    int transports = 0;

    // Both closures capture this, so the scene must outlive the exchange and must not be moved or
    // copied while the exchange is in use. Passing the returned temporary straight into a run is
    // fine because the scene is a local of the test.
    LongwaveExchange exchange() {
        LongwaveExchange x;
        x.set_temperatures = [this](const std::vector<float>& t) { temperatures = t; };
        x.transport = [this] {
            ++transports;
            // A uniform radiance L over a hemisphere gives an irradiance of pi * L, so L = 100
            // puts about 314.16 on each face.
            const float e = 3.1415927f * sky_radiance;
            return IncidentRadiation{std::vector<float>(n, e), std::vector<float>(n, e)};
        };
        return x;
    }
};

// Owns the input arrays, while view borrows their pointers and sizes. The object must therefore
// stay alive and uncopied during a run, and a vector that is resized needs a new bind().
struct EnergyBalanceRequest {
    std::vector<uint8_t> active;
    std::vector<float> t0, emissivity, sidedness, h, c, g, albedo, sw_top, sw_bottom;
    qaro::backend::EnergyBalanceProcessRequestView view;

    // Each element starts two-sided at 290 with 400 + 50 = 450 of absorbed shortwave. The zero
    // latent coefficient and ground heat leave radiation and sensible heat as the working terms of
    // the balance.
    explicit EnergyBalanceRequest(size_t n) {
        active.assign(n, 1);
        t0.assign(n, 290.0f);
        emissivity.assign(n, 0.95f);
        sidedness.assign(n, 2.0f);
        h.assign(n, 10.0f);
        c.assign(n, 0.0f);
        g.assign(n, 0.0f);
        albedo.assign(n, 0.2f);
        sw_top.assign(n, 400.0f);
        sw_bottom.assign(n, 50.0f);
    }

    // Writes all the scalar settings anew on each call, so an override such as max_iterations has
    // to come after bind() and is lost by a second one. It returns the member itself, not a copy,
    // so an override through the returned reference reaches later uses of view.
    qaro::backend::EnergyBalanceProcessRequestView& bind() {
        auto f = [](const std::vector<float>& v) { return qaro::backend::FloatSpan{v.data(), v.size()}; };
        view.n_elements = static_cast<int32_t>(active.size());
        view.active = {active.data(), active.size()};
        view.initial_temperature = f(t0);
        view.emissivity = f(emissivity);
        view.sidedness = f(sidedness);
        view.sensible_derivative = f(h);
        view.latent_coefficient = f(c);
        view.ground_heat = f(g);
        view.sw_albedo = f(albedo);
        // With this flag set, a run takes the two absorbed arrays below as they are, and the empty
        // result of no_shortwave() does no harm. Cleared, the incident shortwave comes from the
        // callback.
        view.precomputed_shortwave = true;
        view.absorbed_shortwave_top = f(sw_top);
        view.absorbed_shortwave_bottom = f(sw_bottom);
        view.air_temperature = 293.0f;
        view.vapor_pressure = 1000.0f;
        view.sky_lw_radiance = 100.0f;
        view.n_samples = 4;
        view.max_iterations = 30;
        view.convergence_tolerance = 1e-3f;
        view.damping = 1.0f;
        view.newton_max_iterations = 50;
        view.newton_tolerance = 1e-5f;
        return view;
    }
};

// Holds zero elements, so it suits requests with precomputed shortwave. Without that flag the
// empty vectors fail the length check, which WrongTransportLengthsAreReported relies on.
std::function<IncidentRadiation()> no_shortwave() {
    return [] { return IncidentRadiation{}; };
}

}  // namespace

TEST(RadiativeTemperatureClosure, ConvergesToTheElementBalanceUnderAnOpenSky) {
    OpenSkyScene scene{3, 100.0f, {}, 0};
    EnergyBalanceRequest req(3);
    // Element 2 is switched off to show that passive elements pass through untouched beside active
    // ones.
    req.active[2] = 0;
    const auto& view = req.bind();
    const auto r = run_energy_balance_process(view, scene.exchange(), no_shortwave());
    EXPECT_TRUE(r.converged);
    // There is one history entry per loop iteration, and the last one must be the very number
    // reported as the final change, hence the exact comparison.
    EXPECT_EQ(r.history.size(), r.iterations);
    EXPECT_EQ(r.history.back(), r.final_max_temperature_change);
    EXPECT_LT(r.final_max_temperature_change, 1e-3f);
    // Each face absorbs eps * pi * L; the balance at the solved temperature closes.
    const float lw = 0.95f * 3.1415927f * 100.0f;
    EXPECT_FLOAT_EQ(r.absorbed_longwave_top[0], lw);
    EXPECT_FLOAT_EQ(r.absorbed_longwave[0], 2.0f * lw);
    // The fields are positional and repeat the request defaults. The absorbed total is 400 + 50
    // shortwave plus two faces of 298.45 longwave, about 1046.9; a changed default in
    // EnergyBalanceRequest has to be changed here too.
    SurfaceEnergyInputs in{450.0f + 2.0f * lw, 0.95f, 2.0f, 10.0f, 0.0f, 0.0f, 293.0f, 1000.0f};
    // The residual is a flux, not a temperature, so its bound is wider than the 1e-3 temperature
    // tolerance.
    EXPECT_LT(std::fabs(surface_energy_residual(r.temperature[0], in)), 0.05f);
    // The passive element keeps its initial temperature and reports no fluxes.
    EXPECT_EQ(r.temperature[2], 290.0f);
    EXPECT_EQ(r.net_radiation[2], 0.0f);
    EXPECT_EQ(r.element_converged[2], 0);
    EXPECT_EQ(r.active_mask[2], 0);
    // The scene is left at the coupled temperatures.
    EXPECT_EQ(scene.temperatures, r.temperature);
}

// With no element to move, the largest change is zero and the first iteration already meets the
// tolerance. The passive elements must come back at exactly 290.
TEST(RadiativeTemperatureClosure, NoActiveElementStopsAfterOnePass) {
    OpenSkyScene scene{2, 50.0f, {}, 0};
    EnergyBalanceRequest req(2);
    // The mask is replaced before bind(), since the view takes its data pointer and size from
    // there.
    req.active = {0, 0};
    const auto r = run_energy_balance_process(req.bind(), scene.exchange(), no_shortwave());
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.temperature, std::vector<float>(2, 290.0f));
    EXPECT_EQ(scene.transports, 3);  // loop pass, confirmation pass, final pass
}

// The sky does not react to the element temperatures, so damping is the sole difference between
// the two runs. After the same two iterations the damped one must lie nearer the 290 start.
TEST(RadiativeTemperatureClosure, DampingSlowsTheApproach) {
    OpenSkyScene fast_scene{1, 100.0f, {}, 0}, slow_scene{1, 100.0f, {}, 0};
    EnergyBalanceRequest fast(1), slow(1);
    // The returned reference is the live view, so the override holds when fast.view is passed
    // below. The slow request does the same in separate steps.
    fast.bind().max_iterations = 2;
    slow.bind();
    slow.view.max_iterations = 2;
    slow.view.damping = 0.25f;
    const auto rf = run_energy_balance_process(fast.view, fast_scene.exchange(), no_shortwave());
    const auto rs = run_energy_balance_process(slow.view, slow_scene.exchange(), no_shortwave());
    EXPECT_LT(std::fabs(rs.temperature[0] - 290.0f), std::fabs(rf.temperature[0] - 290.0f));
    EXPECT_FALSE(rs.converged);
}

// The scene still sends longwave to both faces and the request still offers 50 of shortwave below.
// A sidedness of 1 must drop both, leaving the 400 from the top as the whole shortwave total.
TEST(RadiativeTemperatureClosure, OneSidedElementsAbsorbNothingBelow) {
    OpenSkyScene scene{1, 80.0f, {}, 0};
    EnergyBalanceRequest req(1);
    req.sidedness = {1.0f};
    const auto r = run_energy_balance_process(req.bind(), scene.exchange(), no_shortwave());
    EXPECT_EQ(r.absorbed_longwave_bottom[0], 0.0f);
    EXPECT_EQ(r.absorbed_shortwave_bottom[0], 0.0f);
    EXPECT_EQ(r.absorbed_shortwave[0], 400.0f);
}

// A sky radiance of zero keeps longwave out of the picture. The precomputed arrays stay bound but
// must be ignored: element 1 would read 450 from them, not 400.
TEST(RadiativeTemperatureClosure, ShortwaveTransportIsAbsorbedThroughTheAlbedo) {
    OpenSkyScene scene{2, 0.0f, {}, 0};
    EnergyBalanceRequest req(2);
    req.bind().precomputed_shortwave = false;
    const auto r = run_energy_balance_process(req.view, scene.exchange(), [] {
        return IncidentRadiation{{1000.0f, 500.0f}, {100.0f, 0.0f}};
    });
    // An albedo of 0.2 absorbs 0.8 of what arrives: 1000 gives 800 and 100 gives 80. For element
    // 1, 0.8 * 500 + 0 gives 400.
    EXPECT_FLOAT_EQ(r.absorbed_shortwave_top[0], 800.0f);
    EXPECT_FLOAT_EQ(r.absorbed_shortwave_bottom[0], 80.0f);
    EXPECT_FLOAT_EQ(r.absorbed_shortwave[1], 400.0f);
}

TEST(RadiativeTemperatureClosure, WrongTransportLengthsAreReported) {
    EnergyBalanceRequest req(2);
    const auto& view = req.bind();
    LongwaveExchange short_lw;
    short_lw.set_temperatures = [](const std::vector<float>&) {};
    // One value per face for two elements, so the longwave length check has to stop the run.
    short_lw.transport = [] { return IncidentRadiation{{1.0f}, {1.0f}}; };
    // The inner catch compares the message and rethrows, so both the text and the exception type
    // are checked.
    EXPECT_THROW(
        {
            try {
                run_energy_balance_process(view, short_lw, no_shortwave());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "native longwave result length does not match elements");
                throw;
            }
        },
        std::runtime_error);
    // The longwave scene below returns the right length, which leaves the empty shortwave result
    // as the one cause of failure. The view is still bound to the same arrays.
    req.view.precomputed_shortwave = false;
    OpenSkyScene scene{2, 10.0f, {}, 0};
    try {
        run_energy_balance_process(req.view, scene.exchange(), no_shortwave());
        // FAIL() records the failure and returns without throwing, so the handler below cannot
        // swallow it.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native shortwave result length does not match elements");
    }
}

namespace {

// An element solve that always moves every temperature by the same offset.
struct OffsetResult {
    // The closure is a template over the result of the solve, and these two vectors are enough to
    // instantiate it without the real element balance.
    std::vector<float> temperature;
    std::vector<uint8_t> converged;
};

}  // namespace

// The offset does not shrink from pass to pass, so the iteration count depends on how it compares
// with the tolerance of 0.5. At 0.25 the loop stops after one pass whether one or five are
// allowed; at 2.0 it uses up all four.
TEST(RadiativeTemperatureClosure, HistoryAndStrictFinalTolerance) {
    struct Case {
        float offset;
        int32_t max_iterations;
        int32_t iterations;
        bool converged;
    };
    // 0.5 equals the tolerance: the early stop never confirms and the final
    // residual, equal to the tolerance, does not count as converged.
    const Case cases[] = {{0.25f, 1, 1, true}, {0.25f, 5, 1, true}, {0.5f, 3, 3, false}, {2.0f, 4, 4, false}};
    for (const Case& c : cases) {
        OpenSkyScene scene;
        // The radiance stays at zero because the solve ignores the radiation; n still has to match
        // so that the transport returns two values per face.
        scene.n = 2;
        const std::vector<uint8_t> active(2, 1);
        const std::vector<float> t0(2, 300.0f), emissivity(2, 1.0f), sidedness(2, 2.0f);
        // The controls hold raw pointers into the vectors above, which must stay alive until the
        // closure returns.
        CouplingControls controls;
        controls.n_elements = 2;
        controls.initial_temperature = t0.data();
        controls.active = active.data();
        controls.emissivity = emissivity.data();
        controls.sidedness = sidedness.data();
        controls.max_iterations = c.max_iterations;
        controls.tolerance = 0.5f;
        controls.damping = 1.0f;
        // When solving is false the temperatures come back unchanged, so such a call evaluates the
        // given state instead of moving it.
        const auto solve = [&](const std::vector<float>& t, const std::vector<float>&, bool solving) {
            OffsetResult r{t, std::vector<uint8_t>(t.size(), 1)};
            if (solving)
                for (float& v : r.temperature) v += c.offset;
            return r;
        };
        const RadiativeTemperatureCouplingResult<OffsetResult> state =
            radiative_temperature_closure<OffsetResult>(controls, scene.exchange(), solve);
        EXPECT_EQ(state.iterations, c.iterations) << c.offset;
        ASSERT_EQ(state.max_temperature_change.size(), static_cast<size_t>(c.iterations));
        EXPECT_EQ(state.max_temperature_change.back(), state.final_max_temperature_change);
        // With damping 1 the whole offset is applied, and 300 plus any of these offsets is exact
        // in float, so no rounding blurs the comparison with the tolerance.
        EXPECT_FLOAT_EQ(state.final_max_temperature_change, c.offset);
        EXPECT_EQ(state.converged, c.converged) << c.offset;
    }
}
