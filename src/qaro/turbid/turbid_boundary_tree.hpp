#pragma once
// The triangle hierarchy that one boundary's closed-boundary checks and its
// inside test share: median splits of the triangles' centroids along the
// longest axis of their box, down to leaves of at most kBoundaryTreeLeafSize
// triangles. The layout of the nodes follows from the triangle count alone (a
// left child right after its parent, the right child after the left subtree),
// so the order in which the leaves hold the triangles fixes the whole tree:
// the validation orders an owner's triangles once, in object space, and the
// sampler's index fits its world-space boxes to the same order.
#include <cstdint>
#include <vector>

#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::turbid {

constexpr uint32_t kBoundaryTreeLeafSize = 4;

// The leaf positions [begin, end) below a node. An inner node's left child is
// the next node, its right child `right`; a leaf has `right` 0.
struct BoundaryTreeNode {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t right = 0;
    bool leaf() const { return right == 0; }
};

// The nodes over `triangle_count` (at least 1) triangles, root first.
ScratchVector<BoundaryTreeNode> boundary_tree_layout(uint32_t triangle_count);

// The triangles in leaf order, from their centroids (x, y, z per triangle).
// Subtrees of a boundary that boundary_work_in_team sends to the team are
// split as tasks there; the order is the same on any number of threads.
std::vector<uint32_t> boundary_tree_order(const float* centroids, uint32_t triangle_count);

// Fills a tree from the bottom up: leaf(node) for every leaf, in chunks
// (for_each_boundary_chunk), then inner(node) for every inner node, children
// first.
template <typename Leaf, typename Inner>
void fit_boundary_tree(const ScratchVector<BoundaryTreeNode>& layout, const Leaf& leaf, const Inner& inner) {
    const uint64_t triangles = layout.empty() ? 0 : layout[0].end;
    for_each_boundary_chunk(triangles, layout.size(), 512, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            if (layout[i].leaf()) leaf(static_cast<uint32_t>(i));
    });
    // Both children of a node come after it.
    for (uint64_t i = layout.size(); i-- > 0;)
        if (!layout[i].leaf()) inner(static_cast<uint32_t>(i));
}

}  // namespace qaro::turbid
