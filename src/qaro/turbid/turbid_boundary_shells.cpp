/*
 * Splits a closed boundary into edge-connected shells, measures each one, counts how many others
 * surround it, and throws std::invalid_argument when a shell's signed volume has the wrong sign
 * for that count. Control runs from the neighbour walk through the per-shell summaries and the
 * pairwise containment test to a check per component and shell. A shell's position in the Shells
 * list is also its index into the summaries and the depths, so the three must stay in the same
 * order. Geometry is measured once in object space; components add only a determinant and an
 * orientation sign.
 */
#include "turbid/turbid_boundary_shells.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "turbid/turbid_parallel_chunks.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

using F3 = TurbidSamplingFloat3;
using turbid::sampling_detail::cross;
using turbid::sampling_detail::dot;
using turbid::sampling_detail::sub;
constexpr uint64_t kNeighbourChunk = 1024;

// The triangles of each shell, as offsets into one list; each shell's list
// starts with its lowest triangle.
struct Shells {
    // The leading 0 lets shell s span offsets[s] to offsets[s + 1] with no special case: shells of
    // 4 and 8 triangles give {0, 4, 12} and a count of 2.
    std::vector<uint64_t> offsets{0};
    turbid::ScratchVector<uint64_t> triangles;

    uint64_t count() const { return offsets.size() - 1; }
    const uint64_t* begin(uint64_t s) const { return triangles.data() + offsets[s]; }
    const uint64_t* end(uint64_t s) const { return triangles.data() + offsets[s + 1]; }
};

// Connected shells across shared edges, each walked depth first from its
// lowest triangle with the neighbours pushed in table order.
Shells connected_shells(uint64_t triangle_count, const BoundaryEdges& edges) {
    // The neighbours of every triangle first, side by side: the walk then only
    // reads them.
    turbid::ScratchVector<uint64_t> neighbours(3 * triangle_count);
    // Each triangle writes only its own three slots, so the chunks share no output and the table
    // is the same however they are scheduled.
    turbid::for_each_boundary_chunk(triangle_count, triangle_count, kNeighbourChunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const std::array<uint64_t, 3> across = edges.adjacent_in_table_order(t);
            for (int k = 0; k < 3; ++k) neighbours[3 * t + k] = across[k];
        }
    });
    Shells shells;
    shells.triangles.reserve(triangle_count);
    std::vector<uint8_t> reached(triangle_count, 0);
    std::vector<uint64_t> stack;
    // Starts rise, so an unreached start is the lowest triangle of its shell; a lower one would
    // already have walked to it.
    for (uint64_t start = 0; start < triangle_count; ++start) {
        if (reached[start]) continue;
        stack.assign(1, start);
        while (!stack.empty()) {
            const uint64_t t = stack.back();
            stack.pop_back();
            // A triangle can be pushed by several neighbours before it is popped, so without this
            // second test it would be listed more than once.
            if (reached[t]) continue;
            reached[t] = 1;
            shells.triangles.push_back(t);
            for (int k = 0; k < 3; ++k) stack.push_back(neighbours[3 * t + k]);
        }
        shells.offsets.push_back(shells.triangles.size());
    }
    return shells;
}

struct BoundaryShell {
    bool has_anchor = false;
    F3 anchor;
    // Inverted infinite bounds let the first corner replace both ends.
    double lower[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::infinity()};
    double upper[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()};
    double volume6 = 0.0;
    double volume6_compensation = 0.0;
    uint64_t triangle_count = 0;
};

// Adds up the triple products of the triangles' corners, which for a closed shell is six times its
// volume whatever the anchor. Measuring from a corner of the shell keeps the products small when
// it lies far from the origin. For a unit corner tetrahedron anchored at its right-angle corner,
// three faces give 0 and the fourth gives 1 or -1, six times 1/6.
BoundaryShell summarize_shell(const turbid::ScratchVector<F3>& corners, const uint64_t* first, const uint64_t* last) {
    BoundaryShell s;
    double anchor[3] = {0, 0, 0};
    for (const uint64_t* t = first; t != last; ++t) {
        const F3* corner = &corners[3 * *t];
        if (!s.has_anchor) {
            s.anchor = corner[0];
            s.has_anchor = true;
            anchor[0] = s.anchor.x, anchor[1] = s.anchor.y, anchor[2] = s.anchor.z;
        }
        double c[3][3];  // corners relative to the anchor
        for (int k = 0; k < 3; ++k) {
            const double xyz[3] = {corner[k].x, corner[k].y, corner[k].z};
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
        // Holds the rounding error of this addition for the next triangle to subtract;
        // floating-point reassociation by the compiler would cancel it to zero.
        s.volume6_compensation = (sum - s.volume6) - y;
        s.volume6 = sum;
        ++s.triangle_count;
    }
    return s;
}

// Solid angle of a shell's triangles seen from q, in single precision.
float shell_solid_angle(const turbid::ScratchVector<F3>& corners, const uint64_t* first, const uint64_t* last, const F3& q) {
    float sum = 0.0f;
    for (const uint64_t* t = first; t != last; ++t) {
        const F3* corner = &corners[3 * *t];
        const F3 a = sub(corner[0], q), bb = sub(corner[1], q), c = sub(corner[2], q);
        const float la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(bb, bb)), lc = std::sqrt(dot(c, c));
        const float n = dot(a, cross(bb, c));
        const float d = la * lb * lc + dot(a, bb) * lc + dot(a, c) * lb + dot(bb, c) * la;
        // atan2 keeps the right branch when d is negative, where a triangle covers more than half
        // of the sphere's half; a plain quotient would lose that.
        sum += 2.0f * std::atan2(n, d);
    }
    return sum;
}

// How many other shells contain each shell's anchor; the shells' depths are
// found side by side.
std::vector<uint64_t> shell_depths(const turbid::ScratchVector<F3>& corners, const Shells& shells,
                                   const std::vector<BoundaryShell>& summaries) {
    const uint64_t count = shells.count();
    std::vector<uint64_t> depth(count, 0);
    // A lone shell has nothing around it, so its depth stays 0.
    if (count < 2) return depth;
    // The triangle count is passed as the amount of work, while the chunks are single shells; each
    // chunk increments only its own shells' depths.
    turbid::for_each_boundary_chunk(corners.size() / 3, count, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t s = begin; s < end; ++s)
            for (uint64_t o = 0; o < count; ++o)
                if (o != s && std::fabs(shell_solid_angle(corners, shells.begin(o), shells.end(o), summaries[s].anchor)) >
                                  6.0f)
                    ++depth[s];
    });
    return depth;
}

// Reads the 3x3 linear part from rows of four and skips entries 3, 7 and 11, since translation
// leaves volume unchanged. A mirroring transform gives a negative result, which flips the sign of
// the enclosed volume.
double linear_determinant(const float* m) {
    const double m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[4], m11 = m[5], m12 = m[6], m20 = m[8], m21 = m[9],
                 m22 = m[10];
    return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
}

// Outer shells (even depth) must enclose positive volume under the component's
// transform and orientation, cavities (odd depth) negative volume, each beyond a
// rounding tolerance that grows with the shell's size and triangle count.
void check_shell(const BoundaryShell& shell, uint64_t depth, double det, double orientation) {
    const char* message = "Turbid connected shell orientation does not match outer/cavity nesting semantics";
    // A mirrored component needs the opposite orientation: volume6 of 6 with det -1 and
    // orientation -1 gives 6 again, valid for an outer shell.
    const double v = shell.volume6 * det * orientation;
    double extent = 0.0;
    for (int axis = 0; axis < 3; ++axis) extent = std::max(extent, shell.upper[axis] - shell.lower[axis]);
    // Relative rounding bound in units of double epsilon: 12 triangles give 400 epsilons, about
    // 8.9e-14. At 1 or more the quotient below would no longer be a bound, so the shell is
    // rejected.
    const double e = static_cast<double>(32 * shell.triangle_count + 16) * 2.220446049250313e-16;
    if (e >= 1.0) throw std::invalid_argument(message);
    const double tol = (extent > 0.0 && std::isfinite(extent)) ? e / (1.0 - e) * extent * extent * extent * std::fabs(det)
                                                               : 0.0;
    // Catches NaN corners too: std::min and std::max can pass over them in the box, but the volume
    // sum carries them.
    if (!std::isfinite(v) || !std::isfinite(tol)) throw std::invalid_argument(message);
    // Both comparisons are strict, so a flat shell with zero volume fails at either parity.
    if (depth % 2 == 0 ? !(v > tol) : !(v < -tol)) throw std::invalid_argument(message);
}

}  // namespace

void check_shell_orientation(const turbid::ScratchVector<F3>& corners, const BoundaryEdges& edges,
                             const TurbidPlacedComponent* components, uint64_t component_count) {
    const Shells shells = connected_shells(corners.size() / 3, edges);
    std::vector<BoundaryShell> summaries;
    summaries.reserve(shells.count());
    for (uint64_t s = 0; s < shells.count(); ++s) summaries.push_back(summarize_shell(corners, shells.begin(s), shells.end(s)));
    // One anchor stands for its whole shell, which relies on shells not crossing one another.
    // Nesting is the same under any invertible transform, so the depths serve every component.
    const std::vector<uint64_t> depth = shell_depths(corners, shells, summaries);
    for (uint64_t k = 0; k < component_count; ++k) {
        const double det = linear_determinant(components[k].object_to_world);
        for (uint64_t s = 0; s < shells.count(); ++s)
            check_shell(summaries[s], depth[s], det, static_cast<double>(components[k].closed_orientation));
    }
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
