/*
 * Decides whether two triangles meet and counts interval overlaps along one axis. Both triangle
 * tests derive their tolerances from the pair's longest edge and then branch. Nearly coplanar
 * pairs are projected to two dimensions and compared edge by edge, while for other pairs the edges
 * of each triangle are run as segments against the other. When corners are shared, contact at the
 * shared corner or edge is discounted and only contact elsewhere counts. No state is kept between
 * calls.
 */
#include "turbid/turbid_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qaro::backend::turbid_sampling_debug_detail {

namespace {

using F3 = TurbidSamplingFloat3;
using turbid::sampling_detail::cross;
using turbid::sampling_detail::dot;
using turbid::sampling_detail::sub;

// Each product of two floats is exact in double, so only the sums round.
double dot_d(const F3& a, const F3& b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
}

double norm2_d(const F3& a) { return dot_d(a, a); }

float coordinate(const F3& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// Length scales of a triangle pair, from its largest edge.
struct Tolerances {
    double length;  // epsilon: lengths
    double area;    // tau: two-dimensional edge functions
    double plane;   // delta: floor under which a segment is parallel to a plane
};

// Lengths scale with the longest edge, areas with its square and the plane floor with its cube. A
// longest edge of 0.1 gives a length tolerance of 2e-7 and an area tolerance of 2e-8. If both
// triangles have collapsed to points, all three are zero.
Tolerances tolerances_of(const F3 a[3], const F3 b[3]) {
    double l2 = 0.0;
    for (const F3* t : {a, b}) {
        for (int k = 0; k < 3; ++k) {
            const F3 e = sub(t[(k + 1) % 3], t[k]);
            const double dx = e.x, dy = e.y, dz = e.z;
            l2 = std::max(l2, dx * dx + dy * dy + dz * dz);
        }
    }
    const double l = std::sqrt(l2);
    // The plane value is compared with a triple product of edge vectors, which is a volume, hence
    // the third power of the length.
    return {2e-6 * l, 2e-6 * l2, l2 * 1.4210854715202004e-14 * l};
}

// Writes normal_a before any return. The callers pass it on to the projection only after a true
// result.
bool coplanar(const F3 a[3], const F3 b[3], const Tolerances& tol, F3& normal_a) {
    normal_a = cross(sub(a[1], a[0]), sub(a[2], a[0]));
    const F3 normal_b = cross(sub(b[1], b[0]), sub(b[2], b[0]));
    const F3 c = cross(normal_a, normal_b);
    const double na2 = norm2_d(normal_a);
    // Compares the squared sine of the angle between the normals with 4e-12, a sine of about 2e-6,
    // without dividing. A zero-area triangle makes both sides zero and passes as parallel. The
    // negated form sends NaN to the non-coplanar branch.
    if (!(norm2_d(c) <= norm2_d(normal_b) * na2 * 4e-12)) return false;
    // The dot product is the distance of b's first corner from a's plane times the normal's
    // length, so the bound is scaled by that length instead of dividing by a normal that may be
    // zero.
    return std::fabs(dot_d(sub(b[0], a[0]), normal_a)) <= std::sqrt(na2) * tol.length;
}

struct P2 {
    double u, v;
};

// Drops the axis of the normal's largest component.
struct Projection {
    int u_axis, v_axis;
    // Dropping the largest component keeps a triangle with area from collapsing to a line in the
    // projection. A normal of (0, 0, -3) drops z and keeps x and y; the projected winding may come
    // out reversed, which point_in_triangle accepts.
    explicit Projection(const F3& n) {
        const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
        if (ax >= ay && ax >= az) {
            u_axis = 1, v_axis = 2;
        } else if (ay >= az) {
            u_axis = 2, v_axis = 0;
        } else {
            u_axis = 0, v_axis = 1;
        }
    }
    P2 operator()(const F3& p) const { return {coordinate(p, u_axis), coordinate(p, v_axis)}; }
};

// Twice the signed area of p, q, x, positive when x lies left of p->q. For p = (0, 0), q = (2, 0),
// x = (1, 3) it is 2 * 3 - 0 * 1 = 6, the edge length times the distance from its line, so it is
// compared with an area tolerance.
double edge_function(const P2& p, const P2& q, const P2& x) {
    return (q.u - p.u) * (x.v - p.v) - (q.v - p.v) * (x.u - p.u);
}

// A small edge function only places x near the infinite line through p and q; this box confines it
// to the extent of the segment.
bool in_widened_box(const P2& x, const P2& p, const P2& q, double eps) {
    return std::min(p.u, q.u) - eps <= x.u && x.u <= std::max(p.u, q.u) + eps && std::min(p.v, q.v) - eps <= x.v &&
           x.v <= std::max(p.v, q.v) + eps;
}

// Either sign may hold for all three edges, so both windings work, and a point within tau of an
// edge's line still counts for that edge.
bool point_in_triangle(const P2& x, const P2 t[3], double tau) {
    const double e0 = edge_function(t[0], t[1], x);
    const double e1 = edge_function(t[1], t[2], x);
    const double e2 = edge_function(t[2], t[0], x);
    return (e0 >= -tau && e1 >= -tau && e2 >= -tau) || (e0 <= tau && e1 <= tau && e2 <= tau);
}

// Both values must clear the tolerance, so an endpoint lying on the other line is no crossing and
// is left to the touch flags.
bool opposite_sides(double d1, double d2, double tau) { return (d1 > tau && d2 < -tau) || (d1 < -tau && d2 > tau); }

// How an edge P->Q of one triangle meets an edge R->S of the other in the plane:
// a proper crossing, or one of the four endpoints touching the other edge.
struct EdgePairContact {
    bool crossing = false;
    bool touches[4] = {false, false, false, false};  // R on PQ, S on PQ, P on RS, Q on RS
};

EdgePairContact edge_pair_contact(const P2& p, const P2& q, const P2& r, const P2& s, const Tolerances& tol) {
    const double d1 = edge_function(p, q, r), d2 = edge_function(p, q, s);
    const double d3 = edge_function(r, s, p), d4 = edge_function(r, s, q);
    EdgePairContact c;
    c.crossing = opposite_sides(d1, d2, tol.area) && opposite_sides(d3, d4, tol.area);
    // The order of these four flags is relied on by coplanar_contact_beyond_shared, whose ends
    // array lists the matching endpoints.
    c.touches[0] = std::fabs(d1) <= tol.area && in_widened_box(r, p, q, tol.length);
    c.touches[1] = std::fabs(d2) <= tol.area && in_widened_box(s, p, q, tol.length);
    c.touches[2] = std::fabs(d3) <= tol.area && in_widened_box(p, r, s, tol.length);
    c.touches[3] = std::fabs(d4) <= tol.area && in_widened_box(q, r, s, tol.length);
    return c;
}

// Segment and hit-point geometry runs in double on the exact single-precision
// input: with single-precision cross products the hit parameter of an edge
// meeting a nearly parallel neighbour at their shared vertex carries errors of
// order 1e-6, enough to place the hit beyond the length tolerance and refuse
// ordinary closed meshes (spheres) as self-intersecting.
struct D3 {
    double x, y, z;
};

D3 to_d(const F3& p) { return {p.x, p.y, p.z}; }
D3 sub(const D3& a, const D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 cross(const D3& a, const D3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Segment from `p` along `d` against triangle `t`: the hit parameter along the
// segment (0 at p, 1 at p + d), or nothing.
std::optional<double> segment_hits_triangle(const D3& p, const D3& d, const F3 t_in[3], const Tolerances& tol) {
    const D3 t0 = to_d(t_in[0]);
    const D3 e1 = sub(to_d(t_in[1]), t0);
    const D3 e2 = sub(to_d(t_in[2]), t0);
    const D3 h = cross(d, e2);
    // This is the Moeller-Trumbore scheme: a is the triple product of e1, d and e2, which vanishes
    // when the segment runs parallel to the triangle's plane.
    const double a = dot(e1, h);
    // The limit is relative to the vectors' lengths, with tol.plane as floor. Because equality
    // also returns, a zero-length segment or edge leaves here before the division by a.
    if (std::fabs(a) <= std::max(2e-6 * std::sqrt(dot(h, h) * dot(e1, e1)), tol.plane)) return std::nullopt;
    const double f = 1.0 / a;
    const D3 s = sub(p, t0);
    // l1 and l2 are the weights of e1 and e2 at the hit point. They and the hit parameter may
    // stray by 2e-6 past their ranges, so a hit on an edge or at a segment's end is kept.
    const double l1 = f * dot(s, h);
    if (l1 < -2e-6 || l1 > 1.000002) return std::nullopt;
    const D3 q = cross(s, e1);
    const double l2 = f * dot(d, q);
    if (l2 < -2e-6 || l1 + l2 > 1.000002) return std::nullopt;
    const double t_hit = f * dot(e2, q);
    if (t_hit < -2e-6 || t_hit > 1.000002) return std::nullopt;
    return t_hit;
}

// Edge k of triangle `from` as a segment: start and direction.
std::pair<D3, D3> edge_segment(const F3 from[3], int k) {
    const D3 p = to_d(from[k]);
    return {p, sub(to_d(from[(k + 1) % 3]), p)};
}

void project_triangle(const Projection& proj, const F3 t[3], P2 out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = proj(t[k]);
}

bool coplanar_triangles_meet(const F3 a[3], const F3 b[3], const F3& normal_a, const Tolerances& tol) {
    const Projection proj(normal_a);
    P2 pa[3], pb[3];
    project_triangle(proj, a, pa);
    project_triangle(proj, b, pb);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const EdgePairContact c = edge_pair_contact(pa[i], pa[(i + 1) % 3], pb[j], pb[(j + 1) % 3], tol);
            if (c.crossing || c.touches[0] || c.touches[1] || c.touches[2] || c.touches[3]) return true;
        }
    }
    // Without edge contact the triangles are either apart or one contains the other. A contained
    // triangle has all its corners inside, so one corner of each is enough to test.
    return point_in_triangle(pa[0], pb, tol.area) || point_in_triangle(pb[0], pa, tol.area);
}

bool box_separated(const F3 a[3], const F3 b[3], double eps) {
    for (int axis = 0; axis < 3; ++axis) {
        float a_min = coordinate(a[0], axis), a_max = a_min, b_min = coordinate(b[0], axis), b_max = b_min;
        for (int k = 1; k < 3; ++k) {
            a_min = std::min(a_min, coordinate(a[k], axis));
            a_max = std::max(a_max, coordinate(a[k], axis));
            b_min = std::min(b_min, coordinate(b[k], axis));
            b_max = std::max(b_max, coordinate(b[k], axis));
        }
        // A gap wider than eps on one axis rules out contact; a smaller gap leaves the pair to the
        // finer tests.
        if (double{a_max} < double{b_min} - eps || double{b_max} < double{a_min} - eps) return true;
    }
    return false;
}

bool far_from(const D3& x, const F3& s, double eps) {
    const D3 w = sub(x, to_d(s));
    return dot(w, w) > eps * eps;
}

// A hit point of the non-coplanar case lies beyond the shared corner or edge.
bool hit_beyond_shared(const D3& x, const F3 shared[2], unsigned n, double eps) {
    // shared[0] is read whatever n is, so n must be 1 or 2.
    if (!far_from(x, shared[0], eps)) return false;
    if (n == 1) return true;
    if (!far_from(x, shared[1], eps)) return false;
    const D3 s0 = to_d(shared[0]);
    const D3 e = sub(to_d(shared[1]), s0);
    const D3 w = sub(x, s0);
    const double p = dot(w, e);
    const double len2 = dot(e, e);
    const D3 c = cross(w, e);
    // p / len2 is the position along the shared edge, and the length of c over that of e is the
    // distance from its line; both tests are multiplied out to avoid a division and a root. On an
    // edge of length 2, a hit 0.5 along has p = 1 and len2 = 4, so it lies within the edge.
    return p < -2e-6 * len2 || p > 1.000002 * len2 || dot(c, c) > len2 * eps * eps;
}

bool edges_hit_beyond_shared(const F3 a[3], const F3 b[3], const F3 shared[2], unsigned n, const Tolerances& tol) {
    for (int k = 0; k < 3; ++k) {
        // Edges of both triangles are run, since one triangle may pierce the other without being
        // pierced by its edges. A hit at the shared part does not end the search, because another
        // edge may hit elsewhere.
        for (const auto& [from, into] : {std::pair<const F3*, const F3*>{a, b}, std::pair<const F3*, const F3*>{b, a}}) {
            const auto [p, d] = edge_segment(from, k);
            const std::optional<double> t = segment_hits_triangle(p, d, into, tol);
            if (!t) continue;
            const D3 x{p.x + d.x * *t, p.y + d.y * *t, p.z + d.z * *t};
            if (hit_beyond_shared(x, shared, n, tol.length)) return true;
        }
    }
    return false;
}

bool coplanar_contact_beyond_shared(const F3 a[3], const F3 b[3], const F3 shared[2], unsigned n, const F3& normal_a,
                                    const Tolerances& tol) {
    const Projection proj(normal_a);
    P2 pa[3], pb[3], ps[2];
    project_triangle(proj, a, pa);
    project_triangle(proj, b, pb);
    for (unsigned k = 0; k < n; ++k) ps[k] = proj(shared[k]);
    // Shared corners are recognised by projected position within the length tolerance, not by
    // index.
    auto is_shared = [&](const P2& x) {
        for (unsigned k = 0; k < n; ++k)
            if (std::fabs(x.u - ps[k].u) <= tol.length && std::fabs(x.v - ps[k].v) <= tol.length) return true;
        return false;
    };
    for (int k = 0; k < 3; ++k) {
        if (!is_shared(pa[k]) && point_in_triangle(pa[k], pb, tol.area)) return true;
        if (!is_shared(pb[k]) && point_in_triangle(pb[k], pa, tol.area)) return true;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Same order as EdgePairContact::touches: both ends of b's edge, then both ends of a's
            // edge.
            const P2* ends[4] = {&pb[j], &pb[(j + 1) % 3], &pa[i], &pa[(i + 1) % 3]};
            const EdgePairContact c = edge_pair_contact(pa[i], pa[(i + 1) % 3], pb[j], pb[(j + 1) % 3], tol);
            // A proper crossing needs no shared-corner test: it requires all four endpoints to be
            // clear of the other edge's line.
            if (c.crossing) return true;
            for (int e = 0; e < 4; ++e)
                if (c.touches[e] && !is_shared(*ends[e])) return true;
        }
    }
    return false;
}

}  // namespace

// When the i-th start in sorted order is reached, i intervals have started before it and j have
// ended below its lowered value, so i - j of them overlap it. For [0, 2], [1, 3], [5, 6] and
// tolerance 0 the additions are 0, 1 and 0, giving one pair. The axis must be 0, 1 or 2.
uint64_t interval_overlap_count(const std::vector<TriangleBounds>& bounds, unsigned axis, double tolerance) {
    const size_t n = bounds.size();
    std::vector<std::pair<double, uint64_t>> starts;
    std::vector<double> ends;
    starts.reserve(n);
    ends.reserve(n);
    for (const TriangleBounds& b : bounds) {
        starts.emplace_back(b.lower[axis], b.triangle);
        ends.push_back(b.upper[axis]);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    uint64_t count = 0;
    size_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        // The threshold does not decrease as i grows, so j only moves forward and the pass after
        // sorting is linear.
        const double threshold = starts[i].first - tolerance;
        while (j < n && ends[j] < threshold) ++j;
        // With ordered intervals and a tolerance of zero or more, j cannot pass i. The guard keeps
        // the unsigned difference from wrapping on other input.
        if (i > j) {
            const uint64_t add = i - j;
            if (count > UINT64_MAX - add)
                throw std::invalid_argument("Turbid boundary broad-phase estimate counter overflow");
            count += add;
        }
    }
    return count;
}

// A common corner counts as meeting here; pairs with shared corners belong in
// triangle_intersection_exceeds_shared_simplex.
bool triangles_intersect(const TurbidSamplingFloat3 a[3], const TurbidSamplingFloat3 b[3]) {
    const Tolerances tol = tolerances_of(a, b);
    if (box_separated(a, b, tol.length)) return false;
    F3 normal_a;
    // Coplanar pairs must branch off first, because the segment test returns nothing for a segment
    // parallel to the plane.
    if (coplanar(a, b, tol, normal_a)) return coplanar_triangles_meet(a, b, normal_a, tol);
    for (int k = 0; k < 3; ++k) {
        const auto [pa, da] = edge_segment(a, k);
        if (segment_hits_triangle(pa, da, b, tol)) return true;
        const auto [pb, db] = edge_segment(b, k);
        if (segment_hits_triangle(pb, db, a, tol)) return true;
    }
    return false;
}

bool triangle_intersection_exceeds_shared_simplex(const TurbidSamplingFloat3 a_in[3], const TurbidSamplingFloat3 b_in[3],
                                                  const TurbidSamplingFloat3 shared_in[2], unsigned shared_count) {
    // Work relative to a's first corner.
    const F3 origin = a_in[0];
    F3 a[3], b[3], shared[2];
    for (int k = 0; k < 3; ++k) {
        a[k] = sub(a_in[k], origin);
        b[k] = sub(b_in[k], origin);
    }
    // The second bound keeps the copy within the two-element arrays. The clamp of n below matches
    // it, so a larger count is judged by the first two positions.
    for (unsigned k = 0; k < shared_count && k < 2; ++k) shared[k] = sub(shared_in[k], origin);
    if (shared_count == 0) return triangles_intersect(a, b);

    const unsigned n = std::min(shared_count, 2u);
    const Tolerances tol = tolerances_of(a, b);
    F3 normal_a;
    if (coplanar(a, b, tol, normal_a)) return coplanar_contact_beyond_shared(a, b, shared, n, normal_a, tol);
    return edges_hit_beyond_shared(a, b, shared, n, tol);
}

}  // namespace qaro::backend::turbid_sampling_debug_detail
