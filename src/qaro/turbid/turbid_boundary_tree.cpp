#include "turbid/turbid_boundary_tree.hpp"

#include <algorithm>
#include <utility>

#include <omp.h>

namespace qaro::turbid {

namespace {

constexpr uint32_t kTaskTriangles = 512;  // subtrees split as tasks of their own above this
constexpr uint64_t kCopyChunk = 8192;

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

// Splits at the median centroid along the longest axis of the centroids' box.
void split(ScratchVector<Centroid>& centroids, uint32_t begin, uint32_t end, bool tasks) {
    if (end - begin <= kBoundaryTreeLeafSize) return;
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = centroids[begin].c[k];
    for (uint32_t i = begin; i < end; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], centroids[i].c[k]);
            hi[k] = std::max(hi[k], centroids[i].c[k]);
        }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    const uint32_t mid = middle(begin, end);
    if (axis == 0) select_median<0>(centroids, begin, mid, end);
    if (axis == 1) select_median<1>(centroids, begin, mid, end);
    if (axis == 2) select_median<2>(centroids, begin, mid, end);
    if (tasks && mid - begin > kTaskTriangles) {
#pragma omp task default(shared)
        split(centroids, begin, mid, tasks);
        split(centroids, mid, end, tasks);
#pragma omp taskwait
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
