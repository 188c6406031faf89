/*
 * Checks the building blocks of a photon run one by one: the generator seeded from a photon index,
 * the starts of sun and sky photons over a periodic tile or around a box, absorption, cell lookup,
 * roulette, and the grid, extent and layer checks. Several tests copy a generator before a call
 * and replay its draws on the copy, which fixes the number of draws used as well as their values.
 * The statistical checks run on fixed seeds and photon indices, so their outcome repeats from run
 * to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/photon_grid.hpp"
#include "core/photon_source.hpp"
#include "core/photon_tally.hpp"

using namespace qaro;

namespace {

// Returns the message of the standard exception that `f` throws, or an empty string when it throws
// nothing, so comparing with a non-empty message also fails if no exception came.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A photon from `o` along `d` reaches the plane of coordinate `axis` = `face`
// of the box `g` within that face of the box.
void expect_crosses_face(const PhotonSourceGeometry& g, const float3& o, const float3& d, int axis, float face) {
    const float lo[3] = {g.xmin, g.ymin, g.zmin}, hi[3] = {g.xmax, g.ymax, g.zmax};
    const float start[3] = {o.x, o.y, o.z}, dir[3] = {d.x, d.y, d.z};
    // Path length to the face plane. A positive value shows that the photon heads towards the
    // face; `dir[axis]` must not be zero, or the division gives no usable point.
    const float t = (face - start[axis]) / dir[axis];
    EXPECT_GT(t, 0.0f);
    for (int k = 0; k < 3; ++k) {
        if (k == axis) continue;
        const float x = start[k] + t * dir[k];
        EXPECT_GE(x, lo[k] - 1e-5f) << "axis " << k;
        EXPECT_LE(x, hi[k] + 1e-5f) << "axis " << k;
    }
}

}  // namespace

TEST(PhotonSource, SeedFollowsTheReferenceGenerator) {
    for (int64_t p : {int64_t{0}, int64_t{1}, int64_t{123456789012}}) {
        const RNG rng = photon_rng(p);
        // The shift and the final `| 1` keep the increment odd: photon 0 gives 3 and photon 1
        // gives (7920 << 1) | 1 = 15841. The last index tested does not fit in 32 bits, so a
        // truncated index would show here.
        const uint64_t inc = ((7919ull * static_cast<uint64_t>(p) + 1ull) << 1) | 1ull;
        EXPECT_EQ(rng.inc, inc);
        // The seed p + 1000003 is added to the increment, then one multiply-and-add step follows,
        // all in unsigned arithmetic that wraps modulo 2^64.
        EXPECT_EQ(rng.state, (inc + static_cast<uint64_t>(p) + 1000003ull) * 6364136223846793005ull + inc);
    }
}

TEST(PhotonSource, PeriodicPhotonsCrossThePlaneAtTheirTarget) {
    PhotonSourceGeometry g;
    g.periodic = true;
    g.area_width = 4.0f;
    g.area_height = 2.0f;
    g.plane_height = 3.0f;
    const float3 e = normalize(float3{0.3f, -0.4f, 0.8f});
    // The copy must be taken before the call, because it replays the draws that the start
    // consumes.
    RNG rng = photon_rng(17), copy = rng;
    float3 o;
    EXPECT_DOUBLE_EQ(sun_photon_start(g, e, rng, o), static_cast<double>(e.z));
    // The first draw places the target along x and the second along y. Equal states afterwards
    // show that a sun photon takes these two draws and no more.
    const float u1 = copy.next_float(), u2 = copy.next_float();
    EXPECT_EQ(rng.state, copy.state);
    // `e` points to the sun and the photon travels along -e, so this is the distance it covers
    // from its start down to the plane.
    const float t = (o.z - g.plane_height) / e.z;
    // It meets the plane at its target, up to whole tiles (it starts inside the tile).
    EXPECT_NEAR(wrap_into_period(o.x - e.x * t - u1 * g.area_width + 0.5f, g.area_width), 0.5f, 1e-5f);
    // The shift by 0.5 moves the expected value away from the wrap seam: a rounding error of -1e-7
    // around zero would otherwise wrap to almost 2 and fail.
    EXPECT_NEAR(wrap_into_period(o.y - e.y * t - u2 * g.area_height + 0.5f, g.area_height), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(o.z, 3.04f);  // a hundredth of the area's larger side above the plane
    // Odd indices start sun photons and even ones sky photons. The upper bounds are strict because
    // a start at the full width belongs to the next tile, at 0.
    for (int64_t p = 0; p < 5000; ++p) {
        RNG r = photon_rng(p);
        float3 start, dir;
        (p % 2 ? sun_photon_start(g, e, r, start) : sky_photon_start(g, r, start, dir));
        EXPECT_GE(start.x, 0.0f);
        EXPECT_LT(start.x, g.area_width);
        EXPECT_GE(start.y, 0.0f);
        EXPECT_LT(start.y, g.area_height);
    }
    float3 d;
    RNG sky = photon_rng(5), sky_copy = sky;
    EXPECT_EQ(sky_photon_start(g, sky, o, d), 1.0);
    // Equal states after four steps of the copy fix the cost of a sky photon at four 32-bit draws.
    for (int i = 0; i < 4; ++i) sky_copy.next_u32();
    EXPECT_EQ(sky.state, sky_copy.state);
    EXPECT_LT(d.z, 0.0f);
    EXPECT_NEAR(length(d), 1.0f, 1e-6f);
}

TEST(PhotonSource, WrapIntoPeriod) {
    EXPECT_FLOAT_EQ(wrap_into_period(12.5f, 10.0f), 2.5f);
    EXPECT_FLOAT_EQ(wrap_into_period(-0.5f, 10.0f), 9.5f);
    // The range is half open, so a negative whole multiple gives 0 and not 10. An infinite
    // coordinate also ends at 0 instead of passing a NaN on.
    EXPECT_FLOAT_EQ(wrap_into_period(-30.0f, 10.0f), 0.0f);
    EXPECT_EQ(wrap_into_period(INFINITY, 10.0f), 0.0f);
}

TEST(PhotonSource, BoxFacesAndFootprintRatio) {
    PhotonSourceGeometry g;
    g.xmin = 0.0f, g.xmax = 2.0f, g.ymin = 0.0f, g.ymax = 1.0f, g.zmin = 0.0f, g.zmax = 3.0f;
    // Must round to the same float as the offset in the photon starts, since they are compared
    // with == below; a double here could miss by the last bits.
    const float standoff = 3.0f / 100.0f;  // a hundredth of the box's largest side
    // With no y component the sun lights just the top and the x = 2 side. Both other components
    // are about 0.7071, so the expected ratio is about 1.768.
    const float3 e = normalize(float3{1.0f, 0.0f, 1.0f});
    // Sunlit area over footprint: (|ez| * 2 + |ex| * 3) / 2.
    const double expected = (e.z * 2.0 + e.x * 3.0) / 2.0;
    int top = 0, side = 0;
    for (int64_t p = 0; p < 20000; ++p) {
        RNG rng = photon_rng(p);
        float3 o;
        EXPECT_NEAR(sun_photon_start(g, e, rng, o), expected, 1e-6);
        // A photon starts the standoff off the face it enters through, exactly.
        ASSERT_NE(o.z == 3.0f + standoff, o.x == 2.0f + standoff) << "photon " << p;
        if (o.z == 3.0f + standoff) {
            ++top;
            expect_crosses_face(g, o, -e, 2, 3.0f);
        } else {
            ++side;
            expect_crosses_face(g, o, -e, 0, 2.0f);
        }
    }
    // The components of `e` cancel, leaving a top share of 2 / (2 + 3) = 0.4. With 20000 photons
    // the standard deviation is about 0.0035, well within the tolerance.
    EXPECT_NEAR(static_cast<double>(top) / (top + side), e.z * 2.0 / (e.z * 2.0 + e.x * 3.0), 0.02);
    // Sky photons enter through the top and the four sides, always inward.
    const double sky_ratio = (2.0 + 2 * 3.0 + 2 * 6.0) / 2.0;
    int faces[5] = {};
    for (int64_t p = 0; p < 2000; ++p) {
        RNG rng = photon_rng(p);
        float3 o, d;
        EXPECT_NEAR(sky_photon_start(g, rng, o, d), sky_ratio, 1e-9);
        const struct {
            bool off;      // the start lies the standoff off this face
            float inward;  // the direction's component into the box
            int axis;
            float face;
        } sides[5] = {{o.z == 3.0f + standoff, -d.z, 2, 3.0f}, {o.x == 0.0f - standoff, d.x, 0, 0.0f},
                      {o.x == 2.0f + standoff, -d.x, 0, 2.0f}, {o.y == 0.0f - standoff, d.y, 1, 0.0f},
                      {o.y == 1.0f + standoff, -d.y, 1, 1.0f}};
        int off = 0;
        for (int k = 0; k < 5; ++k) {
            if (!sides[k].off) continue;
            ++off, ++faces[k];
            EXPECT_GE(sides[k].inward, 0.0f);
            expect_crosses_face(g, o, d, sides[k].axis, sides[k].face);
        }
        EXPECT_EQ(off, 1) << "photon " << p << " starts off one face";
    }
    for (int k = 0; k < 5; ++k) EXPECT_GT(faces[k], 0) << "face " << k;
    // A box without depth in y has no footprint to divide by; the start then reports 0 instead of
    // an infinite ratio.
    PhotonSourceGeometry flat = g;
    flat.ymax = 0.0f;
    RNG rng = photon_rng(1);
    float3 o;
    EXPECT_EQ(sun_photon_start(flat, e, rng, o), 0.0);
}

TEST(PhotonTally, AbsorbedFractionOfEachMaterialKind) {
    // Bands: 2. Leaf block: front 0.4/0.5, back 0.2/0.3, transmittance 0.3/0.6.
    const float S[] = {0.4f, 0.5f, 0.2f, 0.3f, 0.3f, 0.6f};
    // Each quantity takes one run of two bands in `S`. Kind 0 gives 1 - 0.5 in band 1, and kind 1
    // keeps the front value even from the back: 1 - 0.4. Kind 13 also subtracts transmittance, 1 -
    // 0.4 - 0.3 in front and 1 - 0.2 - 0.3 behind, while kind 5 absorbs everything.
    EXPECT_FLOAT_EQ(absorbed_fraction(0, 0, S, 2, 1, false), 0.5f);
    EXPECT_FLOAT_EQ(absorbed_fraction(1, 0, S, 2, 0, true), 0.6f);
    EXPECT_FLOAT_EQ(absorbed_fraction(13, 0, S, 2, 0, false), 0.3f);
    EXPECT_FLOAT_EQ(absorbed_fraction(13, 0, S, 2, 0, true), 0.5f);
    EXPECT_FLOAT_EQ(absorbed_fraction(13, 0, S, 2, 1, false), 0.0f);  // 1 - 1.1 is clamped
    EXPECT_FLOAT_EQ(absorbed_fraction(5, 0, S, 2, 0, false), 1.0f);
}

TEST(PhotonTally, LayeredCells) {
    // Three edges bound two layers. Heights outside are clamped to the nearest layer, an inner
    // edge belongs to the layer above it, and the top edge stays in the last layer. NaN lands in
    // the last layer here, but in cell 0 for `clamped_cell`.
    const float h[] = {0.0f, 1.0f, 3.0f};
    EXPECT_EQ(height_layer(-5.0f, h, 2), 0);
    EXPECT_EQ(height_layer(1.0f, h, 2), 1);
    EXPECT_EQ(height_layer(3.0f, h, 2), 1);
    EXPECT_EQ(height_layer(NAN, h, 2), 1);
    EXPECT_EQ(clamped_cell(-0.5f, 1.0f, 4), 0);
    EXPECT_EQ(clamped_cell(3.99f, 1.0f, 4), 3);
    EXPECT_EQ(clamped_cell(1e30f, 1.0f, 4), 3);
    EXPECT_EQ(clamped_cell(NAN, 1.0f, 4), 0);
    // The index runs fastest along x, then y, then layer: column 2, row 1 and layer 1 on a 4 x 2
    // grid give 14.
    EXPECT_EQ(layered_cell_index({2.5f, 1.5f, 2.0f}, 1.0f, 1.0f, 4, 2, h, 2), (1 * 2 + 1) * 4 + 2);
}

TEST(PhotonTally, RouletteIsUnbiased) {
    RNG rng(3, 4);
    double total = 0.0;
    const int n = 400000;
    for (int i = 0; i < n; ++i) {
        double w[2] = {0.3, 0.1};
        if (photon_roulette(w, 2, 1.0, rng)) {
            // Survivors are scaled by one common factor, so the ratio between bands must not
            // change.
            EXPECT_NEAR(w[1] / w[0], 1.0 / 3.0, 1e-12);
            total += w[0];
        }
    }
    // Ended paths add nothing but still count in `n`, so the mean stays at 0.3 only if survivors
    // gain exactly what the ended ones lose.
    EXPECT_NEAR(total / n, 0.3, 0.003);
    // The survival probability follows the weight relative to the path's start,
    // whatever the units: the same draws end the same paths at any scale.
    for (const double scale : {1e-5, 1.0, 1e5}) {
        // Both generators start equal and must stay in step: one differing decision or one extra
        // draw would shift the later iterations too.
        RNG a(9, 9), b(9, 9);
        for (int i = 0; i < 1000; ++i) {
            double w1[1] = {0.3}, w2[1] = {0.3 * scale};
            ASSERT_EQ(photon_roulette(w1, 1, 1.0, a), photon_roulette(w2, 1, scale, b));
        }
    }
    double zero[1] = {0.0};
    RNG before = rng;
    EXPECT_FALSE(photon_roulette(zero, 1, 1.0, rng));
    EXPECT_EQ(before.state, rng.state);  // no draw when nothing can survive
}

TEST(PhotonGrid, ChecksAndMessages) {
    using backend::check_photon_grid;
    EXPECT_EQ(error_of([] { check_photon_grid("flux", {0, 1, 1}); }),
              "flux grid dimensions and band count must be positive");
    EXPECT_EQ(error_of([] { check_photon_grid("forward", {2, -1, 1, 1}); }),
              "forward grid dimensions and band count must be positive");
    // 65536 x 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, so the product has to be
    // checked in a wider type.
    EXPECT_THROW(check_photon_grid("flux", {65536, 65536, 1}), std::overflow_error);
    EXPECT_EQ(error_of([] { check_photon_grid("flux", {65536, 65536, 1}); }),
              "flux grid element count exceeds signed device index range");
    // The largest signed 32-bit value itself is accepted. Just beyond it, 46341 x 46341 =
    // 2147488281 is refused.
    EXPECT_NO_THROW(check_photon_grid("flux", {2147483647, 1, 1}));
    EXPECT_THROW(check_photon_grid("forward", {46341, 46341, 1, 1}), std::overflow_error);
    EXPECT_EQ(error_of([] { backend::check_photon_extent("flux", 0.0f, 1.0f); }),
              "flux scene extent must be at least the minimum normalized float");
    EXPECT_THROW(backend::check_photon_extent("forward", 1.0f, NAN), std::invalid_argument);
    EXPECT_THROW(backend::check_photon_extent("forward", INFINITY, 1.0f), std::invalid_argument);
    // The smallest normalized float is inclusive as a lower bound; NaN and infinity are refused as
    // extents.
    EXPECT_NO_THROW(backend::check_photon_extent("forward", 1.1754944e-38f, 1.0f));
    const float up[] = {0.0f, 1.0f, 2.0f}, flat[] = {0.0f, 1.0f, 1.0f}, bad[] = {0.0f, NAN};
    EXPECT_NO_THROW(backend::check_layer_heights(up, 3));
    EXPECT_EQ(error_of([&] { backend::check_layer_heights(flat, 3); }), "layer_heights must be strictly ascending");
    EXPECT_THROW(backend::check_layer_heights(bad, 2), std::invalid_argument);
}
