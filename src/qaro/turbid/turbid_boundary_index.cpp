#include "turbid/turbid_boundary_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "turbid/turbid_boundary_tree.hpp"

namespace qaro::turbid {

namespace {

constexpr uint64_t kMaxIndexedTriangles = 1ull << 29;  // leaf links hold 29 bits
constexpr int kMaxDepth = 32;  // median splits of fewer than 2^29 triangles stay below
constexpr double kF32Rounding = 0x1p-24;
constexpr double kPi = 3.14159265358979323846;
// The f32 solid-angle routine rounds its numerator and denominator by at most
// 26 and 38 ulps of la lb lc (products, sums, three square roots); with a
// factor of two to spare, the rounded vector (num, den) moves by at most this
// many ulps of la lb lc.
constexpr double kF32SolidAngleUlps = 92.0;
// Bound on |f32 term - exact angle| of a triangle at least half its longest
// edge from the point: every edge subtends at most pi/2 there, so
// |(num, den)| >= sqrt(2) la lb lc; atan2f adds at most 2 ulps of its result.
constexpr double kFarTermError = 256.0 * kF32Rounding;
constexpr double kFarTermRelativeError = 8.0 * kF32Rounding;

float round_up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

double squared_distance(float3 a, float3 b) {
    const double x = static_cast<double>(b.x) - a.x, y = static_cast<double>(b.y) - a.y,
                 z = static_cast<double>(b.z) - a.z;
    return x * x + y * y + z * z;
}

double triangle_area(float3 a, float3 b, float3 c) {
    const double e1[3] = {static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y,
                          static_cast<double>(b.z) - a.z};
    const double e2[3] = {static_cast<double>(c.x) - a.x, static_cast<double>(c.y) - a.y,
                          static_cast<double>(c.z) - a.z};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// True when the face test of turbid_point_on_triangle could hold for a point
// well away from the triangle: a sliver (an angle under about 11.5 degrees or
// above 168.5) whose barycentric solve in f32 is ill-conditioned. A triangle
// the face test calls degenerate never holds; any other holds its own corner.
bool face_test_reaches_far(float3 a, float3 b, float3 c) {
    if (!turbid_point_on_triangle(a, b, c, a)) return false;
    const double ab = squared_distance(a, b), bc = squared_distance(b, c), ca = squared_distance(c, a);
    const double twice_area = 2.0 * triangle_area(a, b, c);
    const double largest = std::max({ab * ca, ab * bc, bc * ca});
    // sin^2 of the smallest-sine angle = (2 area)^2 / (product of its two edges squared)
    return !(twice_area * twice_area >= 0.04 * largest);
}

// Squared distance from p to a box in f32, within 8 f32 ulps of the exact one
// (underflow only makes it smaller, overflow means far indeed).
float squared_box_distance(const float lo[3], const float hi[3], float3 p) {
    const float dx = std::max(std::max(lo[0] - p.x, p.x - hi[0]), 0.0f);
    const float dy = std::max(std::max(lo[1] - p.y, p.y - hi[1]), 0.0f);
    const float dz = std::max(std::max(lo[2] - p.z, p.z - hi[2]), 0.0f);
    return dx * dx + dy * dy + dz * dz;
}

// The corners relative to p exactly as the f32 routines form them (a - p in
// f32), widened to double.
struct Relative {
    double a[3], b[3], c[3];
    Relative(float3 ta, float3 tb, float3 tc, float3 p)
        : a{ta.x - p.x, ta.y - p.y, ta.z - p.z}, b{tb.x - p.x, tb.y - p.y, tb.z - p.z}, c{tc.x - p.x, tc.y - p.y, tc.z - p.z} {}
};

double dot3(const double u[3], const double v[3]) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

struct ExactAngle {
    double value = 0.0;
    double error = 0.0;
};

// The van Oosterom-Strackee vector (num, den) of the rounded triangle in
// double, and la lb lc. Its rounding stays below 50 double ulps of la lb lc.
struct SolidAngleVector {
    double num, den, lengths, norm;
    SolidAngleVector(float3 ta, float3 tb, float3 tc, float3 p) {
        const Relative r(ta, tb, tc, p);
        const double *A = r.a, *B = r.b, *C = r.c;
        const double la = std::sqrt(dot3(A, A)), lb = std::sqrt(dot3(B, B)), lc = std::sqrt(dot3(C, C));
        num = ((B[1] * C[2] - B[2] * C[1]) * A[0] + (B[2] * C[0] - C[2] * B[0]) * A[1]) +
              (B[0] * C[1] - B[1] * C[0]) * A[2];
        den = dot3(A, C) * lb + (dot3(B, C) * la + (dot3(A, B) * lc + (la * lb) * lc));
        lengths = la * lb * lc;
        norm = std::sqrt(num * num + den * den);
    }
    // True when moving (num, den) by up to `shift` can neither reach the origin
    // nor cross the branch cut of atan2 (den < 0, num = 0).
    bool keeps_branch(double shift) const {
        return norm > 4.0 * shift && (den >= 0.0 || std::fabs(num) > 2.0 * shift);
    }
};

// Bound on |f32 term - exact angle| from the double vector alone (no atan2),
// or a negative value where the f32 term may sit on the other branch.
double f32_term_error(const SolidAngleVector& v) {
    const double shift = kF32SolidAngleUlps * kF32Rounding * v.lengths;
    if (!v.keeps_branch(shift)) return -1.0;
    // half angle off by at most (pi/2) shift / norm, atan2f by 2 ulps of at most pi
    return kPi * shift / (v.norm - shift) + 8.0 * kPi * kF32Rounding;
}

// Bound on |exact angle| without atan2: atan(x) <= x.
double angle_magnitude_bound(const SolidAngleVector& v) {
    return v.den > 0.0 ? std::min(2.0 * kPi, 2.0 * std::fabs(v.num) / v.den) : 2.0 * kPi;
}

// Solid angle of the rounded triangle in double with a bound on its error;
// false when p is within rounding of the triangle's edges or of its face,
// where even double cannot tell the branch.
bool exact_solid_angle(const SolidAngleVector& v, ExactAngle& out) {
    const double shift = 0x1p-43 * v.lengths;  // 2^-43 leaves a wide margin over 50 double ulps
    if (!v.keeps_branch(shift)) return false;
    out.value = 2.0 * std::atan2(v.num, v.den);
    out.error = kPi * 1.5 * shift / (v.norm - 1.5 * shift) + 1e-15;
    return true;
}

int sign(double v) { return (v > 0.0) - (v < 0.0); }

// A ray along +axis (sign 1) or -axis (sign -1).
struct RayAxis {
    int axis;
    int sign;
};

// Sign of the yz edge function of a -> b seen from the ray's origin nudged by
// (0, e, e^2) for a vanishing e, so that no edge passes through it. Products of
// two f32 values are exact in double and a rounded difference keeps its sign,
// so the sign is exact; a -> b and b -> a always get opposite signs, which
// makes the count watertight.
int edge_sign(const double a[3], const double b[3]) {
    const int s = sign(a[1] * b[2] - a[2] * b[1]);
    if (s != 0) return s;
    const int z = sign(a[2] - b[2]);
    if (z != 0) return z;
    return sign(b[1] - a[1]);
}

constexpr int kCrossingUnclear = 2;

// +1 when the ray from p along `ray` leaves through the triangle (its normal
// points along the ray), -1 when it enters, 0 when it misses; kCrossingUnclear
// when p is so close to the triangle's plane that the side cannot be told.
int ray_crossing(float3 ta, float3 tb, float3 tc, float3 p, RayAxis ray) {
    const Relative r(ta, tb, tc, p);
    // Turned so that the ray runs along +x: a cyclic permutation keeps the
    // winding, a mirror (ray along -axis) reverses it. Both are exact.
    const int u = (ray.axis + 1) % 3, v = (ray.axis + 2) % 3;
    const double A[3] = {ray.sign * r.a[ray.axis], r.a[u], r.a[v]};
    const double B[3] = {ray.sign * r.b[ray.axis], r.b[u], r.b[v]};
    const double C[3] = {ray.sign * r.c[ray.axis], r.c[u], r.c[v]};
    const int s = edge_sign(A, B);
    if (s == 0 || edge_sign(B, C) != s || edge_sign(C, A) != s) return 0;
    // The crossing lies at x = num / n.x with n.x of sign s.
    const double num =
        A[0] * (B[1] * C[2] - B[2] * C[1]) + A[1] * (B[2] * C[0] - B[0] * C[2]) + A[2] * (B[0] * C[1] - B[1] * C[0]);
    const double magnitude = std::fabs(A[0]) * (std::fabs(B[1] * C[2]) + std::fabs(B[2] * C[1])) +
                             std::fabs(A[1]) * (std::fabs(B[2] * C[0]) + std::fabs(B[0] * C[2])) +
                             std::fabs(A[2]) * (std::fabs(B[0] * C[1]) + std::fabs(B[1] * C[0]));
    if (!(std::fabs(num) > 0x1p-50 * magnitude)) return kCrossingUnclear;
    return (num > 0.0) == (s > 0) ? s * ray.sign : 0;
}


// Half the longest edge of a triangle plus 1e-5: a point at least this far
// (and a coordinate slack) from it is far in the sense of kFarTermError.
double triangle_reach(float3 a, float3 b, float3 c) {
    return 0.5 * std::sqrt(std::max({squared_distance(a, b), squared_distance(b, c), squared_distance(c, a)})) + 1e-5;
}

// The largest magnitude of the corners' coordinates (NaN ones apart), over
// chunks of the team for a boundary of `triangles` that it takes.
float largest_magnitude(const TurbidSamplingFloat4* corners, uint64_t count, uint64_t triangles) {
    constexpr uint64_t kChunk = 6144;
    std::vector<float> chunk_largest((count + kChunk - 1) / kChunk, 0.0f);
    for_each_boundary_chunk(triangles, count, kChunk, [&](uint64_t begin, uint64_t end) {
        float largest = 0.0f;
        for (uint64_t i = begin; i < end; ++i)
            largest = std::max({largest, std::fabs(corners[i].x), std::fabs(corners[i].y), std::fabs(corners[i].z)});
        chunk_largest[begin / kChunk] = std::max(chunk_largest[begin / kChunk], largest);
    });
    float largest = 0.0f;
    for (float c : chunk_largest) largest = std::max(largest, c);
    return largest;
}

}  // namespace

ClosedBoundaryIndex::ClosedBoundaryIndex(const TurbidSamplingFloat4* corners, uint64_t triangle_count,
                                         int32_t closed_orientation, const uint32_t* tree_order)
    : corners_(corners), triangle_count_(triangle_count), orientation_(closed_orientation) {
    if (triangle_count == 0 || triangle_count >= kMaxIndexedTriangles) return;  // the linear test decides
    const uint32_t n = static_cast<uint32_t>(triangle_count);
    coordinate_scale_ = largest_magnitude(corners, 3 * triangle_count, triangle_count);
    std::vector<uint32_t> own_order;
    if (tree_order == nullptr) {
        ScratchVector<float> centroids(3 * size_t{n});
        for (uint32_t t = 0; t < n; ++t) {
            const TurbidSamplingFloat4* c = corners + 3 * size_t{t};
            centroids[3 * size_t{t}] = (c[0].x + c[1].x + c[2].x) / 3.0f;
            centroids[3 * size_t{t} + 1] = (c[0].y + c[1].y + c[2].y) / 3.0f;
            centroids[3 * size_t{t} + 2] = (c[0].z + c[1].z + c[2].z) / 3.0f;
        }
        own_order = boundary_tree_order(centroids.data(), n);
        tree_order = own_order.data();
    }
    // A far node is taken whole when its solid-angle bound is at most this:
    // a quarter of the summed bound that keeps the sum's rounding bound below
    // 2 (most far nodes bound far less), but at least 4 pi.
    const double k = (static_cast<double>(n) + 4.0) * kF32Rounding;
    far_solid_angle_ = std::max(4.0 * kPi, k < 0.5 ? 2.0 * (1.0 - k) / k / 4.0 : 0.0);
    triangles_.resize(n);
    std::vector<uint8_t> sliver(n, 0);
    for_each_boundary_chunk(n, n, 1024, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const TurbidSamplingFloat4* c = corners + 3 * size_t{tree_order[i]};
            triangles_[i] = {{c[0].x, c[0].y, c[0].z}, {c[1].x, c[1].y, c[1].z}, {c[2].x, c[2].y, c[2].z}};
            sliver[i] = face_test_reaches_far(triangles_[i].a, triangles_[i].b, triangles_[i].c);
        }
    });
    for (uint32_t i = 0; i < n; ++i)
        if (sliver[i]) slivers_.push_back(i);
    const ScratchVector<BoundaryTreeNode> layout = boundary_tree_layout(n);
    nodes_.resize(layout.size());
    node_areas_.resize(layout.size());
    fit_boundary_tree(
        layout, [&](uint32_t node) { finish_leaf(node, layout[node].begin, layout[node].end); },
        [&](uint32_t node) { finish_inner(node, layout[node].right); });
}

// Box, reach and area of a node from its children.
void ClosedBoundaryIndex::finish_inner(uint32_t index, uint32_t right) {
    Node& node = nodes_[index];
    node.link = right;
    const Node& l = nodes_[index + 1];
    const Node& r = nodes_[right];
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::min(l.lo[k], r.lo[k]);
        node.hi[k] = std::max(l.hi[k], r.hi[k]);
    }
    node.reach = std::max(l.reach, r.reach);
    node_areas_[index] = round_up(static_cast<double>(node_areas_[index + 1]) + node_areas_[right]);
}

// Box, reach and area of a leaf from its triangles.
void ClosedBoundaryIndex::finish_leaf(uint32_t index, uint32_t begin, uint32_t end) {
    Node& node = nodes_[index];
    node.link = ((end - begin) << 29) | begin;
    const float inf = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = inf;
        node.hi[k] = -inf;
    }
    double area = 0.0, reach = 0.0;
    for (uint32_t i = begin; i < end; ++i) {
        const Triangle& t = triangles_[i];
        for (const float3& v : {t.a, t.b, t.c}) {
            const float q[3] = {v.x, v.y, v.z};
            for (int k = 0; k < 3; ++k) {
                node.lo[k] = std::min(node.lo[k], q[k]);
                node.hi[k] = std::max(node.hi[k], q[k]);
            }
        }
        area += triangle_area(t.a, t.b, t.c);
        reach = std::max(reach, triangle_reach(t.a, t.b, t.c));
    }
    node_areas_[index] = round_up(area);
    node.reach = round_up(reach);
}

// Rounding of coordinates far from the origin widens every reach by this.
double ClosedBoundaryIndex::slack(double largest_coordinate) const {
    return 128.0 * kF32Rounding * (largest_coordinate + coordinate_scale_);
}

// The winding number from the crossings of the whole ray towards the nearest
// face of the boundary's box (the shortest ray meets the fewest nodes).
bool ClosedBoundaryIndex::count_ray_crossings(float3 p, int64_t& winding) const {
    const Node& root = nodes_[0];
    const float q[3] = {p.x, p.y, p.z};
    int axis = 0, direction = 1;
    double shortest = HUGE_VAL;
    for (int k = 0; k < 3; ++k) {
        const double up = static_cast<double>(root.hi[k]) - q[k], down = static_cast<double>(q[k]) - root.lo[k];
        if (up < shortest) {
            shortest = up;
            axis = k;
            direction = 1;
        }
        if (down < shortest) {
            shortest = down;
            axis = k;
            direction = -1;
        }
    }
    return count_crossings(p, axis, direction, winding);
}

// Depth-first walk from the root: nodes for which `enter(index, node)` holds
// are descended into, and each triangle of an entered leaf goes to
// `visit(triangle)`; the walk stops at the first visit that returns false.
template <typename Enter, typename Visit>
bool ClosedBoundaryIndex::walk(const Enter& enter, const Visit& visit) const {
    uint32_t stack[kMaxDepth + 4];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const uint32_t index = stack[--top];
        const Node& node = nodes_[index];
        if (!enter(index, node)) continue;
        if (!is_leaf(node)) {
            stack[top++] = node.link;
            stack[top++] = index + 1;
            continue;
        }
        for (uint32_t i = leaf_first(node); i < leaf_first(node) + leaf_size(node); ++i)
            if (!visit(triangles_[i])) return false;
    }
    return true;
}

ClosedBoundaryIndex::Decision ClosedBoundaryIndex::sum_near(float3 p, NearSum& sum) const {
    const double point_slack = slack(std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}));
    Decision decision = Decision::outside;  // no face holds p: the sum decides
    const auto near = [&](uint32_t index, const Node& node) {
        // The f32 distance, lowered by far more than its rounding.
        const double d2 = squared_box_distance(node.lo, node.hi, p) * (1.0 - 1e-5);
        const double reach = node.reach + point_slack;
        if (d2 >= reach * reach && node_areas_[index] <= far_solid_angle_ * d2) {
            sum.far_magnitude += node_areas_[index] / d2;
            return false;
        }
        return true;
    };
    const auto add = [&](const Triangle& t) {
        if (turbid_point_on_triangle(t.a, t.b, t.c, p)) {
            decision = Decision::inside;
            return false;
        }
        ++sum.near_triangles;
        const SolidAngleVector v(t.a, t.b, t.c, p);
        const double bound = f32_term_error(v);
        if (bound >= 0.0 && bound < 1e-3) {
            sum.error += bound;
            sum.magnitude += angle_magnitude_bound(v) + bound;
            return true;
        }
        // Close to an edge or to the face: take the f32 term itself.
        const float term = turbid_triangle_solid_angle(t.a, t.b, t.c, p);
        ExactAngle exact;
        if (!exact_solid_angle(v, exact)) {
            decision = Decision::unsettled;
            return false;
        }
        sum.offset += static_cast<double>(term) - exact.value;
        sum.error += exact.error;
        sum.magnitude += std::fabs(static_cast<double>(term));
        return true;
    };
    walk(near, add);
    // The rounded corners the f32 routine sees may enlarge a far triangle's angle a little.
    sum.far_magnitude += 128.0 * kF32Rounding * static_cast<double>(triangle_count_ - sum.near_triangles);
    return decision;
}

bool ClosedBoundaryIndex::count_crossings(float3 p, int axis, int direction, int64_t& winding) const {
    winding = 0;
    const RayAxis ray{axis, direction};
    const float q[3] = {p.x, p.y, p.z};
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    // a - p in f32 is monotone in a, so these comparisons are those of the rounded corners
    const auto on_ray = [&](uint32_t, const Node& node) {
        return node.lo[u] <= q[u] && q[u] <= node.hi[u] && node.lo[v] <= q[v] && q[v] <= node.hi[v] &&
               (direction > 0 ? node.hi[axis] >= q[axis] : node.lo[axis] <= q[axis]);
    };
    return walk(on_ray, [&](const Triangle& t) {
        const int crossing = ray_crossing(t.a, t.b, t.c, p, ray);
        winding += crossing == kCrossingUnclear ? 0 : crossing;
        return crossing != kCrossingUnclear;
    });
}

// The f32 sum is 4 pi winding + offset up to `radius`: every term is known or
// within a bound of its exact angle, and recursive summation of n terms errs
// by at most gamma(n) times their summed magnitudes.
ClosedBoundaryIndex::Decision ClosedBoundaryIndex::settle(int64_t winding, const NearSum& sum) const {
    const double k = (static_cast<double>(triangle_count_) + 4.0) * kF32Rounding;
    if (!(k < 0.5)) return Decision::unsettled;
    const double far_triangles = static_cast<double>(triangle_count_ - sum.near_triangles);
    const double far_error = kFarTermError * far_triangles + kFarTermRelativeError * sum.far_magnitude;
    const double rounding = k / (1.0 - k) * (sum.magnitude + sum.far_magnitude + far_error);
    const double radius = far_error + rounding + sum.error + 1e-6;
    const double centre = orientation_ * (4.0 * kPi * static_cast<double>(winding) + sum.offset);
    if (centre - radius > 6.0) return Decision::inside;
    if (centre + radius < 6.0) return Decision::outside;
    return Decision::unsettled;
}

ClosedBoundaryIndex::Decision ClosedBoundaryIndex::decide(float3 p) const {
    if (triangle_count_ == 0) return Decision::outside;
    if (nodes_.empty()) return Decision::unsettled;
    for (uint32_t i : slivers_) {
        const Triangle& t = triangles_[i];
        if (turbid_point_on_triangle(t.a, t.b, t.c, p)) return Decision::inside;
    }
    NearSum sum;
    const Decision near = sum_near(p, sum);
    if (near != Decision::outside) return near;
    int64_t winding = 0;
    if (!count_ray_crossings(p, winding)) return Decision::unsettled;
    return settle(winding, sum);
}

bool ClosedBoundaryIndex::contains(float3 p) const {
    switch (decide(p)) {
        case Decision::inside:
            return true;
        case Decision::outside:
            return false;
        default:
            return turbid_closed_boundary_contains(corners_, triangle_count_, orientation_, p);
    }
}

}  // namespace qaro::turbid
