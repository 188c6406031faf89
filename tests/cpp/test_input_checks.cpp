/*
 * Checks the input validators at the limits of their ranges, mostly through tables that hold a
 * value and whether it must be accepted. The helper refusal turns a thrown std::invalid_argument
 * into its text, and refused reduces that to yes or no, so a case can test either the decision or
 * the exact wording. Later cases combine inputs: spectra against material layouts, transforms
 * against mesh bounds, and sky coefficients per band. The interrupt hook is process-wide state, so
 * its test puts the former hook back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_checks.hpp"
#include "core/mesh_checks.hpp"
#include "core/run_interrupt.hpp"
#include "core/sky_checks.hpp"
#include "core/spectral_domains.hpp"

using namespace qaro::backend;

namespace {

// NaN makes ordered comparisons false, so a check written as "refuse if below or above" would let
// it through; that is why it appears in so many tables here.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The message of the std::invalid_argument `f` throws, or "" when it throws nothing.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Judged by the text alone, so an exception with an empty message would count as acceptance.
// Exceptions of other types are not caught and fail the test.
bool refused(const std::function<void()>& f) { return !refusal(f).empty(); }

}  // namespace

TEST(InputChecks, BoundedValuesAcceptTheBoundAndRefuseBeyondIt) {
    struct Case {
        float value;
        bool ok;
    };
    // Floats near 1e9 are 64 apart, so 1.0000001e9f is stored as 1000000128, just over the bound.
    // The subnormal 1e-40f is finite and small, and is accepted.
    const Case cases[] = {{0.0f, true},          {-0.0f, true},        {1e9f, true},   {-1e9f, true},
                          {1.0000001e9f, false}, {-2e9f, false},       {1e19f, false}, {3.4e38f, false},
                          {kNaN, false},         {kInf, false},        {-kInf, false}, {1e-40f, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(!refused([&] { require_bounded(c.value, "x"); }), c.ok) << c.value;
        // The tested value comes second, so a check that looked only at the first element would
        // fail here.
        const float values[] = {1.0f, c.value};
        EXPECT_EQ(!refused([&] { require_bounded_values(values, 2, "xs"); }), c.ok) << c.value;
    }
    EXPECT_EQ(refusal([] { require_bounded(kNaN, "measurement plane height"); }),
              "measurement plane height must be finite and at most 1e9 in magnitude (got nan)");
    // Element numbers in messages count from 0. The value is printed with nine significant digits,
    // which shows the float actually stored for 1e30.
    const float values[] = {0.0f, 2.0f, 1e30f};
    EXPECT_EQ(refusal([&] { require_bounded_values(values, 3, "vertices"); }),
              "vertices must hold finite values at most 1e9 in magnitude (element 2 is 1.00000002e+30)");
}

TEST(InputChecks, SignedSizesAndUnitInterval) {
    // Zero separates the two checks: the positive one refuses it and the non-negative one takes
    // it. Neither sets a smallest size, so 1e-30 passes as positive and -1e-30 already fails as
    // negative.
    EXPECT_TRUE(refused([] { require_positive_bounded(0.0f, "s"); }));
    EXPECT_FALSE(refused([] { require_positive_bounded(1e-30f, "s"); }));
    EXPECT_FALSE(refused([] { require_non_negative_bounded(0.0f, "s"); }));
    EXPECT_TRUE(refused([] { require_non_negative_bounded(-1e-30f, "s"); }));
    EXPECT_TRUE(refused([] { require_non_negative_bounded(kInf, "s"); }));
    for (float ok : {0.0f, 0.5f, 1.0f}) EXPECT_FALSE(refused([&] { require_unit_interval(ok, "p"); })) << ok;
    // The value 1.0000001f is stored as the next float above 1. Only the start of the message is
    // compared, by asking rfind for a match at position 0.
    for (float bad : {-1e-7f, 1.0000001f, kNaN, kInf})
        EXPECT_EQ(refusal([&] { require_unit_interval(bad, "prob_sun"); }).rfind("prob_sun must lie within [0, 1]", 0),
                  0u)
            << bad;
    const float temperatures[] = {300.0f, 0.0f, -1.0f};
    EXPECT_EQ(refusal([&] { require_finite_non_negative_values(temperatures, 3, "temperatures"); }),
              "temperatures must hold finite values >= 0 (element 2 is -1)");
    // The same array passes with count 2, since the negative entry at index 2 is then out of
    // reach.
    EXPECT_FALSE(refused([&] { require_finite_non_negative_values(temperatures, 2, "t"); }));
}

TEST(InputChecks, DirectionsMustBeFiniteBoundedAndNormalisable) {
    struct Case {
        float3 d;
        bool ok;
    };
    // Two limits meet here: components may reach 1e9 in magnitude, and the length must be at least
    // 1e-15. The finite value 1e38 fails the first, and 1e-16 fails the second.
    const Case cases[] = {{{0, 0, 1}, true},        {{1e9f, -1e9f, 0}, true},  {{1e-15f, 0, 0}, true},
                          {{1e-16f, 0, 0}, false},  {{0, 0, 0}, false},        {{kNaN, 0, 1}, false},
                          {{0, kInf, 1}, false},    {{0, 0, 1e38f}, false},    {{-0.0f, -0.0f, -0.0f}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(!refused([&] { require_direction(c.d, "direction"); }), c.ok) << c.d.x << " " << c.d.z;
        // A valid direction stands first, so the array form must step by three floats to find the
        // tested one.
        const float xyz[] = {0.0f, 0.0f, 1.0f, c.d.x, c.d.y, c.d.z};
        EXPECT_EQ(!refused([&] { require_directions(xyz, 2, "pulse_directions"); }), c.ok);
    }
    // This variant allows exactly zero as a value of its own, but still refuses NaN.
    EXPECT_FALSE(refused([] { require_direction_or_zero({0, 0, 0}, "sun"); }));
    EXPECT_TRUE(refused([] { require_direction_or_zero({0, 0, kNaN}, "sun"); }));
    EXPECT_EQ(refusal([] { require_direction({0, 0, 0}, "emitter direction"); }),
              "emitter direction must be a non-zero direction (length at least 1e-15)");
    const float xyz[] = {0, 0, 1, 0, 0, 0};
    EXPECT_EQ(refusal([&] { require_directions(xyz, 2, "pulse_directions"); }),
              "pulse_directions must hold finite, non-zero directions (direction 1 is not)");
}

TEST(InputChecks, TransformsNeedBoundedEntriesAndABoundedInverse) {
    struct Case {
        const char* what;
        std::vector<float> m;
        bool ok;
    };
    // The limit is on the entries of the inverse, not on the determinant. A uniform scale of 1e-5
    // has determinant 1e-15 and passes, as its inverse entries are 1e5; one axis at 1e-6 has the
    // larger determinant 1e-6 but an inverse entry of 1e6, and fails. In the singular case the
    // third row is the sum of the first two.
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, true},
        {"rotation and translation", {0, -1, 0, 1e9f, 1, 0, 0, -1e9f, 0, 0, 1, 5}, true},
        {"smallest scale", {1e-5f, 0, 0, 0, 0, 1e-5f, 0, 0, 0, 0, 1e-5f, 0}, true},
        {"large scale", {1e9f, 0, 0, 0, 0, 1e9f, 0, 0, 0, 0, 1e9f, 0}, true},
        {"scale below 1e-5", {1e-6f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, false},
        {"zero scale", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"singular", {1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0}, false},
        {"NaN translation", {1, 0, 0, kNaN, 0, 1, 0, 0, 0, 0, 1, 0}, false},
        {"infinite entry", {kInf, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, false},
        {"huge translation", {1, 0, 0, 0, 0, 1, 0, 1e38f, 0, 0, 1, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(!refused([&] { require_transform(c.m.data(), "xform"); }), c.ok) << c.what;
    const float singular[12] = {};
    EXPECT_EQ(refusal([&] { require_transform(singular, "xform"); }),
              "xform must be invertible, with inverse entries at most 1e5 in magnitude (no scale below 1e-5)");
}

TEST(InputChecks, RayIntervals) {
    struct Case {
        float t_min, t_max;
        bool ok;
    };
    // An infinite t_max means an unbounded ray and is accepted, while t_min must be finite, so the
    // pair of two infinities fails. Equal ends are allowed.
    const Case cases[] = {{0, 0, true},        {1e-4f, 1e30f, true}, {0, kInf, true},     {-1e-30f, 1, false},
                          {kNaN, 1, false},    {kInf, kInf, false},  {1, 0.5f, false},    {0, kNaN, false},
                          {0, -kInf, false}};
    for (const Case& c : cases)
        EXPECT_EQ(!refused([&] { require_ray_interval(c.t_min, c.t_max); }), c.ok) << c.t_min << " " << c.t_max;
    EXPECT_EQ(refusal([] { require_ray_interval(-1.0f, 1.0f); }), "t_min must be finite and >= 0 (got -1)");
    EXPECT_EQ(refusal([] { require_ray_interval(1.0f, 0.5f); }), "t_max must be >= t_min (got 0.5)");
}

TEST(InputChecks, TraceableRaysStayInsideTheRayBound) {
    // The origin bound of 1e12 is wider than the 1e9 for scene coordinates. This check answers
    // with a bool instead of throwing.
    EXPECT_TRUE(is_traceable_ray({1e12f, 0, 0}, {0, 0, 1}, 0.0f, kInf));
    EXPECT_FALSE(is_traceable_ray({1.1e12f, 0, 0}, {0, 0, 1}, 0.0f, 1.0f));
    EXPECT_FALSE(is_traceable_ray({0, 0, 0}, {kNaN, 0, 1}, 0.0f, 1.0f));
    EXPECT_FALSE(is_traceable_ray({0, 0, 0}, {0, 0, 1}, -1.0f, 1.0f));
    EXPECT_FALSE(is_traceable_ray({0, 0, 0}, {0, 0, 1}, 1.0f, kNaN));
}

TEST(InputChecks, CountsAndIntegerConversion) {
    EXPECT_TRUE(refused([] { require_positive_count(0, "spp"); }));
    EXPECT_EQ(refusal([] { require_non_negative_count(-5, "num_photons"); }), "num_photons must not be negative (got -5)");
    EXPECT_EQ(checked_integer<int32_t>(2147483647, "id"), 2147483647);
    EXPECT_EQ(checked_integer<int32_t>(-2147483648LL, "id"), INT32_MIN);
    // 2^32 would wrap to 0 in 32 bits and silently name a different instance, so the conversion
    // refuses it.
    EXPECT_EQ(refusal([] { checked_integer<int32_t>(4294967296LL, "instance_ids"); }),
              "instance_ids holds 4294967296, outside the range of its integer type");
    EXPECT_TRUE(refused([] { checked_integer<uint32_t>(-1, "x"); }));
    EXPECT_EQ(checked_integer<uint64_t>(INT64_MAX, "x"), static_cast<uint64_t>(INT64_MAX));
    // Real numbers truncate toward zero; NaN and values whose truncation leaves the type are refused.
    EXPECT_EQ(checked_integer_from_real<int32_t>(-2.9, "x"), -2);
    // The range is tested after truncation: 2147483647.9 becomes the largest int32 and passes,
    // while 2147483648.0 is one too many.
    EXPECT_EQ(checked_integer_from_real<int32_t>(2147483647.9, "x"), 2147483647);
    EXPECT_EQ(checked_integer_from_real<int32_t>(-2147483648.9, "x"), INT32_MIN);
    for (double bad : {2147483648.0, -2147483649.0, std::nan(""), HUGE_VAL})
        EXPECT_TRUE(refused([&] { checked_integer_from_real<int32_t>(bad, "x"); })) << bad;
}

TEST(InputChecks, PhysicalDomainsIncludeTheirBounds) {
    const float temperatures[] = {0.0f, 300.0f, 1e4f};
    EXPECT_FALSE(refused([&] { require_temperature_values(temperatures, 3, "t"); }));
    // Near 10000 floats are about 0.001 apart, so 10000.001f is the next value above the bound.
    for (float bad : {-1.0f, 10000.001f, 1e38f, kNaN, kInf})
        EXPECT_TRUE(refused([&] { require_temperature(bad, "t"); })) << bad;
    EXPECT_EQ(refusal([] { require_temperature(2e4f, "material temperature"); }),
              "material temperature must be a temperature within [0, 10000] K (got 20000)");
    const float radiances[] = {0.0f, 1361.0f, 1e12f};
    EXPECT_FALSE(refused([&] { require_radiance_values(radiances, 3, "r"); }));
    for (float bad : {-1e-30f, 1.0001e12f, kNaN, kInf}) EXPECT_TRUE(refused([&] { require_radiance(bad, "r"); })) << bad;
    const float sky[] = {1.0f, -kInf};
    EXPECT_EQ(refusal([&] { require_radiance_values(sky, 2, "sky_diffuse_radiance"); }),
              "sky_diffuse_radiance must hold finite values within [0, 1e12] (element 1 is -inf)");
    EXPECT_FALSE(refused([] { require_frequency(1e-30f, "frequency"); }));
    // Unlike temperature and radiance, a frequency of 0 is refused, though 1e-30 is accepted.
    for (float bad : {0.0f, -1.0f, kNaN, kInf, -kInf}) EXPECT_TRUE(refused([&] { require_frequency(bad, "f"); })) << bad;
}

TEST(InputChecks, TileRepetitionsStayInsideTheCoordinateBoundAndFewEnoughToInterrupt) {
    EXPECT_FALSE(refused([] { require_tile_repetitions(100000, 10.0f, 10.0f, "n"); }));
    // 1000 * 1e6 is exactly 1e9 and passes; the tile size counts by magnitude, so its sign does
    // not matter.
    EXPECT_FALSE(refused([] { require_tile_repetitions(1000, 1e6f, -1e6f, "n"); }));
    // Counts of zero or below pass whatever the tile size.
    EXPECT_FALSE(refused([] { require_tile_repetitions(0, 1e9f, 1e9f, "n"); }));
    EXPECT_FALSE(refused([] { require_tile_repetitions(-7, 1e9f, 1e9f, "n"); }));
    // Here 2147483647 * 10 would break the coordinate bound too, but the count limit is tested
    // first and gives the message.
    EXPECT_EQ(refusal([] { require_tile_repetitions(2147483647, 10.0f, 10.0f, "num_repetitions"); }),
              "num_repetitions must be at most 100000 (got 2147483647)");
    EXPECT_EQ(refusal([] { require_tile_repetitions(1001, 1.0f, -1e6f, "count"); }),
              "count times the tile size must be at most 1e9 (got 1.001e+09)");
}

TEST(SpectralDomains, EachMaterialKindReadsItsOwnBlocks) {
    using qaro::MaterialData;
    using qaro::MaterialType;
    // Two bands: diffuse at 0; leaf at 2 (front, back, transmittance); RPV at 8.
    std::vector<float> S = {0.3f, 1.0f, 0.5f, 0.6f, 0.4f, 0.3f, 0.5f, 0.4f,
                            0.2f, 1.0f, 0.8f, 2.0f, -1.0f, 1.0f, 0.0f, 1.0f};
    const auto material = [](MaterialType type, int offset) {
        MaterialData m;
        m.type = type;
        m.spectral_offset = offset;
        return m;
    };
    EXPECT_FALSE(refused([&] { require_material_spectra(material(MaterialType::diffuse, 0), 0, S.data(), 2); }));
    // Band 0 has front 0.5 plus transmittance 0.5, exactly the permitted sum of 1.
    EXPECT_FALSE(refused([&] { require_material_spectra(material(MaterialType::leaf, 2), 1, S.data(), 2); }));
    EXPECT_FALSE(refused([&] { require_material_spectra(material(MaterialType::rpv, 8), 2, S.data(), 2); }));
    // Index 6 is the leaf's offset 2, plus two blocks of two bands, plus band 0.
    S[6] = 0.51f;  // band 0 transmittance: front 0.5 + 0.51 > 1
    EXPECT_EQ(refusal([&] { require_material_spectra(material(MaterialType::leaf, 2), 1, S.data(), 2); }),
              "material 1 front reflectance + transmittance must be at most 1 (band 0 is 1.00999999)");
    // The leaf is made valid again, and the fault moves to band 1 of the diffuse block.
    S[6] = 0.5f;
    S[1] = 1.5f;
    EXPECT_EQ(refusal([&] { require_material_spectra(material(MaterialType::diffuse, 0), 4, S.data(), 2); }),
              "material 4 reflectance must lie within [0, 1] (band 1 is 1.5)");
    // Offset 8, plus one block of two bands, plus band 1, gives index 11.
    S[11] = 2.5f;  // RPV k of band 1
    EXPECT_EQ(refusal([&] { require_material_spectra(material(MaterialType::rpv, 8), 2, S.data(), 2); }),
              "material 2 RPV k must lie within [0, 2] (band 1 is 2.5)");
    // An unknown kind reads nothing, unless it emits (one emissivity block).
    EXPECT_FALSE(refused([&] { require_material_spectra(material(MaterialType(99), 1), 3, S.data(), 2); }));
    // With the emission argument set, the two values from offset 1 are read as emissivities, and
    // S[1] is still 1.5, above 1.
    EXPECT_TRUE(refused([&] { require_material_spectra(material(MaterialType(99), 1), 3, S.data(), 2, 1); }));
    // The light reads S[11] = 2.5, which is in range, and then S[12] = -1, which is value 1 of its
    // spectrum.
    EXPECT_EQ(refusal([&] { require_light_spectrum(S.data(), 11, 2, "emitter"); }),
              "emitter spectral values must lie within [0, 1e12] (value 1 is -1)");
}

TEST(RunInterrupt, PollRunsTheInstalledHookOnly) {
    // Static, so the hook can count its calls without capturing anything.
    static int polls = 0;
    EXPECT_NO_THROW(qaro::poll_run_interrupt());
    const qaro::InterruptPoll previous = qaro::set_run_interrupt_poll([] {
        if (++polls == 2) throw std::runtime_error("interrupted");
    });
    EXPECT_NO_THROW(qaro::poll_run_interrupt());
    // What the hook throws passes through the poll to the caller; that is how a long run gets
    // stopped.
    EXPECT_THROW(qaro::poll_run_interrupt(), std::runtime_error);
    // Restoring the former hook keeps later tests in this process from calling this one. The final
    // count of 2 confirms that the last poll did not reach it.
    qaro::set_run_interrupt_poll(previous);
    EXPECT_NO_THROW(qaro::poll_run_interrupt());
    EXPECT_EQ(polls, 2);
}

// An instance may not carry its mesh beyond the coordinate bound, however its
// transform alone looks; the position-and-scale form names each argument.
TEST(MeshChecks, PlacementKeepsGeometryInsideTheBound) {
    Bounds3 box;
    widen(box, {0.0f, 0.0f, 0.0f});
    widen(box, {1.0f, 1.0f, 1.0f});
    const float near[12] = {1e9f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const float far[12] = {1e9f, 0, 0, 1000.0f, 0, 1, 0, 0, 0, 0, 1, 0};
    // The cube's far corner lands at x = 1e9 * 1 = 1e9, exactly on the bound. With the extra shift
    // of 1000 it lands beyond, although no single entry of that transform exceeds 1e9.
    EXPECT_NO_THROW(require_placement(box, near, "xform"));
    EXPECT_EQ(refusal([&] { require_placement(box, far, "xform"); }).rfind("xform places the mesh beyond 1e9", 0),
              0u);
    EXPECT_EQ(refusal([] { instance_position_transform(kNaN, 0, 0, 1); }).rfind("x must be finite", 0), 0u);
    // A scale of 1e-6 would need inverse entries of 1e6, above the 1e5 that transforms allow.
    EXPECT_EQ(refusal([] { instance_position_transform(0, 0, 0, 1e-6f); }).rfind("scale must be finite", 0), 0u);
    EXPECT_EQ(instance_position_transform(1, 2, 3, 2)[3], 1.0f);
}

// The parametric sky stays finite only for a gradation c1 <= 0 and exponential
// terms that keep the normalised radiance within single precision.
TEST(SkyChecks, ParametricSkyDomain) {
    const float ordinary[10] = {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0, 0, 0, 0, 0.1f};
    EXPECT_TRUE(qaro::parametric_sky_in_domain(ordinary));
    float c[10];
    std::copy(ordinary, ordinary + 10, c);
    c[1] = 0.1f;  // exp(0.1 / 0.001) overflows
    EXPECT_FALSE(qaro::parametric_sky_in_domain(c));
    // The first coefficient changed is restored before the next is spoiled, so the refusal has a
    // single cause.
    c[1] = -0.32f, c[3] = 40.0f;  // exp(40 pi)
    EXPECT_FALSE(qaro::parametric_sky_in_domain(c));
    c[3] = -3.0f, c[9] = kNaN;
    EXPECT_FALSE(qaro::parametric_sky_in_domain(c));
    std::vector<float> table(20, 0.0f);
    std::copy(ordinary, ordinary + 10, table.begin());
    std::copy(ordinary, ordinary + 10, table.begin() + 10);
    EXPECT_NO_THROW(qaro::require_parametric_sky_domain(table.data(), 0, 2));
    // Ten coefficients per band put index 11 at c1 of band 1. Band 0 stays valid, so the message
    // must name band 1.
    table[11] = 0.5f;
    EXPECT_EQ(refusal([&] { qaro::require_parametric_sky_domain(table.data(), 0, 2); })
                  .rfind("parametric sky band 1: coefficients outside the model's domain", 0),
              0u);
}
