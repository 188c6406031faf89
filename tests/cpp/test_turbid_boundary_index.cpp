// The spatial index over a closed boundary answers the inside test exactly as
// the scan of every triangle does, and the sampler draws the same pool with it.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "turbid/turbid_boundary_index.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_meshes.hpp"

namespace {

using namespace qaro::backend;
using qaro::turbid::ClosedBoundaryIndex;
using qaro::turbid::TurbidSamplingFloat4;
using turbid_meshes::Mesh;

// Holds a triangle list with no shared vertices: each run of three corners is one triangle. lo and
// hi start inverted, so the first corner added sets both, and a boundary without corners keeps
// them inverted. linear_contains gives the reference answer that the index is held to.
struct WorldBoundary {
    std::vector<TurbidSamplingFloat4> corners;
    int32_t orientation = 1;
    float lo[3] = {INFINITY, INFINITY, INFINITY};
    float hi[3] = {-INFINITY, -INFINITY, -INFINITY};

    uint64_t triangle_count() const { return corners.size() / 3; }
    bool linear_contains(float3 p) const {
        return qaro::turbid::turbid_closed_boundary_contains(corners.data(), triangle_count(), orientation, p);
    }
};

// Expands the indexed mesh in its triangle order, so each triangle's winding survives. The bounds
// are taken from the shifted floats, after rounding, and therefore enclose exactly the corners
// that are stored.
WorldBoundary world(const Mesh& m, int32_t orientation = 1, float dx = 0.0f, float dy = 0.0f, float dz = 0.0f) {
    WorldBoundary b;
    b.orientation = orientation;
    const float shift[3] = {dx, dy, dz};
    for (uint32_t i : m.triangles) {
        float v[3];
        for (int k = 0; k < 3; ++k) {
            // The vertex number is widened before it is multiplied by three, so the product cannot
            // wrap in 32 bits.
            v[k] = m.vertices[3 * size_t{i} + k] + shift[k];
            b.lo[k] = std::min(b.lo[k], v[k]);
            b.hi[k] = std::max(b.hi[k], v[k]);
        }
        b.corners.push_back({v[0], v[1], v[2], 0.0f});
    }
    return b;
}

float3 corner(const WorldBoundary& b, uint64_t i) { return {b.corners[i].x, b.corners[i].y, b.corners[i].z}; }

// Points on and just off the surface of `samples` triangles: corners, edge
// midpoints and centroids, each also nudged by a few ulps and by 1e-6 along
// every axis; points sharing y and z with a corner (the ray from them runs
// through that corner) and x with a face's plane.
std::vector<float3> surface_points(const WorldBoundary& b, uint32_t samples, std::mt19937& rng) {
    std::vector<float3> points;
    // Both ends of this distribution are inclusive. The boundary needs at least one triangle,
    // since a count of zero would wrap the unsigned upper end.
    std::uniform_int_distribution<uint64_t> pick(0, b.triangle_count() - 1);
    for (uint32_t s = 0; s < samples; ++s) {
        const uint64_t t = pick(rng);
        const float3 a = corner(b, 3 * t), bb = corner(b, 3 * t + 1), c = corner(b, 3 * t + 2);
        // Six points per triangle, in this order: a corner, an edge midpoint, the centroid, a
        // point beyond each x end of the bounds, and the middle of one edge's x range at the
        // corner's y and z. Each is stored once plus twelve nudged copies, so a sample gives 78
        // points.
        const float3 base[] = {a,
                               {(a.x + bb.x) * 0.5f, (a.y + bb.y) * 0.5f, (a.z + bb.z) * 0.5f},
                               {(a.x + bb.x + c.x) / 3.0f, (a.y + bb.y + c.y) / 3.0f, (a.z + bb.z + c.z) / 3.0f},
                               {b.hi[0] + 0.25f, a.y, a.z},
                               {b.lo[0] - 0.25f, a.y, a.z},
                               {(a.x + c.x) * 0.5f, a.y, a.z}};
        for (const float3& q : base) {
            points.push_back(q);
            for (int axis = 0; axis < 3; ++axis)
                for (float direction : {-1.0f, 1.0f}) {
                    // Both copies restart from q, so each differs from it along one axis only. The
                    // micro step grows with the coordinate once that exceeds 1: at -5000 it is
                    // about 0.005, while a bare 1e-6 would be lost, as neighbouring floats there
                    // lie about 0.0005 apart.
                    float3 few_ulps = q, micro = q;
                    float* f = axis == 0 ? &few_ulps.x : axis == 1 ? &few_ulps.y : &few_ulps.z;
                    float* m = axis == 0 ? &micro.x : axis == 1 ? &micro.y : &micro.z;
                    // Stepping towards a signed infinity moves by whole representable values,
                    // whatever the coordinate's sign. From zero it reaches the fourth subnormal
                    // number on that side.
                    for (int i = 0; i < 4; ++i) *f = std::nextafter(*f, direction * INFINITY);
                    *m += direction * 1e-6f * std::max(1.0f, std::fabs(*m));
                    points.push_back(few_ulps);
                    points.push_back(micro);
                }
        }
    }
    return points;
}

// Draws uniformly from the bounds widened by a fifth of their extent on each side. The box is then
// 1.4 times as long per axis, so about 36 percent of the points fall within the bounds and the
// rest test the outside.
std::vector<float3> box_points(const WorldBoundary& b, uint32_t count, std::mt19937& rng) {
    std::vector<float3> points;
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        const float margin = 0.2f * (b.hi[k] - b.lo[k]);
        lo[k] = b.lo[k] - margin;
        hi[k] = b.hi[k] + margin;
    }
    std::uniform_real_distribution<float> x(lo[0], hi[0]), y(lo[1], hi[1]), z(lo[2], hi[2]);
    // Braces evaluate their elements from left to right, so the generator is always consumed in x,
    // y, z order and a seed keeps giving the same points.
    for (uint32_t i = 0; i < count; ++i) points.push_back({x(rng), y(rng), z(rng)});
    return points;
}

// first describes the mismatch with the lowest point index and stays empty when there is none.
struct Comparison {
    size_t mismatches = 0, settled = 0;
    std::string first;
};

Comparison compare(const WorldBoundary& b, const ClosedBoundaryIndex& index, const std::vector<float3>& points) {
    // Bytes are used because threads write neighbouring elements at the same time. A
    // std::vector<bool> packs several elements into one word, and those writes would race.
    std::vector<uint8_t> linear(points.size()), indexed(points.size()), settled(points.size());
#pragma omp parallel for schedule(dynamic, 16)
    for (int64_t i = 0; i < static_cast<int64_t>(points.size()); ++i) {
        linear[i] = b.linear_contains(points[i]);
        indexed[i] = index.contains(points[i]);
        const ClosedBoundaryIndex::Decision d = index.decide(points[i]);
        settled[i] = d != ClosedBoundaryIndex::Decision::unsettled;
        // A settled decision must agree with the scan too. The value 2 equals neither 0 nor 1, so
        // a wrong decision is counted below even where contains gave the right answer.
        if (settled[i] && (d == ClosedBoundaryIndex::Decision::inside) != static_cast<bool>(linear[i])) indexed[i] = 2;
    }
    // The tally runs serially after the parallel loop, so the reported first mismatch does not
    // depend on thread timing.
    Comparison c;
    for (size_t i = 0; i < points.size(); ++i) {
        c.settled += settled[i];
        if (indexed[i] != linear[i]) {
            if (c.mismatches++ == 0)
                c.first = "(" + std::to_string(points[i].x) + ", " + std::to_string(points[i].y) + ", " +
                          std::to_string(points[i].z) + ") linear " + std::to_string(linear[i]);
        }
    }
    return c;
}

struct IndexCase {
    std::string name;
    WorldBoundary boundary;
};

std::vector<IndexCase> index_cases() {
    using namespace turbid_meshes;
    std::vector<IndexCase> cases;
    // The shift gives the face count of each level: 20 << 4 is 320 for level 2, and 20 << 10 is
    // 20480 for level 5.
    for (int level : {2, 3, 4, 5})
        cases.push_back({"icosphere " + std::to_string(20 << (2 * level)), world(icosphere(level, 2.0f))});
    cases.push_back({"dented icosphere 320", world(dented(icosphere(2, 2.0f)))});
    cases.push_back({"dented icosphere 20480", world(dented(icosphere(5, 2.0f)))});
    cases.push_back({"subdivided cube 300", world(subdivided_cube(5))});
    cases.push_back({"subdivided cube 20172", world(subdivided_cube(41, -1.0f, -1.0f, -1.0f, 2.0f))});
    // Latitude-longitude slivers at the poles.
    cases.push_back({"uv sphere", world(uv_sphere(48, 96, 1.5f))});
    // An outer cube with an inward-wound cavity and an outward island inside it.
    Mesh nested = subdivided_cube(4, -2.0f, -2.0f, -2.0f, 4.0f);
    // Flipping the cavity cancels the winding of the outer cube. A signed count of the surfaces
    // around a point is then 1 in the wall, 0 in the cavity and 1 again in the island.
    nested.append(subdivided_cube(3, -1.0f, -1.0f, -1.0f, 2.0f).flipped());
    nested.append(icosphere(2, 0.5f));
    cases.push_back({"cube with cavity and island", world(nested)});
    // The reversed winding and the orientation of -1 cancel, so this describes the same solid as
    // the unflipped sphere with +1.
    cases.push_back({"inward winding, orientation -1", world(icosphere(3, 2.0f).flipped(), -1)});
    // The shift leaves far fewer float steps across the shape, so corners are rounded more
    // coarsely than near the origin.
    cases.push_back({"far from the origin", world(dented(icosphere(4, 2.0f)), 1, 3000.0f, -5000.0f, 120.0f)});
    return cases;
}

TEST(TurbidBoundaryIndex, AnswersAsTheLinearTest) {
    // One generator serves every case in turn, so adding, removing or resizing a case changes the
    // points drawn for those after it.
    std::mt19937 rng(20240607);
    for (const IndexCase& c : index_cases()) {
        const WorldBoundary& b = c.boundary;
        const ClosedBoundaryIndex index(b.corners.data(), b.triangle_count(), b.orientation);
        // Fewer points on the large boundaries, where each linear answer costs more.
        const bool large = b.triangle_count() > 4000;
        const uint32_t random_count = large ? 1500 : 3000;
        // Matching answers alone would not show that the index decides anything, so the settled
        // count is bounded as well. At most 7 of 1500 points, or 15 of 3000, may stay unsettled.
        const Comparison random = compare(b, index, box_points(b, random_count, rng));
        EXPECT_EQ(random.mismatches, 0u) << c.name << ": first at " << random.first;
        // Points away from the surface are settled by the index itself.
        EXPECT_GE(random.settled, random_count - random_count / 200) << c.name;
        // Only agreement is required here. Points on the surface or a few ulps from it may be left
        // unsettled.
        const Comparison surface = compare(b, index, surface_points(b, large ? 30 : 100, rng));
        EXPECT_EQ(surface.mismatches, 0u) << c.name << ": first at " << surface.first;
    }
}

TEST(TurbidBoundaryIndex, AxisAlignedFacesAndTheirEdges) {
    // The ray from a point runs along +x, in the plane of the cube's y and z
    // faces and through their diagonals and grid edges.
    const WorldBoundary b = world(turbid_meshes::subdivided_cube(4));
    const ClosedBoundaryIndex index(b.corners.data(), b.triangle_count(), b.orientation);
    // The grid lines lie at multiples of 0.25, so 0.25, 0.5 and 0.75 hit them while 0.3 and 0.6
    // miss. The two nextafter values lie one float step inside the x = 0 face and one step outside
    // the x = 1 face.
    std::vector<float3> points;
    for (float y : {0.0f, 0.25f, 0.5f, 1.0f, 0.3f, -0.1f, 1.1f})
        for (float z : {0.0f, 0.25f, 0.75f, 1.0f, 0.3f, 0.6f, -0.2f})
            for (float x : {-0.5f, 0.0f, 0.25f, 0.3f, 1.0f, 1.5f, std::nextafter(0.0f, 1.0f), std::nextafter(1.0f, 2.0f)})
                points.push_back({x, y, z});
    const Comparison c = compare(b, index, points);
    EXPECT_EQ(c.mismatches, 0u) << c.first;
}

// The size check must come first and must be fatal, because memcmp reads a.samples.size() elements
// from both buffers. A fatal failure returns from this helper only, so the caller carries on.
void expect_same_pool(const TurbidSamplingDebugResult& a, const TurbidSamplingDebugResult& b, const std::string& what) {
    ASSERT_EQ(a.samples.size(), b.samples.size()) << what;
    // The comparison is by bytes, so even a last-bit difference or a zero of the other sign fails.
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(a.samples[0])), 0) << what;
    EXPECT_EQ(a.owner_offsets, b.owner_offsets) << what;
    // Equal counts show that both searches also went through the same number of rejected
    // candidates, which the pool alone would not reveal.
    EXPECT_EQ(a.candidates_tested, b.candidates_tested) << what;
}

TEST(TurbidBoundaryIndex, SamplerDrawsTheLinearPool) {
    using namespace turbid_meshes;
    const std::vector<std::pair<std::string, Mesh>> meshes = {
        {"icosphere 320", icosphere(2, 2.0f)},
        {"icosphere 1280", icosphere(3, 2.0f)},
        {"icosphere 5120", icosphere(4, 2.0f)},
        {"icosphere 20480", icosphere(5, 2.0f)},
        {"cube 300", subdivided_cube(5)},
        {"cube 20172", subdivided_cube(41)},
        {"dented icosphere 320", dented(icosphere(2, 2.0f))},
        {"dented icosphere 20480", dented(icosphere(5, 2.0f))},
    };
    // The thread count set in the loop would outlast this test, so the earlier value is kept and
    // put back at the end.
    const int saved = omp_get_max_threads();
    for (const auto& [name, mesh] : meshes) {
        OwnedTurbidDomain d = turbid_fixtures::mesh_domain(mesh, 96);
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            // The linear pool is drawn again for each thread count. Each comparison is between two
            // searches at the same count, and the pools for 1 and 8 threads are not compared with
            // each other.
            const TurbidSamplingDebugResult linear = debug_turbid_samples_embree_with(d.view, TurbidBoundarySearch::linear);
            const TurbidSamplingDebugResult indexed = debug_turbid_samples_embree(d.view);
            expect_same_pool(indexed, linear, name + ", threads " + std::to_string(threads));
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
