/*
 * Gives scene tests a context and a scene over the fake Turbid platform, and checks that
 * destroying the scene returns its device memory. A derived fixture calls this SetUp first, and
 * frees its own device buffers before calling this TearDown.
 */
#pragma once
// An OptiX scene on the stand-in platform, with small meshes, for the scene tests.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/scene_manager.hpp"
#include "optix_fake_turbid_kernels.hpp"

namespace qaro::optix {

struct MeshData {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    std::vector<int3> indices;
};

// The right triangle (0,0,0), (1,0,0), (0,1,0), facing +z.
inline MeshData unit_triangle() { return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}}; }

// The unit cube [0,1]^3: 8 vertices, 12 triangles.
inline MeshData unit_cube() {
    MeshData m;
    // Vertex k takes x, y and z from bits 0, 1 and 2 of k, so vertex 5 is (1, 0, 1).
    for (int k = 0; k < 8; ++k) m.vertices.push_back({float(k & 1), float((k >> 1) & 1), float((k >> 2) & 1)});
    // Two triangles per face, in the order -z, +z, -y, +y, -x, +x, wound so that normals point
    // outward.
    m.indices = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return m;
}

struct OptixSceneTest : ::testing::Test {
    std::unique_ptr<OptiXContext> context;
    std::unique_ptr<SceneManager> scene;

    void SetUp() override {
        fake::reset();
        fake::reset_turbid_kernels();
        context = std::make_unique<OptiXContext>(0, fake::turbid_platform());
        scene = std::make_unique<SceneManager>(*context);
    }

    void TearDown() override {
        // The scene goes before the context it was built on, and before reset() clears the map
        // being checked.
        scene.reset();
        EXPECT_TRUE(fake::state().live.empty()) << "device memory left after the scene was destroyed";
        context.reset();
        fake::reset();
    }

    uint32_t add(const MeshData& m, int material = 0) {
        return scene->add_mesh(m.vertices, m.normals, m.indices, material);
    }

    template <typename T>
    std::vector<T> device_values(DevicePtr p, size_t n) const {
        const T* v = static_cast<const T*>(fake::host(p));
        return std::vector<T>(v, v + n);
    }
};

// Returns "" when nothing is thrown; exceptions not derived from std::exception pass through.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace qaro::optix
