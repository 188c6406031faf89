#pragma once
// A bounding-volume hierarchy over one owner's closed boundary that answers the
// inside test of turbid_closed_boundary_contains with the same result while
// reading only the triangles near the point and those a ray from it meets.
//
// The linear test says inside when the point lies on a face, else when the f32
// sum of the triangles' solid angles, signed by the orientation, exceeds 6.
// The index reproduces that decision without forming the sum:
// - triangles near the point (the only ones whose face test can hold, and whose
//   f32 solid angle can be far off, even by a whole branch) get the face test
//   of the linear test and a bound on their f32 term's error from double
//   arithmetic; where that bound is loose (the point close to an edge or the
//   face) the f32 term itself is taken and compared with a double one;
// - every other triangle's f32 term lies within a proven bound of its exact
//   solid angle (the point is at least half that triangle's longest edge away);
// - the exact solid angles of the closed boundary, taken at the rounded corners
//   the f32 routine sees, add up to 4 pi times their winding number around the
//   point, which a ray cast with exact signs counts;
// - the rounding of the f32 sum is bounded from the terms' magnitudes.
// When the bounds do not settle a point (within rounding of the surface, or a
// boundary of about a million triangles), the linear test decides.
#include <cstdint>
#include <vector>

#include "core/turbid_candidates.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::turbid {

class ClosedBoundaryIndex {
public:
    enum class Decision : uint8_t { unsettled, inside, outside };

    ClosedBoundaryIndex() = default;
    // `corners` (three per triangle) must outlive the index: the linear test
    // reads them where the bounds do not settle a point. `tree_order`, when
    // given, holds the triangles in the leaf order of the boundary's tree
    // (turbid_boundary_tree.hpp), built by the validation; without it the index
    // orders the triangles itself. Either order gives the same answers.
    ClosedBoundaryIndex(const TurbidSamplingFloat4* corners, uint64_t triangle_count, int32_t closed_orientation,
                        const uint32_t* tree_order = nullptr);

    // The answer of turbid_closed_boundary_contains for `p`.
    bool contains(float3 p) const;

    // The answer where the bounds settle it without the linear test.
    Decision decide(float3 p) const;

private:
    struct Node {
        float lo[3], hi[3];
        float reach;    // half the longest edge below the node + 1e-5, rounded up
        uint32_t link;  // inner node: right child (the left one follows the node); leaf: see leaf_size()
    };
    struct Triangle {
        float3 a, b, c;
    };
    // What the near triangles and the far nodes contribute to the sum.
    struct NearSum {
        double offset = 0.0;          // sum of (f32 term - exact angle) of the near triangles
        double error = 0.0;           // bound on the error of that sum
        double magnitude = 0.0;       // bound on the sum of |f32 term| of the near triangles
        double far_magnitude = 0.0;   // bound on the sum of |exact angle| of the far triangles
        uint64_t near_triangles = 0;
    };

    static bool is_leaf(const Node& n) { return (n.link >> 29) != 0; }
    static uint32_t leaf_size(const Node& n) { return n.link >> 29; }
    static uint32_t leaf_first(const Node& n) { return n.link & 0x1FFFFFFFu; }

    void finish_leaf(uint32_t node, uint32_t begin, uint32_t end);
    void finish_inner(uint32_t node, uint32_t right);
    double slack(double largest_coordinate) const;
    template <typename Enter, typename Visit>
    bool walk(const Enter& enter, const Visit& visit) const;
    Decision sum_near(float3 p, NearSum& sum) const;
    bool count_ray_crossings(float3 p, int64_t& winding) const;
    // Crossings of the ray from p along `axis` (`direction` +1 or -1).
    bool count_crossings(float3 p, int axis, int direction, int64_t& winding) const;
    Decision settle(int64_t winding, const NearSum& sum) const;

    const TurbidSamplingFloat4* corners_ = nullptr;
    uint64_t triangle_count_ = 0;
    int32_t orientation_ = 1;
    float coordinate_scale_ = 0.0f;  // largest corner coordinate magnitude
    double far_solid_angle_ = 0.0;   // largest solid-angle bound of a far node
    ScratchVector<Node> nodes_;
    ScratchVector<float> node_areas_;   // summed triangle area below each node, rounded up
    ScratchVector<Triangle> triangles_; // in leaf order
    std::vector<uint32_t> slivers_;    // into triangles_: face test may hold away from the triangle
};

}  // namespace qaro::turbid
