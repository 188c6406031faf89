#include "turbid/turbid_boundary_broad_phase.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "turbid/turbid_boundary_tree.hpp"
#include "turbid/turbid_parallel_chunks.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

using F3 = TurbidSamplingFloat3;
using turbid::BoundaryTreeNode;

constexpr uint32_t kGroup = 8;       // nodes of at most this many triangles are searched triangle by triangle
constexpr uint64_t kGroupChunk = 32;  // groups whose pairs one task finds
constexpr uint64_t kTriangleChunk = 1024;
constexpr int kStackDepth = 96;  // median splits of fewer than 2^31 triangles stay far below
// An adjacent pair is settled without the exact predicate when both triangles
// are well shaped (twice the area at least kShapeMargin L^2, L the pair's
// longest edge) and the corners of each that the other does not share lie on
// one side of the other's plane, at least kApartMargin L away.
constexpr double kShapeMargin = 1e-3;
constexpr double kApartMargin = 1e-3;

// A triangle's box for the pair search: two boxes are apart when on some axis
// one's lower bound, lowered by the boundary's tolerance in double, exceeds the
// other's upper bound. `lowered` holds that lowered bound rounded up to single
// precision: a single-precision upper bound lies below the double exactly when
// it lies below its rounding up, so the test stays exact in single precision.
// The fourth lanes (-inf, +inf) never decide.
struct alignas(16) SearchBox {
    float lowered[4], hi[4];
};

bool apart(const SearchBox& a, const SearchBox& c) {
#if defined(__SSE2__)
    const __m128 one = _mm_cmpgt_ps(_mm_load_ps(a.lowered), _mm_load_ps(c.hi));
    const __m128 other = _mm_cmpgt_ps(_mm_load_ps(c.lowered), _mm_load_ps(a.hi));
    return _mm_movemask_ps(_mm_or_ps(one, other)) != 0;
#else
    int out = 0;
    for (int k = 0; k < 4; ++k) out |= (a.lowered[k] > c.hi[k]) | (c.lowered[k] > a.hi[k]);
    return out != 0;
#endif
}

// The smallest single-precision value not below x - tol.
float lowered_up(float x, double tol) {
    const double exact = double{x} - tol;
    float f = static_cast<float>(exact);
    if (double{f} < exact) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// Both boxes' lowered lower bounds and upper bounds bound a node's: a node apart
// from a query has every triangle below it apart from it.
void widen(SearchBox& box, const SearchBox& other) {
    for (int k = 0; k < 4; ++k) {
        box.lowered[k] = std::min(box.lowered[k], other.lowered[k]);
        box.hi[k] = std::max(box.hi[k], other.hi[k]);
    }
}

// What the adjacent-pair shortcut reads of a triangle, in double from the
// single-precision corners.
struct TriangleFrame {
    double normal[3];  // (c1 - c0) x (c2 - c0)
    double offset;     // normal . c0
    double normal2;    // |normal|^2
    double edge2;      // the longest squared edge
};

TriangleFrame frame_of(const F3* c) {
    const double c0[3] = {c[0].x, c[0].y, c[0].z};
    const double e1[3] = {double{c[1].x} - c0[0], double{c[1].y} - c0[1], double{c[1].z} - c0[2]};
    const double e2[3] = {double{c[2].x} - c0[0], double{c[2].y} - c0[1], double{c[2].z} - c0[2]};
    const double e3[3] = {e2[0] - e1[0], e2[1] - e1[1], e2[2] - e1[2]};
    TriangleFrame f;
    f.normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
    f.normal[1] = e1[2] * e2[0] - e1[0] * e2[2];
    f.normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
    f.offset = f.normal[0] * c0[0] + f.normal[1] * c0[1] + f.normal[2] * c0[2];
    f.normal2 = f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] + f.normal[2] * f.normal[2];
    const auto norm2 = [](const double* e) { return e[0] * e[0] + e[1] * e[1] + e[2] * e[2]; };
    f.edge2 = std::max({norm2(e1), norm2(e2), norm2(e3)});
    return f;
}

// The corners of `c` outside `shared` (a mask of corners) lie on one side of
// the frame's plane, each at least kApartMargin sqrt(l2) away.
bool unshared_corners_off_plane(const TriangleFrame& plane, const F3* c, unsigned shared, double l2) {
    const double limit = kApartMargin * kApartMargin * l2 * plane.normal2;
    int side = 0;
    for (int k = 0; k < 3; ++k) {
        if ((shared >> k) & 1u) continue;
        const double d = plane.normal[0] * c[k].x + plane.normal[1] * c[k].y + plane.normal[2] * c[k].z - plane.offset;
        const int s = d > 0.0 ? 1 : -1;
        if (!(d * d >= limit) || s == -side) return false;
        side = s;
    }
    return true;
}

// True when triangle_intersection_exceeds_shared_simplex must be false for two
// triangles sharing one corner or one edge. Its planes then meet at an angle
// whose sine is at least kApartMargin, so it takes the segment tests: an edge
// through a shared corner meets the other plane only there (within rounding
// far below its length tolerance, for well-shaped triangles), the shared edge
// lies in both planes (parallel, a miss), and the one edge without a shared
// corner (shared corner only) has both ends on one side of the other plane,
// farther than its segment slack. The margins exceed the predicate's
// tolerances (2e-6) and its single-precision translation by orders of
// magnitude.
bool adjacent_pair_stays_apart(const F3* ca, const TriangleFrame& fa, unsigned shared_a, const F3* cb,
                               const TriangleFrame& fb, unsigned shared_b) {
    const double l2 = std::max(fa.edge2, fb.edge2);
    const double shape = kShapeMargin * kShapeMargin * l2 * l2;
    return fa.normal2 >= shape && fb.normal2 >= shape && unshared_corners_off_plane(fb, ca, shared_a, l2) &&
           unshared_corners_off_plane(fa, cb, shared_b, l2);
}

// The boundary's triangles in the tree's leaf order, so that a node's
// triangles lie side by side.
struct LeafTriangles {
    turbid::ScratchVector<SearchBox> boxes;
    turbid::ScratchVector<TriangleFrame> frames;
    turbid::ScratchVector<F3> corners;        // three per triangle
    turbid::ScratchVector<uint32_t> indices;  // three per triangle, and one more read past the last
};

struct CornerBox {
    float lo[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                   std::numeric_limits<float>::infinity()};
    float hi[3] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity()};
    void add(const F3& c) {
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = std::min(lo[axis], (&c.x)[axis]);
            hi[axis] = std::max(hi[axis], (&c.x)[axis]);
        }
    }
};

LeafTriangles leaf_triangles(const BoundaryView& b, const turbid::ScratchVector<F3>& corners,
                             const std::vector<uint32_t>& tree_order) {
    const uint64_t n = b.triangle_count;
    LeafTriangles leaves;
    leaves.boxes.resize(n);
    leaves.frames.resize(n);
    leaves.corners.resize(3 * n);
    leaves.indices.resize(3 * n + 1);
    // The boundary's box, from the boxes of chunks of finite corners.
    std::vector<CornerBox> chunk_boxes((n + kTriangleChunk - 1) / kTriangleChunk);
    turbid::for_each_boundary_chunk(n, n, kTriangleChunk, [&](uint64_t begin, uint64_t end) {
        CornerBox& box = chunk_boxes[begin / kTriangleChunk];
        for (uint64_t p = begin; p < end; ++p) {
            const uint64_t t = tree_order[p];
            for (int k = 0; k < 3; ++k) {
                const F3 c = corners[3 * t + k];
                leaves.corners[3 * p + k] = c;
                leaves.indices[3 * p + k] = b.index(t, k);
                box.add(c);
            }
        }
    });
    float lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = chunk_boxes[0].lo[axis];
        hi[axis] = chunk_boxes[0].hi[axis];
        for (const CornerBox& box : chunk_boxes) {
            lo[axis] = std::min(lo[axis], box.lo[axis]);
            hi[axis] = std::max(hi[axis], box.hi[axis]);
        }
    }
    // The tolerance: 1e-7 of the largest extent of the boundary's box.
    double extent = 0.0;
    for (int axis = 0; axis < 3; ++axis) extent = std::max(extent, double{hi[axis]} - double{lo[axis]});
    const double tol = 1e-7 * extent;
    turbid::for_each_boundary_chunk(n, n, kTriangleChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const F3* c = &leaves.corners[3 * p];
            for (int axis = 0; axis < 3; ++axis) {
                const float q[3] = {(&c[0].x)[axis], (&c[1].x)[axis], (&c[2].x)[axis]};
                leaves.boxes[p].lowered[axis] = lowered_up(std::min({q[0], q[1], q[2]}), tol);
                leaves.boxes[p].hi[axis] = std::max({q[0], q[1], q[2]});
            }
            leaves.boxes[p].lowered[3] = -std::numeric_limits<float>::infinity();
            leaves.boxes[p].hi[3] = std::numeric_limits<float>::infinity();
            leaves.frames[p] = frame_of(c);
        }
    });
    return leaves;
}

// The exact test of the triangles at leaf positions p1 and p2, the
// lower-numbered triangle first, with the corners they share by index.
void check_pair(const LeafTriangles& leaves, const std::vector<uint32_t>& tree_order, uint32_t p1, uint32_t p2) {
    const uint32_t* i1 = &leaves.indices[3 * size_t{p1}];
    const uint32_t* i2 = &leaves.indices[3 * size_t{p2}];
    unsigned shared1 = 0, shared2 = 0;  // masks of the corners the other triangle has too
#if defined(__SSE2__)
    // The index array holds one index past the last triangle: the fourth lane is never kept.
    const __m128i others = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i2));
    for (int k1 = 0; k1 < 3; ++k1) {
        const __m128i same = _mm_cmpeq_epi32(_mm_set1_epi32(static_cast<int>(i1[k1])), others);
        const unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same))) & 7u;
        shared1 |= (mask != 0) << k1;
        shared2 |= mask;
    }
#else
    for (int k1 = 0; k1 < 3; ++k1) {
        const unsigned same = (i1[k1] == i2[0]) | (i1[k1] == i2[1]) << 1 | (i1[k1] == i2[2]) << 2;
        shared1 |= (same != 0) << k1;
        shared2 |= same;
    }
#endif
    const F3* c1 = &leaves.corners[3 * size_t{p1}];
    const F3* c2 = &leaves.corners[3 * size_t{p2}];
    // One shared corner or one shared edge: a mask of one or two bits.
    if (shared1 != 0 && shared1 != 7 &&
        adjacent_pair_stays_apart(c1, leaves.frames[p1], shared1, c2, leaves.frames[p2], shared2))
        return;
    const bool first = tree_order[p1] < tree_order[p2];
    const uint32_t* index_i = first ? i1 : i2;
    const uint32_t* index_j = first ? i2 : i1;
    const F3* ci = first ? c1 : c2;
    const F3* cj = first ? c2 : c1;
    F3 shared[2];
    unsigned shared_count = 0;
    for (int ki = 0; ki < 3 && shared_count < 2; ++ki)
        for (int kj = 0; kj < 3 && shared_count < 2; ++kj)
            if (index_i[ki] == index_j[kj]) shared[shared_count++] = ci[ki];
    if (triangle_intersection_exceeds_shared_simplex(ci, cj, shared, shared_count))
        throw std::invalid_argument(
            "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
}

// The tree's nodes with the boxes of their triangles.
struct Node {
    SearchBox box;
    uint32_t begin, end, right;  // as BoundaryTreeNode
    bool group() const { return end - begin <= kGroup; }
};

turbid::ScratchVector<Node> search_nodes(const turbid::ScratchVector<SearchBox>& boxes) {
    const turbid::ScratchVector<BoundaryTreeNode> layout = turbid::boundary_tree_layout(static_cast<uint32_t>(boxes.size()));
    turbid::ScratchVector<Node> nodes(layout.size());
    turbid::fit_boundary_tree(
        layout,
        [&](uint32_t i) {
            nodes[i] = {boxes[layout[i].begin], layout[i].begin, layout[i].end, 0};
            for (uint32_t p = layout[i].begin + 1; p < layout[i].end; ++p) widen(nodes[i].box, boxes[p]);
        },
        [&](uint32_t i) {
            nodes[i] = {nodes[i + 1].box, layout[i].begin, layout[i].end, layout[i].right};
            widen(nodes[i].box, nodes[layout[i].right].box);
        });
    return nodes;
}

// The largest nodes of at most kGroup triangles, left to right.
std::vector<uint32_t> search_groups(const turbid::ScratchVector<Node>& nodes) {
    std::vector<uint32_t> groups, pending{0};
    while (!pending.empty()) {
        const uint32_t index = pending.back();
        pending.pop_back();
        if (nodes[index].group()) {
            groups.push_back(index);
        } else {
            pending.push_back(nodes[index].right);
            pending.push_back(index + 1);
        }
    }
    return groups;
}

struct PairCounts {
    uint64_t visited = 0;     // pairs put to the full box test
    uint64_t candidates = 0;  // pairs whose widened boxes overlap
};

// Every pair of the group at `from` with a later triangle whose box is not apart
// from its own goes to check_pair.
void search_group(const turbid::ScratchVector<Node>& nodes, const Node& from, const LeafTriangles& leaves,
                  const std::vector<uint32_t>& tree_order, PairCounts& counts) {
    const turbid::ScratchVector<SearchBox>& boxes = leaves.boxes;
    uint32_t stack[kStackDepth];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const uint32_t index = stack[--top];
        const Node& node = nodes[index];
        if (node.end <= from.begin + 1 || apart(from.box, node.box)) continue;
        if (!node.group()) {
            stack[top++] = node.right;
            stack[top++] = index + 1;
            continue;
        }
        for (uint32_t p = from.begin; p < from.end; ++p)
            for (uint32_t q = std::max(node.begin, p + 1); q < node.end; ++q) {
                ++counts.visited;
                if (apart(boxes[p], boxes[q])) continue;
                ++counts.candidates;
                check_pair(leaves, tree_order, p, q);
            }
    }
}

void add_count(uint64_t& total, uint64_t count, const char* overflow_message) {
    if (total > std::numeric_limits<uint64_t>::max() - count) throw std::invalid_argument(overflow_message);
    total += count;
}

}  // namespace

bool adjacent_pair_stays_apart(const F3 a[3], unsigned shared_a, const F3 b[3], unsigned shared_b) {
    return adjacent_pair_stays_apart(a, frame_of(a), shared_a, b, frame_of(b), shared_b);
}

void check_self_intersection(const BoundaryView& b, const turbid::ScratchVector<F3>& corners,
                             const std::vector<uint32_t>& tree_order, TurbidBoundaryValidationStats* stats) {
    const uint64_t n = b.triangle_count;
    const LeafTriangles leaves = leaf_triangles(b, corners, tree_order);
    const turbid::ScratchVector<Node> nodes = search_nodes(leaves.boxes);
    const std::vector<uint32_t> groups = search_groups(nodes);
    if (stats) *stats = {n * (n - 1) / 2, 0, 0};  // n < 2^31: no overflow
    // Each group's box walks the tree once; a pair is taken from the triangle
    // that comes first in leaf order.
    std::vector<PairCounts> counts((groups.size() + kGroupChunk - 1) / kGroupChunk);
    const auto report = [&] {
        if (!stats) return;
        for (const PairCounts& c : counts) {
            add_count(stats->broad_phase_operations, c.visited, "Turbid boundary broad-phase operation counter overflow");
            add_count(stats->candidate_pairs, c.candidates, "Turbid boundary candidate-pair counter overflow");
        }
    };
    try {
        turbid::for_each_boundary_chunk(b.triangle_count, groups.size(), kGroupChunk, [&](uint64_t begin, uint64_t end) {
            // Counted on this thread's stack: neighbouring chunks' counters
            // share cache lines, and the count is bumped for every pair.
            PairCounts local;
            try {
                for (uint64_t g = begin; g < end; ++g) search_group(nodes, nodes[groups[g]], leaves, tree_order, local);
            } catch (...) {
                counts[begin / kGroupChunk] = local;
                throw;
            }
            counts[begin / kGroupChunk] = local;
        });
    } catch (const std::invalid_argument&) {
        report();
        throw;
    }
    report();
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
