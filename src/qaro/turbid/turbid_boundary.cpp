#include "turbid/turbid_boundary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "turbid/turbid_predicates.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

using F3 = TurbidSamplingFloat3;
using turbid::sampling_detail::cross;
using turbid::sampling_detail::dot;
using turbid::sampling_detail::sub;
constexpr uint64_t kNativeLimit = uint64_t{1} << 31;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

struct EdgeKey {
    uint32_t low = 0;
    uint32_t high = 0;
    bool operator==(const EdgeKey& o) const { return low == o.low && high == o.high; }
};

struct EdgeUse {
    uint32_t count = 0;        // triangle sides using the edge
    int32_t orientation = 0;   // +1 per use from low to high, -1 per use from high to low
    uint64_t triangles[2] = {0, 0};  // the first two users
};

struct EdgeHash {
    size_t operator()(const EdgeKey& k) const { return (uint64_t{k.high} << 1) ^ uint64_t{k.low}; }
};

using EdgeTable = std::unordered_map<EdgeKey, EdgeUse, EdgeHash>;

EdgeKey key_of(uint32_t from, uint32_t to) { return from < to ? EdgeKey{from, to} : EdgeKey{to, from}; }

// The boundary's arrays as the checks read them.
struct Boundary {
    const float* vertices;
    const uint32_t* triangles;
    uint64_t vertex_count;
    uint64_t triangle_count;

    uint32_t index(uint64_t t, int k) const { return triangles[3 * t + k]; }
    F3 vertex(uint64_t i) const { return {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
    F3 corner(uint64_t t, int k) const { return vertex(index(t, k)); }
};

bool finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }


void check_triangle(const Boundary& b, uint64_t t) {
    const uint32_t i0 = b.index(t, 0), i1 = b.index(t, 1), i2 = b.index(t, 2);
    if (!(i0 < b.vertex_count && i1 < b.vertex_count && i0 != i1 && i1 != i2 && i0 != i2 && i2 < b.vertex_count))
        fail("Turbid closed triangle boundary has invalid indices");
    for (int k = 0; k < 3; ++k) {
        const F3 p = b.corner(t, k);
        if (!(finite(p.x) && finite(p.y) && finite(p.z)))
            fail("Turbid closed triangle boundary contains non-finite vertices");
    }
    const F3 n = cross(sub(b.corner(t, 1), b.corner(t, 0)), sub(b.corner(t, 2), b.corner(t, 0)));
    const double nx = n.x, ny = n.y, nz = n.z;
    if (nx * nx + ny * ny + nz * nz <= 1e-20) fail("Turbid closed triangle boundary contains a degenerate triangle");
}

// Per triangle: indices, finiteness, area and the use count of its three edges.
EdgeTable read_triangles(const Boundary& b) {
    EdgeTable edges;
    edges.max_load_factor(1.0f);
    edges.reserve(3 * b.triangle_count);
    for (uint64_t t = 0; t < b.triangle_count; ++t) {
        check_triangle(b, t);
        for (int k = 0; k < 3; ++k) {
            const uint32_t from = b.index(t, k), to = b.index(t, (k + 1) % 3);
            EdgeUse& use = edges[key_of(from, to)];
            if (use.count < 2) use.triangles[use.count] = t;
            use.orientation += from < to ? 1 : -1;
            if (++use.count > 2) fail("Turbid closed triangle boundary has a non-manifold edge");
        }
    }
    return edges;
}

void check_edges(const EdgeTable& edges) {
    for (const auto& [key, use] : edges) {
        if (use.count != 2) fail("Turbid closed triangle boundary is open");
        if (use.orientation != 0) fail("Turbid closed triangle boundary has inconsistent orientation");
    }
}

// Triangles of each vertex in triangle order, as offsets into one list.
struct Incidence {
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> triangles;
};

Incidence vertex_incidence(const Boundary& b) {
    Incidence inc;
    inc.offsets.assign(b.vertex_count + 1, 0);
    for (uint64_t t = 0; t < b.triangle_count; ++t)
        for (int k = 0; k < 3; ++k) ++inc.offsets[b.index(t, k) + 1];
    for (uint64_t v = 0; v < b.vertex_count; ++v) inc.offsets[v + 1] += inc.offsets[v];
    inc.triangles.resize(3 * b.triangle_count);
    std::vector<uint64_t> fill(inc.offsets.begin(), inc.offsets.end() - 1);
    for (uint64_t t = 0; t < b.triangle_count; ++t)
        for (int k = 0; k < 3; ++k) inc.triangles[fill[b.index(t, k)]++] = t;
    return inc;
}

// The triangles around every used vertex must form one fan, reachable from each
// other across the edges that end at the vertex.
void check_vertex_fans(const Boundary& b, const EdgeTable& edges) {
    const Incidence inc = vertex_incidence(b);
    std::vector<uint64_t> reached_for(b.triangle_count, std::numeric_limits<uint64_t>::max());
    std::vector<uint64_t> stack;
    for (uint64_t v = 0; v < b.vertex_count; ++v) {
        const uint64_t first = inc.offsets[v], last = inc.offsets[v + 1];
        if (first == last) continue;
        uint64_t reached = 0;
        stack.assign(1, inc.triangles[first]);
        while (!stack.empty()) {
            const uint64_t t = stack.back();
            stack.pop_back();
            if (reached_for[t] == v) continue;
            reached_for[t] = v;
            ++reached;
            for (int k = 0; k < 3; ++k) {
                const uint32_t from = b.index(t, k), to = b.index(t, (k + 1) % 3);
                if (from != v && to != v) continue;
                const EdgeUse& use = edges.at(key_of(from, to));
                stack.push_back(use.triangles[0] == t ? use.triangles[1] : use.triangles[0]);
            }
        }
        if (reached < last - first) fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
    }
}

std::vector<TriangleBounds> triangle_bounds(const Boundary& b) {
    std::vector<TriangleBounds> bounds(b.triangle_count);
    for (uint64_t t = 0; t < b.triangle_count; ++t) {
        TriangleBounds& tb = bounds[t];
        for (int k = 0; k < 3; ++k) tb.vertices[k] = b.corner(t, k);
        const float* c[3] = {&tb.vertices[0].x, &tb.vertices[1].x, &tb.vertices[2].x};
        for (int axis = 0; axis < 3; ++axis) {
            tb.lower[axis] = std::min({c[0][axis], c[1][axis], c[2][axis]});
            tb.upper[axis] = std::max({c[0][axis], c[1][axis], c[2][axis]});
        }
        tb.triangle = t;
    }
    return bounds;
}

void count_up(uint64_t& counter, const char* overflow_message) {
    if (counter == std::numeric_limits<uint64_t>::max()) fail(overflow_message);
    ++counter;
}

bool boxes_apart(const TriangleBounds& a, const TriangleBounds& c, double tol) {
    for (int axis = 0; axis < 3; ++axis)
        if (a.lower[axis] - tol > c.upper[axis] || c.lower[axis] - tol > a.upper[axis]) return true;
    return false;
}

void check_pair(const Boundary& b, const std::vector<TriangleBounds>& bounds, uint64_t t1, uint64_t t2) {
    const uint64_t i = std::min(t1, t2), j = std::max(t1, t2);
    F3 shared[2];
    unsigned shared_count = 0;
    for (int ki = 0; ki < 3 && shared_count < 2; ++ki)
        for (int kj = 0; kj < 3 && shared_count < 2; ++kj)
            if (b.index(i, ki) == b.index(j, kj)) shared[shared_count++] = b.vertex(b.index(i, ki));
    if (triangle_intersection_exceeds_shared_simplex(bounds[i].vertices, bounds[j].vertices, shared, shared_count))
        fail("Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
}

// Self-intersection: one sweep along the axis with the fewest overlapping
// intervals, a full box test, then the exact predicate.
void check_self_intersection(const Boundary& b, TurbidBoundaryValidationStats* stats) {
    const std::vector<TriangleBounds> bounds = triangle_bounds(b);
    double lower[3], upper[3];
    for (int axis = 0; axis < 3; ++axis) {
        lower[axis] = std::numeric_limits<double>::infinity();
        upper[axis] = -std::numeric_limits<double>::infinity();
        for (const TriangleBounds& tb : bounds) {
            lower[axis] = std::min(lower[axis], tb.lower[axis]);
            upper[axis] = std::max(upper[axis], tb.upper[axis]);
        }
    }
    const double extent = std::max({0.0, upper[0] - lower[0], upper[1] - lower[1], upper[2] - lower[2]});
    const double tol = 1e-7 * extent;

    unsigned axis = 0;
    uint64_t best = interval_overlap_count(bounds, 0, tol);
    for (unsigned a = 1; a < 3; ++a) {
        const uint64_t count = interval_overlap_count(bounds, a, tol);
        if (count < best) best = count, axis = a;
    }
    std::vector<uint64_t> order(b.triangle_count);
    for (uint64_t t = 0; t < b.triangle_count; ++t) order[t] = t;
    std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
        return bounds[x].lower[axis] < bounds[y].lower[axis] ||
               (bounds[x].lower[axis] == bounds[y].lower[axis] && x < y);
    });
    if (stats) {
        const uint64_t t = b.triangle_count;
        *stats = {t * (t - 1) / 2, 0, 0};  // t < 2^31: no overflow
    }

    std::vector<uint64_t> active;
    for (uint64_t a : order) {
        const TriangleBounds& ta = bounds[a];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](uint64_t c) { return ta.lower[axis] - tol > bounds[c].upper[axis]; }),
                     active.end());
        for (uint64_t c : active) {
            if (stats) count_up(stats->broad_phase_operations, "Turbid boundary broad-phase operation counter overflow");
            if (boxes_apart(ta, bounds[c], tol)) continue;
            if (stats) count_up(stats->candidate_pairs, "Turbid boundary candidate-pair counter overflow");
            check_pair(b, bounds, a, c);
        }
        active.push_back(a);
    }
}

// Connected shells across shared edges; each list starts with its lowest triangle.
std::vector<std::vector<uint64_t>> connected_shells(uint64_t triangle_count, const EdgeTable& edges) {
    std::vector<std::array<uint64_t, 3>> adjacent(triangle_count);
    std::vector<uint8_t> filled(triangle_count, 0);
    for (const auto& [key, use] : edges) {
        adjacent[use.triangles[0]][filled[use.triangles[0]]++] = use.triangles[1];
        adjacent[use.triangles[1]][filled[use.triangles[1]]++] = use.triangles[0];
    }
    std::vector<std::vector<uint64_t>> shells;
    std::vector<uint8_t> reached(triangle_count, 0);
    std::vector<uint64_t> stack;
    for (uint64_t start = 0; start < triangle_count; ++start) {
        if (reached[start]) continue;
        shells.emplace_back();
        stack.assign(1, start);
        while (!stack.empty()) {
            const uint64_t t = stack.back();
            stack.pop_back();
            if (reached[t]) continue;
            reached[t] = 1;
            shells.back().push_back(t);
            for (int k = 0; k < filled[t]; ++k) stack.push_back(adjacent[t][k]);
        }
    }
    return shells;
}

struct BoundaryShell {
    bool has_anchor = false;
    F3 anchor;
    double lower[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::infinity()};
    double upper[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()};
    double volume6 = 0.0;
    double volume6_compensation = 0.0;
    uint64_t triangle_count = 0;
};

BoundaryShell summarize_shell(const Boundary& b, const std::vector<uint64_t>& triangles) {
    BoundaryShell s;
    double anchor[3] = {0, 0, 0};
    for (uint64_t t : triangles) {
        if (!s.has_anchor) {
            s.anchor = b.corner(t, 0);
            s.has_anchor = true;
            anchor[0] = s.anchor.x, anchor[1] = s.anchor.y, anchor[2] = s.anchor.z;
        }
        double c[3][3];  // corners relative to the anchor
        for (int k = 0; k < 3; ++k) {
            const F3 p = b.corner(t, k);
            const double xyz[3] = {p.x, p.y, p.z};
            for (int axis = 0; axis < 3; ++axis) {
                s.lower[axis] = std::min(s.lower[axis], xyz[axis]);
                s.upper[axis] = std::max(s.upper[axis], xyz[axis]);
                c[k][axis] = xyz[axis] - anchor[axis];
            }
        }
        const double triple = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) +
                              c[0][1] * (c[1][2] * c[2][0] - c[1][0] * c[2][2]) +
                              c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
        // Kahan summation of six times the signed volume.
        const double y = triple - s.volume6_compensation;
        const double sum = s.volume6 + y;
        s.volume6_compensation = (sum - s.volume6) - y;
        s.volume6 = sum;
        ++s.triangle_count;
    }
    return s;
}

// Solid angle of a shell's triangles seen from q, in single precision.
float shell_solid_angle(const Boundary& b, const std::vector<uint64_t>& triangles, const F3& q) {
    float sum = 0.0f;
    for (uint64_t t : triangles) {
        const F3 a = sub(b.corner(t, 0), q), bb = sub(b.corner(t, 1), q), c = sub(b.corner(t, 2), q);
        const float la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(bb, bb)), lc = std::sqrt(dot(c, c));
        const float n = dot(a, cross(bb, c));
        const float d = la * lb * lc + dot(a, bb) * lc + dot(a, c) * lb + dot(bb, c) * la;
        sum += 2.0f * std::atan2(n, d);
    }
    return sum;
}

// How many other shells contain each shell's anchor.
std::vector<uint64_t> shell_depths(const Boundary& b, const std::vector<std::vector<uint64_t>>& shells,
                                   const std::vector<BoundaryShell>& summaries) {
    std::vector<uint64_t> depth(shells.size(), 0);
    for (size_t s = 0; s < shells.size(); ++s)
        for (size_t o = 0; o < shells.size(); ++o)
            if (o != s && std::fabs(shell_solid_angle(b, shells[o], summaries[s].anchor)) > 6.0f) ++depth[s];
    return depth;
}

double linear_determinant(const float* m) {
    const double m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[4], m11 = m[5], m12 = m[6], m20 = m[8], m21 = m[9],
                 m22 = m[10];
    return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
}

// Outer shells (even depth) must enclose positive volume under the component's
// transform and orientation, cavities (odd depth) negative volume, each beyond a
// rounding tolerance that grows with the shell's size and triangle count.
void check_shell_orientation(const BoundaryShell& shell, uint64_t depth, double det, double orientation) {
    const char* message = "Turbid connected shell orientation does not match outer/cavity nesting semantics";
    const double v = shell.volume6 * det * orientation;
    double extent = 0.0;
    for (int axis = 0; axis < 3; ++axis) extent = std::max(extent, shell.upper[axis] - shell.lower[axis]);
    const double e = static_cast<double>(32 * shell.triangle_count + 16) * 2.220446049250313e-16;
    if (e >= 1.0) fail(message);
    const double tol = (extent > 0.0 && std::isfinite(extent)) ? e / (1.0 - e) * extent * extent * extent * std::fabs(det)
                                                               : 0.0;
    if (!std::isfinite(v) || !std::isfinite(tol)) fail(message);
    if (depth % 2 == 0 ? !(v > tol) : !(v < -tol)) fail(message);
}

void check_nesting_orientation(const TurbidSamplingDebugRequest& request, const Boundary& b, const EdgeTable& edges) {
    const std::vector<std::vector<uint64_t>> shells = connected_shells(b.triangle_count, edges);
    std::vector<BoundaryShell> summaries;
    summaries.reserve(shells.size());
    for (const auto& shell : shells) summaries.push_back(summarize_shell(b, shell));
    const std::vector<uint64_t> depth = shell_depths(b, shells, summaries);
    for (size_t k = 0; k < request.descriptor.components.size; ++k) {
        const TurbidPlacedComponent& c = request.descriptor.components[k];
        const double det = linear_determinant(c.object_to_world);
        for (size_t s = 0; s < shells.size(); ++s)
            check_shell_orientation(summaries[s], depth[s], det, static_cast<double>(c.closed_orientation));
    }
}

// The triangles of a range, rebased to the start of a vertex range they must stay in.
std::vector<uint32_t> rebased_triangles(const TurbidSamplingDebugRequest& request, uint64_t t0, uint64_t t1, uint64_t v0,
                                        uint64_t v1) {
    std::vector<uint32_t> out;
    out.reserve(3 * (t1 - t0));
    for (uint64_t t = t0; t < t1; ++t) {
        for (int k = 0; k < 3; ++k) {
            const uint64_t index = request.triangles.data[3 * t + k];
            if (index < v0 || index >= v1) fail("Turbid part triangle references another geometry range");
            out.push_back(static_cast<uint32_t>(index - v0));
        }
    }
    return out;
}

void validate_range(const TurbidSamplingDebugRequest& request, uint64_t owner_index, uint64_t v0, uint64_t v1,
                    uint64_t t0, uint64_t t1) {
    const std::vector<uint32_t> triangles = rebased_triangles(request, t0, t1, v0, v1);
    TurbidSamplingDebugRequest sub = request;
    sub.descriptor.components = {request.descriptor.components.data + owner_index, 1};
    sub.vertices = {request.vertices.data + 3 * v0, v1 - v0};
    sub.triangles = {triangles.data(), t1 - t0};
    sub.component_vertex_offsets = {};
    sub.component_triangle_offsets = {};
    sub.component_part_offsets = {};
    sub.part_vertex_offsets = {};
    sub.part_triangle_offsets = {};
    validate_closed_triangle_boundary(sub, nullptr);
}

struct Box {
    double lower[3], upper[3];
};

Box vertex_box(const TurbidSamplingDebugRequest& request, uint64_t v0, uint64_t v1) {
    Box box;
    for (int axis = 0; axis < 3; ++axis) {
        box.lower[axis] = std::numeric_limits<double>::infinity();
        box.upper[axis] = -std::numeric_limits<double>::infinity();
    }
    for (uint64_t v = v0; v < v1; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            const double x = request.vertices.data[3 * v + axis];
            box.lower[axis] = std::min(box.lower[axis], x);
            box.upper[axis] = std::max(box.upper[axis], x);
        }
    }
    return box;
}

// Boxes that only touch do not overlap.
bool boxes_overlap(const Box& a, const Box& b) {
    for (int axis = 0; axis < 3; ++axis)
        if (!(std::min(a.upper[axis], b.upper[axis]) > std::max(a.lower[axis], b.lower[axis]))) return false;
    return true;
}

bool any_boxes_overlap(const std::vector<Box>& boxes) {
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (boxes_overlap(boxes[i], boxes[j])) return true;
    return false;
}

}  // namespace

void validate_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, TurbidBoundaryValidationStats* stats) {
    const Boundary b{request.vertices.data, request.triangles.data, request.vertices.size, request.triangles.size};
    if (b.vertex_count <= 3 || b.triangle_count <= 3 || b.vertices == nullptr || b.triangles == nullptr)
        fail("Turbid closed triangle boundary is missing geometry");
    if (b.vertex_count >= kNativeLimit) fail("Turbid boundary vertex exceeds native device indexing");
    if (b.triangle_count >= kNativeLimit) fail("Turbid boundary triangle exceeds native device indexing");

    const EdgeTable edges = read_triangles(b);
    check_edges(edges);
    check_vertex_fans(b, edges);
    check_self_intersection(b, stats);
    check_nesting_orientation(request, b, edges);
}

void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, uint64_t owner_index,
                                             bool per_owner_offsets_supplied) {
    if (!per_owner_offsets_supplied) {
        if (owner_index == 0) validate_closed_triangle_boundary(request, nullptr);
        return;
    }
    const uint64_t v0 = request.component_vertex_offsets[owner_index];
    const uint64_t v1 = request.component_vertex_offsets[owner_index + 1];
    const uint64_t t0 = request.component_triangle_offsets[owner_index];
    const uint64_t t1 = request.component_triangle_offsets[owner_index + 1];
    if (request.component_part_offsets.size == 0) {
        validate_range(request, owner_index, v0, v1, t0, t1);
        return;
    }
    std::vector<Box> part_boxes;
    for (uint64_t p = request.component_part_offsets[owner_index]; p < request.component_part_offsets[owner_index + 1];
         ++p) {
        const uint64_t pv0 = request.part_vertex_offsets[p], pv1 = request.part_vertex_offsets[p + 1];
        validate_range(request, owner_index, pv0, pv1, request.part_triangle_offsets[p],
                       request.part_triangle_offsets[p + 1]);
        part_boxes.push_back(vertex_box(request, pv0, pv1));
    }
    // Parts that may cross or nest are checked once more as one boundary.
    if (any_boxes_overlap(part_boxes)) validate_range(request, owner_index, v0, v1, t0, t1);
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
