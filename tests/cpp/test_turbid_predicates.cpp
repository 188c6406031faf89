// Broad-phase estimate and the triangle predicates of the closed boundary check.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "turbid/turbid_predicates.hpp"

using namespace qaro::backend::turbid_sampling_debug_detail;
using F3 = TurbidSamplingFloat3;

namespace {

// Plain aggregate, so the case tables can write a triangle as nested braces and hand `v` straight
// to the predicates, which read three corners from it.
struct Tri {
    F3 v[3];
};

// Copies the shared corners into a fixed array and passes their count, which tells the predicate
// how many entries of `s` are filled. List at most two corners, the size of `s`; two triangles
// with three common corners are passed as sharing two.
bool exceeds(const Tri& a, const Tri& b, std::initializer_list<F3> shared) {
    F3 s[2];
    unsigned n = 0;
    for (const F3& p : shared) s[n++] = p;
    return triangle_intersection_exceeds_shared_simplex(a.v, b.v, s, n);
}

// Sets the bounds on axis 0 alone and leaves the other axes at their defaults, so a test on
// another axis sees identical intervals. `index` is the triangle the bounds belong to.
TriangleBounds interval(double lo, double hi, uint64_t index) {
    TriangleBounds b;
    b.lower[0] = lo;
    b.upper[0] = hi;
    b.triangle = index;
    return b;
}

}  // namespace

TEST(TurbidBroadPhase, IntervalOverlapCount) {
    // The arguments are the bounds, the axis and the tolerance. An empty list has no pairs and
    // must give 0.
    EXPECT_EQ(interval_overlap_count({}, 0, 0.0), 0u);
    // [0,1] and [1,2] touch and count; [3,4] is 1 away and counts only with a tolerance of at least 1.
    const std::vector<TriangleBounds> b = {interval(0, 1, 0), interval(1, 2, 1), interval(3, 4, 2)};
    EXPECT_EQ(interval_overlap_count(b, 0, 0.0), 1u);
    // The last two intervals are 1 apart: 3 - 0.99 = 2.01 is still beyond 2, while 3 - 1.0 = 2
    // reaches it and counts. The first and last are 2 apart, so the next total is 2 and not 3.
    EXPECT_EQ(interval_overlap_count(b, 0, 0.99), 1u);
    EXPECT_EQ(interval_overlap_count(b, 0, 1.0), 2u);
    EXPECT_EQ(interval_overlap_count(b, 1, 0.0), 3u);  // all intervals are [0, 0] on y

    // Against the pair count on random intervals.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    std::vector<TriangleBounds> random;
    for (uint64_t i = 0; i < 300; ++i) {
        const double lo = u(rng);
        // Lengths stay below 0.3 on a range of 10, so the sample holds both overlapping and
        // separate pairs.
        random.push_back(interval(lo, lo + 0.3 * u(rng) / 10.0, i));
    }
    for (double tol : {0.0, 0.05}) {
        // Brute-force reference: each unordered pair is visited once and adds 1 when both lower
        // ends, moved down by the tolerance, are at or below the other's upper end. The comparison
        // is inclusive, so touching intervals count here too.
        uint64_t pairs = 0;
        for (size_t i = 0; i < random.size(); ++i)
            for (size_t j = i + 1; j < random.size(); ++j)
                pairs += random[i].lower[0] - tol <= random[j].upper[0] && random[j].lower[0] - tol <= random[i].upper[0];
        EXPECT_EQ(interval_overlap_count(random, 0, tol), pairs) << tol;
    }
}

TEST(TurbidPredicates, SharedSimplexCases) {
    const F3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    // Right triangle in the plane z = 0; every case below is tested against it.
    const Tri base{{o, x, y}};
    struct Case {
        const char* name;
        Tri other;
        std::vector<F3> shared;
        // True when the triangles meet anywhere beyond the corners, or the edge, listed in
        // `shared`.
        bool expected;
    };
    // The third corner decides the shared-edge cases. At y = -1 it lies across the edge from `y`,
    // so the triangles meet on the edge alone; at y = 0.5 they overlap. A height of 1e-9 must
    // still count as lying in the plane, a height of 1 must not. In the piercing case the edge
    // crosses z = 0 at (0.2, 0.2), inside the base because 0.2 + 0.2 < 1.
    const std::vector<Case> cases = {
        {"coplanar side by side on the shared edge", {{x, o, F3{0.3f, -1, 0}}}, {o, x}, false},
        {"coplanar folded onto each other", {{x, o, F3{0.3f, 0.5f, 0}}}, {o, x}, true},
        {"shared edge, different planes", {{x, o, F3{0.3f, 0.2f, 1}}}, {o, x}, false},
        {"shared edge, neighbour folded through the face", {{x, o, F3{0.3f, 0.5f, 1e-9f}}}, {o, x}, true},
        {"shared corner, collinear edges the same way", {{o, F3{0.5f, 0, 0}, F3{0.2f, -1, 0}}}, {o}, true},
        {"shared corner, collinear edges opposite ways", {{o, F3{-1, 0, 0}, F3{0, -1, 0}}}, {o}, false},
        {"shared corner, edge through the other's interior", {{o, F3{0.3f, 0.3f, 1}, F3{0.3f, 0.3f, -1}}}, {o}, true},
        {"shared corner, touching only there", {{o, F3{-1, 0, 1}, F3{0, -1, 1}}}, {o}, false},
        {"shared corner, other plane crossing away from the face", {{o, z, F3{-1, -1, 0}}}, {o}, false},
        {"identical triangles with two shared corners", base, {o, x}, true},
        {"nothing shared, disjoint", {{F3{2, 2, 0}, F3{3, 2, 0}, F3{2, 3, 0}}}, {}, false},
        {"nothing shared, piercing", {{F3{0.2f, 0.2f, -1}, F3{0.2f, 0.2f, 1}, F3{0.6f, -1, 0}}}, {}, true},
    };
    for (const Case& c : cases) {
        F3 s[2];
        // With nothing shared this loop does not run and the predicate gets a count of 0.
        for (size_t k = 0; k < c.shared.size(); ++k) s[k] = c.shared[k];
        EXPECT_EQ(triangle_intersection_exceeds_shared_simplex(base.v, c.other.v, s, static_cast<unsigned>(c.shared.size())),
                  c.expected)
            << c.name;
    }
}

TEST(TurbidPredicates, NearlyParallelFanTrianglesMeetOnlyAtTheirCorner) {
    // Two triangles of the fan around a sphere's pole, two apart: they share the
    // pole, and the edge of one ending there meets the other's plane at a shallow
    // angle. The hit must land on the pole, not a rounding error away from it.
    const double ring = 3.14159265358979323846 / 12, step = 2 * 3.14159265358979323846 / 16;
    // Point `j` of a ring 15 degrees from the pole, at an azimuth of j * 22.5 degrees. The
    // narrowing to float is part of the test: it moves the points slightly, so an intersection at
    // the pole is computed from rounded input.
    auto on_ring = [&](int j) {
        return F3{static_cast<float>(std::sin(ring) * std::cos(j * step)),
                  static_cast<float>(std::sin(ring) * std::sin(j * step)), static_cast<float>(std::cos(ring))};
    };
    const F3 pole{0, 0, 1};
    const Tri a{{pole, on_ring(0), on_ring(1)}};
    for (int j = 2; j < 15; ++j) {  // j = 1 and 15 share an edge with a
        const Tri b{{pole, on_ring(j), on_ring(j + 1)}};
        // Both argument orders are checked, because either triangle can own the edge that ends at
        // the pole.
        EXPECT_EQ(exceeds(a, b, {pole}), false) << j;
        EXPECT_EQ(exceeds(b, a, {pole}), false) << j;
    }
}

TEST(TurbidPredicates, TrianglesIntersect) {
    // Legs of 4 in the plane z = 0. The piercing case crosses that plane at (1, 1), inside since 1
    // + 1 < 4; the one passing beside crosses at x = 5. A parallel triangle 1e-6 above counts as
    // coplanar, one 0.01 above does not.
    const Tri big{{F3{0, 0, 0}, F3{4, 0, 0}, F3{0, 4, 0}}};
    struct Case {
        const char* name;
        Tri other;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"coplanar triangle wholly inside", {{F3{0.5f, 0.5f, 0}, F3{1, 0.5f, 0}, F3{0.5f, 1, 0}}}, true},
        {"coplanar, apart", {{F3{5, 5, 0}, F3{6, 5, 0}, F3{5, 6, 0}}}, false},
        {"coplanar, edges crossing", {{F3{1, -1, 0}, F3{2, -1, 0}, F3{1.5f, 1, 0}}}, true},
        {"within the plane tolerance and parallel: two-dimensional test",
         {{F3{0.5f, 0.5f, 1e-6f}, F3{1, 0.5f, 1e-6f}, F3{0.5f, 1, 1e-6f}}},
         true},
        {"parallel but clearly above", {{F3{0.5f, 0.5f, 0.01f}, F3{1, 0.5f, 0.01f}, F3{0.5f, 1, 0.01f}}}, false},
        {"tilted, piercing", {{F3{1, 1, -1}, F3{1, 1, 1}, F3{2, 0.5f, 0}}}, true},
        {"tilted, passing beside", {{F3{5, 1, -1}, F3{5, 1, 1}, F3{6, 0.5f, 0}}}, false},
        {"identical", big, true},
    };
    for (const Case& c : cases) EXPECT_EQ(triangles_intersect(big.v, c.other.v), c.expected) << c.name;
    // Symmetric in its arguments.
    for (const Case& c : cases) EXPECT_EQ(triangles_intersect(c.other.v, big.v), c.expected) << c.name;
}
