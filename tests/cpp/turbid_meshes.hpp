#pragma once
// Closed triangle surfaces for the Turbid boundary tests and benchmarks, wound
// counter-clockwise seen from outside.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace turbid_meshes {

struct Mesh {
    std::vector<float> vertices;     // three per vertex
    std::vector<uint32_t> triangles;  // three per triangle

    uint32_t vertex_count() const { return static_cast<uint32_t>(vertices.size() / 3); }
    uint32_t triangle_count() const { return static_cast<uint32_t>(triangles.size() / 3); }

    // Appends `other` with its indices shifted past this mesh's vertices.
    void append(const Mesh& other) {
        const uint32_t base = vertex_count();
        vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
        for (uint32_t i : other.triangles) triangles.push_back(base + i);
    }

    // Turns every triangle around (outward <-> inward).
    Mesh flipped() const {
        Mesh out = *this;
        for (size_t t = 0; t + 2 < out.triangles.size(); t += 3) std::swap(out.triangles[t + 1], out.triangles[t + 2]);
        return out;
    }
};

// Tetrahedron with corner `origin` and edge length `size` along the axes.
inline Mesh tetrahedron(float x = 0.0f, float y = 0.0f, float z = 0.0f, float size = 1.0f) {
    return {{x, y, z, x + size, y, z, x, y + size, z, x, y, z + size}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}};
}

// Axis-aligned cube [x, x + size]^3 of twelve triangles.
inline Mesh cube(float x = 0.0f, float y = 0.0f, float z = 0.0f, float size = 1.0f) {
    Mesh m;
    for (int k = 0; k < 8; ++k) {
        m.vertices.push_back(x + size * static_cast<float>(k & 1));
        m.vertices.push_back(y + size * static_cast<float>((k >> 1) & 1));
        m.vertices.push_back(z + size * static_cast<float>((k >> 2) & 1));
    }
    m.triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                   2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    return m;
}

// Latitude-longitude sphere: two poles and `rings` - 1 rings of `segments`
// vertices; 2 segments (rings - 1) triangles.
inline Mesh uv_sphere(uint32_t rings, uint32_t segments, float radius = 1.0f, float cx = 0, float cy = 0, float cz = 0) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    auto push = [&](double x, double y, double z) {
        m.vertices.push_back(cx + static_cast<float>(radius * x));
        m.vertices.push_back(cy + static_cast<float>(radius * y));
        m.vertices.push_back(cz + static_cast<float>(radius * z));
    };
    push(0, 0, 1);
    for (uint32_t i = 1; i < rings; ++i) {
        const double theta = pi * i / rings;
        for (uint32_t j = 0; j < segments; ++j) {
            const double phi = 2 * pi * j / segments;
            push(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
        }
    }
    push(0, 0, -1);
    const uint32_t south = m.vertex_count() - 1;
    auto ring = [&](uint32_t i, uint32_t j) { return 1 + (i - 1) * segments + j % segments; };
    for (uint32_t j = 0; j < segments; ++j) {
        m.triangles.insert(m.triangles.end(), {0, ring(1, j), ring(1, j + 1)});
        for (uint32_t i = 1; i + 1 < rings; ++i) {
            const uint32_t a = ring(i, j), b = ring(i + 1, j), c = ring(i + 1, j + 1), d = ring(i, j + 1);
            m.triangles.insert(m.triangles.end(), {a, b, c, a, c, d});
        }
        m.triangles.insert(m.triangles.end(), {ring(rings - 1, j), south, ring(rings - 1, j + 1)});
    }
    return m;
}

// Unit icosahedron subdivided `levels` times with shared edge midpoints pushed
// onto the sphere: 20 * 4^levels triangles, vertices of valence 5 and 6.
inline Mesh icosphere(int levels, float radius = 1.0f) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    auto to_sphere = [](std::array<double, 3> p) {
        const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / n, p[1] / n, p[2] / n};
    };
    for (auto& p : v) p = to_sphere(p);
    std::vector<uint32_t> f = {0, 11, 5, 0, 5, 1,  0, 1, 7,  0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,
                               11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9, 4,  3, 4, 2,   3, 2, 6, 3, 6, 8,
                               3, 8, 9,  4, 9, 5,  2, 4, 11, 6, 2, 10, 8, 6, 7,  9, 8, 1};
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> midpoints;
        auto midpoint = [&](uint32_t a, uint32_t b) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            const auto found = midpoints.find(key);
            if (found != midpoints.end()) return found->second;
            v.push_back(to_sphere({v[a][0] + v[b][0], v[a][1] + v[b][1], v[a][2] + v[b][2]}));
            return midpoints[key] = static_cast<uint32_t>(v.size() - 1);
        };
        std::vector<uint32_t> next;
        for (size_t i = 0; i < f.size(); i += 3) {
            const uint32_t a = f[i], b = f[i + 1], c = f[i + 2];
            const uint32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f.swap(next);
    }
    Mesh m;
    for (const auto& p : v)
        for (double x : p) m.vertices.push_back(static_cast<float>(radius * x));
    m.triangles = std::move(f);
    return m;
}

// Cube [x, x + size]^3 with every face split into n x n squares of two
// triangles (12 n^2 triangles), the grid vertices shared.
inline Mesh subdivided_cube(uint32_t n, float x = 0.0f, float y = 0.0f, float z = 0.0f, float size = 1.0f) {
    Mesh m;
    std::map<std::array<uint32_t, 3>, uint32_t> ids;
    auto vertex = [&](std::array<uint32_t, 3> g) {
        const auto found = ids.find(g);
        if (found != ids.end()) return found->second;
        m.vertices.push_back(x + size * static_cast<float>(g[0]) / static_cast<float>(n));
        m.vertices.push_back(y + size * static_cast<float>(g[1]) / static_cast<float>(n));
        m.vertices.push_back(z + size * static_cast<float>(g[2]) / static_cast<float>(n));
        return ids[g] = m.vertex_count() - 1;
    };
    // Face on axis `a` at grid level `level`; (u, v) span the other two axes in
    // right-handed order, so the squares are counter-clockwise seen along +a.
    for (int a = 0; a < 3; ++a)
        for (uint32_t level : {0u, n}) {
            const int u = (a + 1) % 3, v = (a + 2) % 3;
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t j = 0; j < n; ++j) {
                    auto at = [&](uint32_t di, uint32_t dj) {
                        std::array<uint32_t, 3> g{};
                        g[a] = level;
                        g[u] = i + di;
                        g[v] = j + dj;
                        return vertex(g);
                    };
                    const uint32_t p00 = at(0, 0), p10 = at(1, 0), p11 = at(1, 1), p01 = at(0, 1);
                    if (level == n)
                        m.triangles.insert(m.triangles.end(), {p00, p10, p11, p00, p11, p01});
                    else
                        m.triangles.insert(m.triangles.end(), {p00, p11, p10, p00, p01, p11});
                }
        }
    return m;
}

// `m` (a surface around the origin) with the vertices within `width` radians of
// the +z axis pulled towards the origin by up to `depth` of their distance: a
// crown with a dent in its top, no longer convex.
inline Mesh dented(Mesh m, double depth = 0.5, double width = 0.6) {
    for (size_t i = 0; i + 2 < m.vertices.size(); i += 3) {
        const double x = m.vertices[i], y = m.vertices[i + 1], z = m.vertices[i + 2];
        const double r = std::sqrt(x * x + y * y + z * z);
        const double angle = std::acos(std::max(-1.0, std::min(1.0, z / r)));
        const double scale = 1.0 - depth * std::exp(-(angle * angle) / (width * width));
        for (int k = 0; k < 3; ++k) m.vertices[i + k] = static_cast<float>(m.vertices[i + k] * scale);
    }
    return m;
}

}  // namespace turbid_meshes
