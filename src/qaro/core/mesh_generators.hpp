#pragma once
// Simple host meshes: open cylinder, icosphere and ground plane.
#include <cstdint>
#include <vector>

#include "core/vec.hpp"

namespace qaro {

struct GeneratedMesh {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    std::vector<int3> indices;
};

GeneratedMesh make_cylinder(float radius, float height, int segments);
GeneratedMesh make_sphere(float radius, float3 center, int subdivisions);
GeneratedMesh make_ground_plane(float half_w, float half_h, float max_tri_edge);

}  // namespace qaro
