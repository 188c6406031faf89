/*
 * Pins the numeric and error behaviour of the optical turbid-medium code: the leaf projection
 * tables, input validation, extinction per unit length, free-path sampling and hotspot
 * transmittance. The sampling and hotspot tests build their media through the real validator, so a
 * fault there or in the tables also shows up further down. Expected values come from closed forms
 * such as Beer's law where one exists. Exact comparisons mark results that must not drift even by
 * rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/optical_turbid.hpp"

using namespace qaro;

namespace {

// Returns the validator's message, or an empty string when the input is accepted. Only
// std::invalid_argument is caught, so another exception type escapes and fails the calling test.
std::string validation_error(std::vector<float> lad, std::vector<int32_t> types, std::vector<int32_t> orient,
                             std::vector<float> len, std::vector<int32_t> map, size_t materials) {
    try {
        validate_optical_turbid_media(lad, types, orient, len, map, materials);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Builds one medium with orientation 1 and no materials, hence the empty map and the count of 0. A
// bad density or type throws here, before the caller's own checks run.
OpticalTurbidMediumData medium(float lad, int type, float leaf_length = 0.0f) {
    auto v = validate_optical_turbid_media({lad}, {type}, {1}, {leaf_length}, {}, 0);
    return v.media[0];
}

}  // namespace

TEST(ProjectionTables, RossGFunctionValues) {
    const auto& g = optical_lad_projection_tables();
    struct Row {
        int type, degree;
        double value;
    } rows[] = {{1, 0, 0.848826}, {1, 90, 0.270190}, {2, 0, 0.424413}, {2, 90, 0.540380}, {3, 0, 0.679061},
                {3, 90, 0.432304}, {4, 0, 0.594178}, {4, 90, 0.378266}, {5, 0, 0.636620}, {5, 57, 0.502416},
                {5, 90, 0.405285}};
    for (const Row& r : rows) EXPECT_NEAR(g[r.type][r.degree], r.value, 1e-6) << r.type << " " << r.degree;
    for (int k = 0; k <= 90; ++k) EXPECT_EQ(g[0][k], 0.5f);
    // Every distribution projects on average half its area over the hemisphere:
    // integral of G(theta) sin(theta) dtheta over [0, pi/2] is 1/2.
    for (int d = 0; d < 6; ++d) {
        double sum = 0.0;
        for (int k = 0; k < 90; ++k) {
            const double t0 = k * M_PI / 180.0, t1 = (k + 1) * M_PI / 180.0;
            // Trapezoid in G, weighted by the exact integral of sin over the one-degree step. For
            // a constant G of 0.5 the cosine differences telescope to 1, giving exactly the
            // expected 0.5 apart from rounding.
            sum += 0.5 * (g[d][k] + g[d][k + 1]) * (std::cos(t0) - std::cos(t1));
        }
        EXPECT_NEAR(sum, 0.5, 2e-3) << d;
    }
}

// Cases with several faults fix which check wins: array lengths, map length, then density, leaf
// length, angle type and orientation, and map contents last. The case with densities {1, nan} and
// orientations {0, 1} reports the orientation, so one medium is checked completely before the
// next. Negative zero passes as a density, and -1 in the map means no medium.
TEST(OpticalTurbidValidation, MessagesInOrder) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> lad;
        std::vector<int32_t> types, orient;
        std::vector<float> len;
        std::vector<int32_t> map;
        size_t materials;
        std::string message;
    } cases[] = {
        {{1, 1}, {0}, {1, 1}, {0, 0}, {0, 0, 0}, 2, "Optical turbid-medium parameter arrays must have equal length."},
        {{1}, {0}, {1}, {0}, {0, 0}, 3, "material_medium_ids length must equal the material count."},
        {{nan}, {9}, {0}, {inf}, {7}, 1, "Optical turbid-medium leaf area density must be finite and >= 0."},
        {{-1e-30f}, {0}, {1}, {0}, {}, 0, "Optical turbid-medium leaf area density must be finite and >= 0."},
        {{inf}, {0}, {1}, {0}, {}, 0, "Optical turbid-medium leaf area density must be finite and >= 0."},
        {{1}, {9}, {0}, {inf}, {}, 0, "Optical turbid-medium leaf characteristic length must be finite and >= 0."},
        {{1}, {-1}, {0}, {0}, {}, 0, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {{1}, {6}, {1}, {0}, {}, 0, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {{1}, {0}, {0}, {0}, {}, 0, "Optical turbid-medium orientation must be -1 or 1."},
        {{1}, {0}, {2}, {0}, {}, 0, "Optical turbid-medium orientation must be -1 or 1."},
        {{1, nan}, {0, 0}, {0, 1}, {0, 0}, {}, 0, "Optical turbid-medium orientation must be -1 or 1."},
        {{1}, {0}, {1}, {0}, {1}, 1, "material_medium_ids contains an invalid medium index."},
        {{}, {}, {}, {}, {0}, 1, "material_medium_ids contains an invalid medium index."},
        {{1}, {0}, {1}, {0}, {-2}, 1, "material_medium_ids contains an invalid medium index."},
        {{-0.0f}, {5}, {-1}, {0}, {-1}, 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validation_error(c.lad, c.types, c.orient, c.len, c.map, c.materials), c.message) << c.message;
}

TEST(OpticalTurbidValidation, RecordsAndMaterialBinding) {
    // Materials 0 and 2 both name medium 0, so its back reference holds 2, while medium 1 is named
    // by none and keeps -1.
    auto v = validate_optical_turbid_media({0.5f, 2.0f}, {1, 0}, {1, -1}, {0.1f, 0.0f}, {0, -1, 0}, 3);
    ASSERT_EQ(v.media.size(), 2u);
    EXPECT_EQ(v.media[0].material_id, 2);  // the highest material naming it
    EXPECT_EQ(v.media[1].material_id, -1);
    EXPECT_EQ(v.media[0].projection_g[0], optical_lad_projection_tables()[1][0]);
    EXPECT_EQ(v.media[1].orientation, -1);
    EXPECT_EQ(v.material_medium_ids, (std::vector<int32_t>{0, -1, 0}));
}

TEST(OpticalTurbidSigma, InterpolatesGAndIgnoresSign) {
    const OpticalTurbidMediumData m = medium(2.0f, 1);
    EXPECT_EQ(optical_turbid_sigma(m, 1.0f), m.projection_g[0] * 2.0f);
    EXPECT_EQ(optical_turbid_sigma(m, -1.0f), m.projection_g[0] * 2.0f);
    // A cosine beyond 1 is treated as 1, so a slightly unnormalised direction still reads a valid
    // table entry.
    EXPECT_EQ(optical_turbid_sigma(m, 1.5f), m.projection_g[0] * 2.0f);
    EXPECT_EQ(optical_turbid_sigma(m, 0.0f), m.projection_g[90] * 2.0f);
    // 30.5 degrees lies midway between two table entries, so linear interpolation must give their
    // mean.
    const float c = std::cos(30.5f * float(M_PI) / 180.0f);
    EXPECT_NEAR(optical_turbid_sigma(m, c), 0.5f * (m.projection_g[30] + m.projection_g[31]) * 2.0f, 1e-4);
}

TEST(FreePath, SlotsDistancesAndSelection) {
    const OpticalTurbidMediumData media[2] = {medium(4.0f, 0), medium(4.0f, 0)};  // sigma = 2 each
    const float up[3] = {0, 0, 1};
    const int32_t one[1] = {0}, two[2] = {0, 1}, nine[9] = {};
    auto s = sample_turbid_free_path(media, 2, one, 1, up, 0.5f, 0.3f);
    // The distance is -ln(1 - u) / sigma, here ln 2 / 2 = 0.3466.
    EXPECT_NEAR(s.distance, std::log(2.0f) / 2.0f, 1e-6);
    EXPECT_EQ(s.selected_slot, 0);
    // At u = 1 the logarithm would diverge. The expected value equals -ln(1e-7) / 2, so the sample
    // stays finite.
    EXPECT_NEAR(sample_turbid_free_path(media, 2, one, 1, up, 1.0f, 0.3f).distance, 8.059048f, 1e-4);
    // An empty list and a list of nine ids both give the no-collision result, with slot -1, the
    // largest float as distance and zero sigma. The nine ids are valid, so the count alone causes
    // the refusal.
    for (int n : {0, 9}) {
        auto none = sample_turbid_free_path(media, 2, nine, n, up, 0.5f, 0.5f);
        EXPECT_EQ(none.selected_slot, -1);
        EXPECT_EQ(none.distance, 3.4028235e38f);
        EXPECT_EQ(none.sigma_total, 0.0f);
    }
    // The second random number is scaled by the total sigma of 4 and compared with running sums 2
    // and 4. So 0.75 gives 3 and picks slot 1, while 0.5 lands on the boundary and stays in slot
    // 0. Values outside [0, 1] act like the nearest end.
    struct Pick {
        float v;
        int slot;
    } picks[] = {{0.25f, 0}, {0.75f, 1}, {0.5f, 0}, {1.0f, 1}, {5.0f, 1}, {-1.0f, 0}, {0.0f, 0}};
    for (const Pick& p : picks) EXPECT_EQ(sample_turbid_free_path(media, 2, two, 2, up, 0.5f, p.v).selected_slot, p.slot);
    const OpticalTurbidMediumData empty_first[2] = {medium(0.0f, 0), medium(4.0f, 0)};
    EXPECT_EQ(sample_turbid_free_path(empty_first, 2, two, 2, up, 0.5f, 0.0f).selected_slot, 0);
    const OpticalTurbidMediumData dark[1] = {medium(0.0f, 0)};
    EXPECT_EQ(sample_turbid_free_path(dark, 1, one, 1, up, 0.5f, 0.5f).selected_slot, -1);
    // Id 5 is outside the two media and adds no extinction, but it still occupies its place: the
    // result is slot 1, a position in the id list and not a medium id.
    const int32_t invalid[2] = {5, 0};
    auto partial = sample_turbid_free_path(media, 2, invalid, 2, up, 0.5f, 0.5f);
    EXPECT_EQ(partial.sigma_total, 2.0f);
    EXPECT_EQ(partial.selected_slot, 1);
}

TEST(FreePath, ExponentialDistributionMatchesBeer) {
    const OpticalTurbidMediumData media[1] = {medium(1.0f, 1)};
    const float dir[3] = {0.6f, 0.0f, 0.8f};
    const int32_t ids[1] = {0};
    const float sigma = optical_turbid_sigma(media[0], 0.8f);
    int beyond = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        // Evenly spaced midpoints replace random draws, so the test is repeatable and the counted
        // fraction is far closer to exp(-sigma) than the tolerance. The direction's z of 0.8 is
        // the cosine used for sigma above.
        const float u = (i + 0.5f) / n;
        if (sample_turbid_free_path(media, 1, ids, 1, dir, u, 0.5f).distance > 1.0f) ++beyond;
    }
    EXPECT_NEAR(double(beyond) / n, std::exp(-sigma), 1e-3);
}

TEST(Hotspot, LimitsAndCoincidentDirections) {
    const OpticalTurbidMediumData m = medium(1.0f, 0, 0.1f);
    const OpticalTurbidMediumData flat = medium(1.0f, 0, 0.0f);
    const float s[3] = {0, 0, 1}, o[3] = {0.6f, 0, 0.8f};
    EXPECT_NEAR(conditional_hotspot_transmittance(flat, 0.7f, 1, 1, s, o), std::exp(-0.7f), 1e-7);
    EXPECT_EQ(conditional_hotspot_transmittance(m, -0.5f, 0, 1, s, o), 1.0f);
    // For coincident directions the passed optical depth of 9 has no effect. Only the stretch by
    // which the first path exceeds the second attenuates: sigma 0.5 times (3 - 1) gives exp(-1).
    // With the lengths swapped nothing is left over and the result is 1.
    EXPECT_NEAR(conditional_hotspot_transmittance(m, 9.0f, 3.0f, 1.0f, s, s), std::exp(-0.5f * 2.0f), 1e-6);
    EXPECT_EQ(conditional_hotspot_transmittance(m, 9.0f, 1.0f, 3.0f, s, s), 1.0f);
    const float far[3] = {0, 0, -1};
    const float tau = 0.5f * 2.0f;
    const float raised = conditional_hotspot_transmittance(m, tau, 2.0f, 2.0f, s, o);
    // Partly correlated paths must lie between independent attenuation, exp(-1) = 0.368 here, and
    // full transmission.
    EXPECT_GT(raised, std::exp(-tau));
    EXPECT_LE(raised, 1.0f);
    // Far-apart directions relative to the leaf size approach the plain transmittance.
    const float plain = conditional_hotspot_transmittance(medium(1.0f, 0, 1e-4f), tau, 2.0f, 2.0f, s, far);
    EXPECT_NEAR(plain, std::exp(-tau), 1e-4);
}
