#include "turbid/turbid_boundary_edges.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "turbid/turbid_parallel_chunks.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSideChunk = 4096;
constexpr uint64_t kVertexChunk = 2048;
constexpr uint64_t kPairwiseSides = 32;  // sides of one smaller vertex matched pairwise up to this many

// a mod d for a below 2^53, from a double reciprocal and one correction: a
// hardware division per edge would cost more than the rest of the ordering.
struct Modulus {
    uint64_t d;
    double inverse;
    explicit Modulus(uint64_t divisor) : d(divisor), inverse(1.0 / static_cast<double>(divisor)) {}
    uint64_t of(uint64_t a) const {
        int64_t r = static_cast<int64_t>(a - static_cast<uint64_t>(static_cast<double>(a) * inverse) * d);
        while (r < 0) r += static_cast<int64_t>(d);
        while (r >= static_cast<int64_t>(d)) r -= static_cast<int64_t>(d);
        return static_cast<uint64_t>(r);
    }
};

}  // namespace

BoundaryEdges::BoundaryEdges(const BoundaryView& b, uint64_t triangle_count)
    : b_(&b), sides_(3 * triangle_count), twin_(sides_, kNone) {
    // Sides by their smaller vertex, each vertex's in side order.
    turbid::ScratchVector<uint64_t> offsets(b.vertex_count + 1, 0);
    for (uint64_t t = 0; t < triangle_count; ++t)
        for (int k = 0; k < 3; ++k) ++offsets[std::min(b.index(t, k), b.index(t, (k + 1) % 3)) + 1];
    for (uint64_t v = 0; v < b.vertex_count; ++v) offsets[v + 1] += offsets[v];
    turbid::ScratchVector<Side> sorted(sides_);
    {
        turbid::ScratchVector<uint64_t> next(offsets.begin(), offsets.end() - 1);
        for (uint64_t t = 0; t < triangle_count; ++t)
            for (int k = 0; k < 3; ++k) {
                const uint32_t from = b.index(t, k), to = b.index(t, (k + 1) % 3);
                sorted[next[std::min(from, to)]++] = {std::max(from, to), from < to ? 1u : 0u, 3 * t + k};
            }
    }
    // Chunks of smaller vertices are read side by side; their faulty edges are
    // joined in vertex order.
    std::vector<EdgeReader> readers((b.vertex_count + kVertexChunk - 1) / kVertexChunk, EdgeReader{this});
    turbid::for_each_boundary_chunk(triangle_count, b.vertex_count, kVertexChunk, [&](uint64_t begin, uint64_t end) {
        EdgeReader& reader = readers[begin / kVertexChunk];
        for (uint64_t v = begin; v < end; ++v) reader.read_from(sorted.data() + offsets[v], offsets[v + 1] - offsets[v]);
    });
    for (const EdgeReader& reader : readers) {
        third_use_ = third_use_ || reader.third_use;
        faulty_.insert(faulty_.end(), reader.faulty.begin(), reader.faulty.end());
        faulty_open_.insert(faulty_open_.end(), reader.faulty_open.begin(), reader.faulty_open.end());
    }
}

// One edge from its uses in side order.
void BoundaryEdges::EdgeReader::read_edge(const Side* uses, uint64_t count) {
    int64_t orientation = 0;
    for (uint64_t i = 0; i < count; ++i) orientation += uses[i].forward ? 1 : -1;
    if (count > 2) third_use = true;
    if (count >= 2) {
        edges->twin_[uses[0].side] = uses[1].side;
        edges->twin_[uses[1].side] = uses[0].side;
    }
    if (count != 2 || orientation != 0) {
        faulty.push_back(uses[0].side);
        faulty_open.push_back(count != 2);
    }
}

// The sides of one smaller vertex: those with the same larger vertex are the
// uses of one edge.
void BoundaryEdges::EdgeReader::read_from(const Side* sides, uint64_t count) {
    if (count == 0) return;
    if (count > kPairwiseSides) {
        scratch.assign(sides, sides + count);
        std::sort(scratch.begin(), scratch.end(), [](const Side& x, const Side& y) {
            return x.high < y.high || (x.high == y.high && x.side < y.side);
        });
        for (uint64_t i = 0; i < count;) {
            uint64_t j = i + 1;
            while (j < count && scratch[j].high == scratch[i].high) ++j;
            read_edge(scratch.data() + i, j - i);
            i = j;
        }
        return;
    }
    Side uses[kPairwiseSides];
    bool taken[kPairwiseSides] = {};
    for (uint64_t i = 0; i < count; ++i) {
        if (taken[i]) continue;
        uint64_t n = 0;
        for (uint64_t j = i; j < count; ++j)
            if (!taken[j] && sides[j].high == sides[i].high) {
                taken[j] = true;
                uses[n++] = sides[j];
            }
        read_edge(uses, n);
    }
}

void BoundaryEdges::order_as_table() {
    // The map the table is defined as, built empty for its bucket count.
    std::unordered_map<EdgeKey, EdgeUse, EdgeHash, std::equal_to<EdgeKey>,
                       turbid::ScratchAllocator<std::pair<const EdgeKey, EdgeUse>>>
        table;
    table.max_load_factor(1.0f);
    table.reserve(3 * b_->triangle_count);
    const Modulus buckets(table.bucket_count());
    bucket_.assign(sides_, 0);
    bucket_first_.assign(buckets.d, kNone);
    // Each edge's bucket, written at its first use for both of its sides.
    turbid::for_each_boundary_chunk(b_->triangle_count, sides_, kSideChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t side = begin; side < end; ++side) {
            const uint64_t twin = twin_[side];
            if (twin != kNone && twin < side) continue;
            const uint64_t t = side / 3;
            const int k = static_cast<int>(side % 3);
            const uint32_t from = b_->index(t, k), to = b_->index(t, (k + 1) % 3);
            const uint64_t bucket = buckets.of(EdgeHash{}(from < to ? EdgeKey{from, to} : EdgeKey{to, from}));
            bucket_[side] = bucket;
            if (twin != kNone) bucket_[twin] = bucket;
        }
    });
    // Edges enter the table at their first use, in side order.
    for (uint64_t side = 0; side < sides_; ++side) {
        const uint64_t twin = twin_[side];
        if (twin != kNone && twin < side) continue;
        if (bucket_first_[bucket_[side]] == kNone) bucket_first_[bucket_[side]] = side;
    }
}

BoundaryEdges::TableRank BoundaryEdges::rank(uint64_t side) const {
    const uint64_t twin = twin_[side];
    return {bucket_first_[bucket_[side]], twin != kNone && twin < side ? twin : side};
}

const char* BoundaryEdges::first_open_or_inconsistent_edge() const {
    if (faulty_.empty()) return nullptr;
    size_t first = 0;
    for (size_t i = 1; i < faulty_.size(); ++i)
        if (rank(faulty_[first]) < rank(faulty_[i])) first = i;
    return faulty_open_[first] ? "Turbid closed triangle boundary is open"
                               : "Turbid closed triangle boundary has inconsistent orientation";
}

std::array<uint64_t, 3> BoundaryEdges::adjacent_in_table_order(uint64_t t) const {
    TableRank r[3];
    std::array<uint64_t, 3> across;
    for (int k = 0; k < 3; ++k) {
        r[k] = rank(3 * t + k);
        across[k] = twin_[3 * t + k] / 3;
    }
    // The three edges are distinct: their ranks differ.
    const auto order = [&](int i, int j) {
        if (r[i] < r[j]) {
            std::swap(r[i], r[j]);
            std::swap(across[i], across[j]);
        }
    };
    order(0, 1);
    order(1, 2);
    order(0, 1);
    return across;
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
