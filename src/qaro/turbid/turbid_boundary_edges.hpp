#pragma once
// The edge table of one closed boundary. It is defined as a hash map from
// EdgeKey to EdgeUse under EdgeHash, with buckets for 3 T entries at load
// factor 1, filled triangle by triangle; which of "is open" and "has
// inconsistent orientation" a boundary reports first, and the order of the
// triangles' adjacency, follow that map's iteration order. BoundaryEdges holds
// the same uses on flat arrays, read in time linear in the triangles (a
// counting sort of the sides by their smaller vertex), and gives them that
// order without building the map: the map lists its buckets latest first
// insertion first, and the entries of one bucket latest insertion first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "turbid/turbid_boundary_view.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

struct EdgeKey {
    uint32_t low = 0;
    uint32_t high = 0;
    bool operator==(const EdgeKey& o) const { return low == o.low && high == o.high; }
};

struct EdgeUse {
    uint32_t count = 0;              // triangle sides using the edge
    int32_t orientation = 0;         // +1 per use from low to high, -1 per use from high to low
    uint64_t triangles[2] = {0, 0};  // the first two users
};

struct EdgeHash {
    size_t operator()(const EdgeKey& k) const { return (uint64_t{k.high} << 1) ^ uint64_t{k.low}; }
};

// Side k of triangle t, from corner k to corner (k + 1) mod 3, is side 3 t + k;
// an edge is named by its first use, the lowest of its sides.
class BoundaryEdges {
public:
    // The edges of the first `triangle_count` triangles of `b`, whose indices
    // must be valid and pairwise different.
    BoundaryEdges(const BoundaryView& b, uint64_t triangle_count);

    // True when a side was read onto an edge that two sides use already.
    bool has_third_use() const { return third_use_; }

    // Orders the edges as the table of all of b's triangles iterates them.
    void order_as_table();

    // The message of the first edge in table order not used exactly twice in
    // opposite directions, or null. Needs order_as_table().
    const char* first_open_or_inconsistent_edge() const;

    // The other use of the side's edge; every edge must be used twice.
    uint64_t twin(uint64_t side) const { return twin_[side]; }

    // The triangles across t's three sides, in the order the table lists those
    // edges (each edge used twice). Needs order_as_table().
    std::array<uint64_t, 3> adjacent_in_table_order(uint64_t t) const;

private:
    struct Side {
        uint32_t high;     // the larger vertex
        uint32_t forward;  // 1 when the side runs from the smaller vertex to the larger
        uint64_t side;
    };
    // The larger the earlier the edge comes in the table.
    struct TableRank {
        uint64_t bucket_first, edge;
        bool operator<(const TableRank& o) const {
            return bucket_first < o.bucket_first || (bucket_first == o.bucket_first && edge < o.edge);
        }
    };
    TableRank rank(uint64_t side) const;
    // Reads the edges of one smaller vertex after another, keeping the
    // faulty ones in the order it meets them.
    struct EdgeReader {
        BoundaryEdges* edges;
        bool third_use = false;
        std::vector<uint64_t> faulty;
        std::vector<uint8_t> faulty_open;
        std::vector<Side> scratch;
        void read_from(const Side* sides, uint64_t count);
        void read_edge(const Side* uses, uint64_t count);
    };

    const BoundaryView* b_;
    uint64_t sides_;
    turbid::ScratchVector<uint64_t> twin_;       // per side; none while its edge has one use
    std::vector<uint64_t> faulty_;      // first uses of the edges not used twice in opposite directions
    std::vector<uint8_t> faulty_open_;  // per faulty edge: not used twice
    bool third_use_ = false;
    turbid::ScratchVector<uint64_t> bucket_;      // per side: its edge's bucket in the table
    turbid::ScratchVector<uint64_t> bucket_first_;  // per bucket: its first edge
};

}  // namespace qaro::backend::turbid_sampling_debug_detail
