/*
 * Builds indexed triangle meshes in host memory, each vertex carrying its own normal. Each
 * generator checks its arguments and the resulting element counts before it reserves storage, then
 * writes vertices in a fixed order from which the triangle indices are computed arithmetically.
 * With positive sizes the triangles wind counter-clockwise seen from the side the normals point
 * to, so a change to the vertex order must be matched in the index formulas.
 */
#include "core/mesh_generators.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/input_checks.hpp"

namespace qaro {
namespace {

constexpr int64_t kMaxIndexedVertices = 2147483647;

void require_indexable(int64_t vertices, int64_t triangles, const char* what) {
    if (vertices > kMaxIndexedVertices || triangles > kMaxIndexedVertices)
        throw std::invalid_argument(std::string(what) + " overflows 32-bit indexing");
}

// Pushes the midpoint of an edge out to the unit sphere. The length cannot be zero here, since the
// ends of an icosphere edge are never opposite points.
float3 unit_midpoint(const float3& p, const float3& q) {
    const float3 m{0.5f * (p.x + q.x), 0.5f * (p.y + q.y), 0.5f * (p.z + q.z)};
    const float len = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
    return {m.x / len, m.y / len, m.z / len};
}

// Cells along one side of the ground plane; a non-finite quotient gives 1.
int64_t plane_cells(float span, float edge) {
    // Rounding up keeps the cell sides within edge: span 10 with edge 3 gives 4 cells of 2.5.
    const float q = std::ceil(span / edge);
    // A zero, negative or NaN edge also ends here, so the grid has at least one cell and its
    // coordinates never divide by zero.
    if (!std::isfinite(q) || q < 1.0f) return 1;
    if (q > 2147483647.0f) throw std::invalid_argument("make_ground_plane grid overflows 32-bit indexing");
    return static_cast<int64_t>(q);
}

}  // namespace

GeneratedMesh make_cylinder(float radius, float height, int segments) {
    backend::require_finite(radius, "make_cylinder radius");
    backend::require_finite(height, "make_cylinder height");
    // Zero segments would divide the ring angle by zero; fewer make no cylinder.
    if (segments < 1) throw std::invalid_argument("make_cylinder segments must be at least 1");
    GeneratedMesh mesh;
    const int64_t n = segments;
    // Counted in 64 bits before any narrowing to int: 1073741822 segments still pass with
    // 2147483646 vertices, one more is rejected.
    require_indexable(2 * (n + 1), 2 * n, "make_cylinder segments");
    mesh.vertices.reserve(2 * (n + 1));
    mesh.normals.reserve(2 * (n + 1));
    // Runs to n inclusive: the seam column is stored twice, at angle 0 and at a full turn, so the
    // last quad needs no wrap-around. Bottom vertices get even indices and top ones odd; 4
    // segments give 10 vertices.
    for (int64_t k = 0; k <= n; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / static_cast<float>(n);
        const float c = std::cos(a), s = std::sin(a);
        mesh.vertices.push_back({radius * c, radius * s, 0.0f});
        mesh.normals.push_back({c, s, 0.0f});
        mesh.vertices.push_back({radius * c, radius * s, height});
        mesh.normals.push_back({c, s, 0.0f});
    }
    mesh.indices.reserve(2 * n);
    for (int64_t k = 0; k < n; ++k) {
        const int i = static_cast<int>(2 * k);
        mesh.indices.push_back({i, i + 2, i + 1});
        mesh.indices.push_back({i + 1, i + 2, i + 3});
    }
    return mesh;
}

GeneratedMesh make_sphere(float radius, float3 center, int subdivisions) {
    backend::require_finite(radius, "make_sphere radius");
    for (float c : {center.x, center.y, center.z}) backend::require_finite(c, "make_sphere center");
    const int s = subdivisions > 0 ? subdivisions : 0;
    // V = 12 + 20 (4^s - 1) and F = 20 * 4^s must fit 32-bit indices: s <= 13.
    if (s > 13) throw std::invalid_argument("make_sphere subdivisions overflow 32-bit indexing");
    const float phi = 1.618034f;
    // Length of (1, phi, 0), which brings the twelve corners onto the unit sphere.
    const float norm = 1.9021131f;
    const float base[12][3] = {{-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0}, {0, -1, phi}, {0, 1, phi},
                               {0, -1, -phi}, {0, 1, -phi}, {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1}};
    std::vector<float3> units;
    // Each face adds three midpoints of its own, even on edges shared with a neighbour: one level
    // gives 12 + 60 = 72 vertices and 80 faces.
    units.reserve(12 + 20 * ((size_t(1) << (2 * s)) - 1));
    for (const auto& b : base) units.push_back({b[0] / norm, b[1] / norm, b[2] / norm});
    std::vector<int3> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9},  {5, 11, 4},
                               {11, 10, 2}, {10, 7, 6}, {7, 1, 8},   {3, 9, 4},  {3, 4, 2},   {3, 2, 6},  {3, 6, 8},
                               {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    for (int level = 0; level < s; ++level) {
        std::vector<int3> next;
        next.reserve(faces.size() * 4);
        for (const int3& f : faces) {
            // Taken before the three pushes, so it is the index the first midpoint will get.
            const int ab = static_cast<int>(units.size());
            units.push_back(unit_midpoint(units[f.x], units[f.y]));
            units.push_back(unit_midpoint(units[f.y], units[f.z]));
            units.push_back(unit_midpoint(units[f.z], units[f.x]));
            const int bc = ab + 1, ca = ab + 2;
            // Three corner triangles and the central one, all wound like their parent.
            next.push_back({f.x, ab, ca});
            next.push_back({f.y, bc, ab});
            next.push_back({f.z, ca, bc});
            next.push_back({ab, bc, ca});
        }
        faces.swap(next);
    }
    GeneratedMesh mesh;
    mesh.vertices.reserve(units.size());
    // On a sphere the unit position is also the normal, so the vertices must be computed before
    // units is moved into the normals.
    for (const float3& u : units)
        mesh.vertices.push_back({radius * u.x + center.x, radius * u.y + center.y, radius * u.z + center.z});
    mesh.normals = std::move(units);
    mesh.indices = std::move(faces);
    return mesh;
}

GeneratedMesh make_ground_plane(float half_w, float half_h, float max_tri_edge) {
    backend::require_finite(half_w, "make_ground_plane half_w");
    backend::require_finite(half_h, "make_ground_plane half_h");
    const int64_t nx = plane_cells(2.0f * half_w, max_tri_edge);
    const int64_t ny = plane_cells(2.0f * half_h, max_tri_edge);
    require_indexable((nx + 1) * (ny + 1), 2 * nx * ny, "make_ground_plane grid");
    GeneratedMesh mesh;
    mesh.vertices.reserve((nx + 1) * (ny + 1));
    for (int64_t j = 0; j <= ny; ++j) {
        for (int64_t i = 0; i <= nx; ++i) {
            // Dividing first makes the ratio exactly 1 at i = nx, so the last column lands on
            // half_w itself.
            const float x = (static_cast<float>(i) / static_cast<float>(nx)) * (2.0f * half_w) - half_w;
            const float y = (static_cast<float>(j) / static_cast<float>(ny)) * (2.0f * half_h) - half_h;
            mesh.vertices.push_back({x, y, 0.0f});
        }
    }
    mesh.normals.assign(mesh.vertices.size(), float3{0.0f, 0.0f, 1.0f});
    mesh.indices.reserve(2 * nx * ny);
    for (int64_t j = 0; j < ny; ++j) {
        for (int64_t i = 0; i < nx; ++i) {
            // Rows are nx + 1 vertices apart, so t lies directly above b. With nx = 2, cell (0, 1)
            // has b = 3 and t = 6, giving {3, 4, 6} and {4, 7, 6}.
            const int b = static_cast<int>(j * (nx + 1) + i);
            const int t = b + static_cast<int>(nx) + 1;
            mesh.indices.push_back({b, b + 1, t});
            mesh.indices.push_back({b + 1, t + 1, t});
        }
    }
    return mesh;
}

}  // namespace qaro
