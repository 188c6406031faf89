#include "turbid/turbid_boundary.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "turbid/turbid_boundary_broad_phase.hpp"
#include "turbid/turbid_boundary_edges.hpp"
#include "turbid/turbid_boundary_shells.hpp"
#include "turbid/turbid_boundary_tree.hpp"
#include "turbid/turbid_boundary_view.hpp"
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

using TreeReady = std::function<void(const std::vector<uint32_t>&)>;

using F3 = TurbidSamplingFloat3;
using turbid::sampling_detail::cross;
using turbid::sampling_detail::sub;
constexpr uint64_t kNativeLimit = uint64_t{1} << 31;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTriangleChunk = 4096;
constexpr uint64_t kVertexChunk = 4096;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// The first test of one triangle that fails (indices, finiteness, area), or null.
const char* triangle_fault(const BoundaryView& b, uint64_t t) {
    const uint64_t v = b.vertex_count;
    const uint64_t i0 = b.triangles[3 * t] - b.index_base, i1 = b.triangles[3 * t + 1] - b.index_base,
                   i2 = b.triangles[3 * t + 2] - b.index_base;
    if (!(i0 < v && i1 < v && i0 != i1 && i1 != i2 && i0 != i2 && i2 < v))
        return "Turbid closed triangle boundary has invalid indices";
    for (int k = 0; k < 3; ++k) {
        const F3 p = b.corner(t, k);
        if (!(finite(p.x) && finite(p.y) && finite(p.z)))
            return "Turbid closed triangle boundary contains non-finite vertices";
    }
    const F3 n = cross(sub(b.corner(t, 1), b.corner(t, 0)), sub(b.corner(t, 2), b.corner(t, 0)));
    const double nx = n.x, ny = n.y, nz = n.z;
    if (nx * nx + ny * ny + nz * nz <= 1e-20) return "Turbid closed triangle boundary contains a degenerate triangle";
    return nullptr;
}

// The corners of every triangle (three per triangle) and the lowest triangle
// that fails its own tests, or the triangle count; corners are read only
// before that one.
struct BoundaryCorners {
    turbid::ScratchVector<F3> corners;
    uint64_t faulty;
};

BoundaryCorners read_corners(const BoundaryView& b) {
    BoundaryCorners out{turbid::ScratchVector<F3>(3 * b.triangle_count), b.triangle_count};
    std::atomic<uint64_t> faulty{b.triangle_count};
    turbid::for_each_boundary_chunk(b.triangle_count, b.triangle_count, kTriangleChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end && t < faulty.load(std::memory_order_relaxed); ++t) {
            if (triangle_fault(b, t)) {
                uint64_t seen = faulty.load(std::memory_order_relaxed);
                while (t < seen && !faulty.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
                }
                return;
            }
            for (int k = 0; k < 3; ++k) out.corners[3 * t + k] = b.corner(t, k);
        }
    });
    out.faulty = faulty.load();
    return out;
}

// The triangles are read one after another, each tested on its own and then
// its three sides counted onto their edges: the first failure is a third use
// of an edge by a triangle before the first faulty one, else that triangle's.
[[noreturn]] void refuse_faulty_triangle(const BoundaryView& b, uint64_t faulty) {
    const BoundaryEdges edges(b, faulty);
    if (edges.has_third_use()) fail("Turbid closed triangle boundary has a non-manifold edge");
    fail(triangle_fault(b, faulty));
}

// The triangles around every used vertex must form one fan. With every edge
// used twice in opposite directions they form cycles: the side leaving the
// vertex in one triangle is used backwards by the next, whose following side
// leaves the vertex again. The fan is one when the cycle through any of the
// vertex's triangles holds all of them.
void check_vertex_fans(const BoundaryView& b, const BoundaryEdges& edges) {
    turbid::ScratchVector<uint64_t> leaving(b.vertex_count, kNone), used(b.vertex_count, 0);
    for (uint64_t t = 0; t < b.triangle_count; ++t)
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = b.index(t, k);
            ++used[v];
            leaving[v] = 3 * t + k;
        }
    std::atomic<bool> split{false};
    turbid::for_each_boundary_chunk(b.triangle_count, b.vertex_count, kVertexChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            if (used[v] == 0) continue;
            uint64_t side = leaving[v], reached = 0;
            do {
                ++reached;
                const uint64_t back = edges.twin(side);
                side = back - back % 3 + (back % 3 + 1) % 3;
            } while (side != leaving[v] && reached <= used[v]);
            if (reached < used[v]) split.store(true, std::memory_order_relaxed);
        }
    });
    if (split.load()) fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
}

std::vector<uint32_t> tree_order_of(const turbid::ScratchVector<F3>& corners) {
    const uint64_t n = corners.size() / 3;
    turbid::ScratchVector<float> centroids(3 * n);
    turbid::for_each_boundary_chunk(n, n, kTriangleChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const F3* c = &corners[3 * t];
            centroids[3 * t] = (c[0].x + c[1].x + c[2].x) / 3.0f;
            centroids[3 * t + 1] = (c[0].y + c[1].y + c[2].y) / 3.0f;
            centroids[3 * t + 2] = (c[0].z + c[1].z + c[2].z) / 3.0f;
        }
    });
    return turbid::boundary_tree_order(centroids.data(), static_cast<uint32_t>(n));
}

// The edges and the vertex fans, then the shells' winding beside them. A
// failure of the shells is handed back: it comes after the self-intersection
// test.
std::exception_ptr check_topology(const BoundaryView& b, const turbid::ScratchVector<F3>& corners,
                                  const TurbidPlacedComponent* components, uint64_t component_count) {
    BoundaryEdges edges(b, b.triangle_count);
    if (edges.has_third_use()) fail("Turbid closed triangle boundary has a non-manifold edge");
    edges.order_as_table();
    if (const char* message = edges.first_open_or_inconsistent_edge()) fail(message);
    std::exception_ptr fans, nesting;
#pragma omp taskgroup
    {
#pragma omp task default(shared) if (turbid::boundary_work_in_team(b.triangle_count))
        {
            try {
                check_vertex_fans(b, edges);
            } catch (...) {
                fans = std::current_exception();
            }
        }
        try {
            check_shell_orientation(corners, edges, components, component_count);
        } catch (...) {
            nesting = std::current_exception();
        }
    }
    if (fans) std::rethrow_exception(fans);
    return nesting;
}

// The topology and the self-intersection test (with the triangle tree) read
// the same triangles and run side by side; their failures are reported in the
// order of the checks.
std::vector<uint32_t> validate_steps(const BoundaryView& b, const TurbidPlacedComponent* components,
                                     uint64_t component_count, TurbidBoundaryValidationStats* stats,
                                     const TreeReady& tree_ready) {
    const BoundaryCorners read = read_corners(b);
    if (read.faulty < b.triangle_count) refuse_faulty_triangle(b, read.faulty);
    const turbid::ScratchVector<F3>& corners = read.corners;
    std::vector<uint32_t> order;
    TurbidBoundaryValidationStats counts;  // reported unless the topology fails first
    std::exception_ptr topology, crossing, nesting;
    const bool side_by_side = turbid::boundary_work_in_team(b.triangle_count);
    // The calling thread takes the longer self-intersection test, so that it
    // also serves that test's chunks.
#pragma omp task default(shared) if (side_by_side)
    {
        try {
            nesting = check_topology(b, corners, components, component_count);
        } catch (...) {
            topology = std::current_exception();
        }
    }
    try {
        order = tree_order_of(corners);
        if (tree_ready) tree_ready(order);
        check_self_intersection(b, corners, order, stats ? &counts : nullptr);
    } catch (...) {
        crossing = std::current_exception();
    }
#pragma omp taskwait
    if (topology) std::rethrow_exception(topology);
    if (stats) *stats = counts;
    if (crossing) std::rethrow_exception(crossing);
    if (nesting) std::rethrow_exception(nesting);
    return order;
}

// Validates one boundary and returns the leaf order of its triangle tree.
std::vector<uint32_t> validate_boundary(const BoundaryView& b, const TurbidPlacedComponent* components,
                                        uint64_t component_count, TurbidBoundaryValidationStats* stats,
                                        const TreeReady& tree_ready = {}) {
    if (b.vertex_count <= 3 || b.triangle_count <= 3 || b.vertices == nullptr || b.triangles == nullptr)
        fail("Turbid closed triangle boundary is missing geometry");
    if (b.vertex_count >= kNativeLimit) fail("Turbid boundary vertex exceeds native device indexing");
    if (b.triangle_count >= kNativeLimit) fail("Turbid boundary triangle exceeds native device indexing");
    const auto steps = [&] { return validate_steps(b, components, component_count, stats, tree_ready); };
    return b.triangle_count >= turbid::kTeamBoundaryTriangles ? turbid::in_one_team(steps) : steps();
}

// Every index of the triangle range must lie in the vertex range.
void check_range_indices(const TurbidSamplingDebugRequest& request, uint64_t v0, uint64_t v1, uint64_t t0,
                         uint64_t t1) {
    for (uint64_t i = 3 * t0; i < 3 * t1; ++i) {
        const uint64_t index = request.triangles.data[i];
        if (index < v0 || index >= v1) fail("Turbid part triangle references another geometry range");
    }
}

// The boundary of a vertex range and a triangle range of the request, for one
// owner's component.
std::vector<uint32_t> validate_range(const TurbidSamplingDebugRequest& request, uint64_t owner_index, uint64_t v0,
                                     uint64_t v1, uint64_t t0, uint64_t t1, const TreeReady& tree_ready = {}) {
    check_range_indices(request, v0, v1, t0, t1);
    const BoundaryView b{request.vertices.data + 3 * v0, request.triangles.data + 3 * t0, v1 - v0, t1 - t0, v0};
    return validate_boundary(b, request.descriptor.components.data + owner_index, 1, nullptr, tree_ready);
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
    const BoundaryView b{request.vertices.data, request.triangles.data, request.vertices.size, request.triangles.size, 0};
    validate_boundary(b, request.descriptor.components.data, request.descriptor.components.size, stats);
}

std::vector<uint32_t> validate_owner_boundary_and_tree(const TurbidSamplingDebugRequest& request,
                                                       uint64_t owner_index, bool per_owner_offsets_supplied,
                                                       const TreeReady& tree_ready) {
    if (!per_owner_offsets_supplied) {
        if (owner_index != 0) return {};
        const BoundaryView b{request.vertices.data, request.triangles.data, request.vertices.size,
                             request.triangles.size, 0};
        return validate_boundary(b, request.descriptor.components.data, request.descriptor.components.size, nullptr,
                                 tree_ready);
    }
    const uint64_t v0 = request.component_vertex_offsets[owner_index];
    const uint64_t v1 = request.component_vertex_offsets[owner_index + 1];
    const uint64_t t0 = request.component_triangle_offsets[owner_index];
    const uint64_t t1 = request.component_triangle_offsets[owner_index + 1];
    if (request.component_part_offsets.size == 0)
        return validate_range(request, owner_index, v0, v1, t0, t1, tree_ready);
    std::vector<Box> part_boxes;
    for (uint64_t p = request.component_part_offsets[owner_index]; p < request.component_part_offsets[owner_index + 1];
         ++p) {
        const uint64_t pv0 = request.part_vertex_offsets[p], pv1 = request.part_vertex_offsets[p + 1];
        validate_range(request, owner_index, pv0, pv1, request.part_triangle_offsets[p],
                       request.part_triangle_offsets[p + 1]);
        part_boxes.push_back(vertex_box(request, pv0, pv1));
    }
    // Parts that may cross or nest are checked once more as one boundary.
    if (any_boxes_overlap(part_boxes)) return validate_range(request, owner_index, v0, v1, t0, t1);
    return {};
}

void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, uint64_t owner_index,
                                             bool per_owner_offsets_supplied) {
    validate_owner_boundary_and_tree(request, owner_index, per_owner_offsets_supplied);
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
