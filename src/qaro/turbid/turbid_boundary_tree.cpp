#include "turbid/turbid_boundary_tree.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <omp.h>

namespace qaro::turbid {

namespace {

constexpr uint32_t kTaskTriangles = 512;  // subtrees split as tasks of their own above this
constexpr uint64_t kCopyChunk = 8192;
constexpr uint32_t kTeamBoxCentroids = 8192;  // boxes of this many centroids or more are found over the team
constexpr uint64_t kBoxChunk = 2048;

// Leaves of the subtrees over m and m + 1 triangles: halves differ by at most
// one, so two counts per level suffice.
std::pair<uint32_t, uint32_t> leaf_counts(uint32_t m) {
    if (m < kBoundaryTreeLeafSize) return {1, 1};
    if (m == kBoundaryTreeLeafSize) return {1, 2};
    const auto [a, b] = leaf_counts(m / 2);  // leaves over m / 2 and m / 2 + 1
    return m % 2 == 0 ? std::make_pair(2 * a, a + b) : std::make_pair(a + b, 2 * b);
}

uint32_t subtree_nodes(uint32_t count) { return 2 * leaf_counts(count).first - 1; }

uint32_t middle(uint32_t begin, uint32_t end) { return begin + (end - begin) / 2; }

void lay_out(ScratchVector<BoundaryTreeNode>& nodes, uint32_t node, uint32_t begin, uint32_t end) {
    nodes[node].begin = begin;
    nodes[node].end = end;
    if (end - begin <= kBoundaryTreeLeafSize) return;
    const uint32_t mid = middle(begin, end);
    nodes[node].right = node + 1 + subtree_nodes(mid - begin);
    lay_out(nodes, node + 1, begin, mid);
    lay_out(nodes, nodes[node].right, mid, end);
}

struct Centroid {
    float c[3];
    uint32_t triangle;
};

// Moves the centroids up to the median along `axis` (ties by triangle) before
// `mid`; the axis is a template argument so that each comparison reads one
// fixed coordinate.
template <int axis>
void select_median(ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t mid, uint32_t end) {
    std::nth_element(centroids.begin() + begin, centroids.begin() + mid, centroids.begin() + end,
                     [](const Centroid& x, const Centroid& y) {
                         return x.c[axis] < y.c[axis] || (x.c[axis] == y.c[axis] && x.triangle < y.triangle);
                     });
}

struct CentroidBox {
    float lo[3], hi[3];
};

// The box folded from `start` over [begin, end) with std::min and std::max.
CentroidBox fold_box(const ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t end, CentroidBox box) {
    for (uint32_t i = begin; i < end; ++i)
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = std::min(box.lo[k], centroids[i].c[k]);
            box.hi[k] = std::max(box.hi[k], centroids[i].c[k]);
        }
    return box;
}

// The box of the centroids in [begin, end), started from the first.
CentroidBox box_of(const ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t end) {
    const float* c = centroids[begin].c;
    return fold_box(centroids, begin, end, {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}});
}

// The same box from chunks over the team. Later chunks start from infinite
// bounds and are folded in in order, which keeps std::min's and std::max's
// answer bit for bit: the earliest of equal values, NaN kept only as the
// first value.
CentroidBox box_over_team(const ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t end) {
    const float inf = std::numeric_limits<float>::infinity();
    const uint64_t n = end - begin;
    std::vector<CentroidBox> chunks((n + kBoxChunk - 1) / kBoxChunk);
    for_each_chunk(n, kBoxChunk, [&](uint64_t first, uint64_t last) {
        const uint32_t b = begin + static_cast<uint32_t>(first), e = begin + static_cast<uint32_t>(last);
        chunks[first / kBoxChunk] = first == 0 ? box_of(centroids, b, e)
                                               : fold_box(centroids, b, e, {{inf, inf, inf}, {-inf, -inf, -inf}});
    });
    CentroidBox box = chunks[0];
    for (size_t j = 1; j < chunks.size(); ++j)
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = std::min(box.lo[k], chunks[j].lo[k]);
            box.hi[k] = std::max(box.hi[k], chunks[j].hi[k]);
        }
    return box;
}

// Splits at the median centroid along the longest axis of the centroids' box.
void split(ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t end, bool tasks) {
    if (end - begin <= kBoundaryTreeLeafSize) return;
    const CentroidBox box = tasks && end - begin >= kTeamBoxCentroids ? box_over_team(centroids, begin, end)
                                                                      : box_of(centroids, begin, end);
    const float* lo = box.lo;
    const float* hi = box.hi;
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    const uint32_t mid = middle(begin, end);
    if (axis == 0) select_median<0>(centroids, begin, mid, end);
    if (axis == 1) select_median<1>(centroids, begin, mid, end);
    if (axis == 2) select_median<2>(centroids, begin, mid, end);
    if (tasks && mid - begin > kTaskTriangles) {
        // A task group: the wait is for this split's half alone, not for
        // other tasks the calling thread started before.
#pragma omp taskgroup
        {
#pragma omp task default(shared)
            split(centroids, begin, mid, tasks);
            split(centroids, mid, end, tasks);
        }
    } else {
        split(centroids, begin, mid, tasks);
        split(centroids, mid, end, tasks);
    }
}

}  // namespace

ScratchVector<BoundaryTreeNode> boundary_tree_layout(uint32_t triangle_count) {
    ScratchVector<BoundaryTreeNode> nodes(subtree_nodes(triangle_count));
    lay_out(nodes, 0, 0, triangle_count);
    return nodes;
}

std::vector<uint32_t> boundary_tree_order(const float* centroids, uint32_t triangle_count) {
    ScratchVector<Centroid> items(triangle_count);
    for_each_boundary_chunk(triangle_count, triangle_count, kCopyChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            items[t] = {{centroids[3 * t], centroids[3 * t + 1], centroids[3 * t + 2]}, static_cast<uint32_t>(t)};
    });
    split(items, 0, triangle_count, boundary_work_in_team(triangle_count));
    std::vector<uint32_t> order(triangle_count);
    for_each_boundary_chunk(triangle_count, triangle_count, kCopyChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) order[i] = items[i].triangle;
    });
    return order;
}

}  // namespace qaro::turbid
