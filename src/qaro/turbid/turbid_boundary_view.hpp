#pragma once
// One boundary as the closed-boundary checks read it: a vertex range and a
// triangle range of a request, the indices taken relative to the range's first
// vertex (an owner's or a part's boundary is read in place, not copied).
#include <cstdint>
#include <vector>

#include "turbid/turbid_predicates.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

struct BoundaryView {
    const float* vertices = nullptr;      // three per vertex, from the range's first vertex
    const uint32_t* triangles = nullptr;  // three request indices per triangle
    uint64_t vertex_count = 0;
    uint64_t triangle_count = 0;
    uint64_t index_base = 0;  // the range's first vertex in the request

    uint32_t index(uint64_t t, int k) const { return static_cast<uint32_t>(triangles[3 * t + k] - index_base); }
    TurbidSamplingFloat3 vertex(uint64_t i) const { return {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
    TurbidSamplingFloat3 corner(uint64_t t, int k) const { return vertex(index(t, k)); }
};

}  // namespace qaro::backend::turbid_sampling_debug_detail
