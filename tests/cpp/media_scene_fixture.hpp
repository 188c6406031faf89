#pragma once
// Small CPU scenes with vegetation volumes for the media tests.
#include <utility>
#include <vector>

#include "embree/embree_scene_manager.hpp"

namespace qaro::test {

// Closed box with outward winding (a ray leaving it hits a back face), or inward.
inline int add_box_mesh(embree::EmbreeSceneManager& s, float3 lo, float3 hi, int material, bool inward = false) {
    std::vector<float3> v;
    for (int i = 0; i < 8; ++i) v.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
    std::vector<int3> t = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 4, 6}, {0, 6, 2},
                           {1, 3, 7}, {1, 7, 5}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3}};
    if (inward)
        for (int3& k : t) std::swap(k.y, k.z);
    return s.add_mesh(v, {}, t, material);
}

inline int add_square_mesh(embree::EmbreeSceneManager& s, float3 lo, float3 hi, int material) {
    const float z = lo.z;
    return s.add_mesh({{lo.x, lo.y, z}, {hi.x, lo.y, z}, {hi.x, hi.y, z}, {lo.x, hi.y, z}}, {}, {{0, 1, 2}, {0, 2, 3}},
                      material);
}

// Materials: 0 diffuse ground (band 0 reflectance at spectral offset 0), then
// one leaf material per medium, media with the given densities and types.
struct MediaSceneLayout {
    std::vector<float> leaf_area_density;
    std::vector<int> leaf_angle_types;
    std::vector<int> orientations;
    float ground_reflectance = 0.0f;
    float leaf_reflectance = 0.0f;
    float leaf_transmittance = 0.0f;
};

inline void add_media_materials(embree::EmbreeSceneManager& s, const MediaSceneLayout& layout) {
    const size_t n = layout.leaf_area_density.size();
    s.set_num_bands(1);
    // [0] ground; [1..3] leaf front, back, transmittance; [4] sun irradiance
    s.upload_spectral_params({layout.ground_reflectance, layout.leaf_reflectance, layout.leaf_reflectance,
                              layout.leaf_transmittance, 1.0f});
    s.add_material(MaterialType::diffuse, 0);
    std::vector<int> map = {-1};
    for (size_t m = 0; m < n; ++m) {
        const int id = s.add_material(MaterialType::leaf, 1);
        s.materials[id].params[0] = layout.leaf_reflectance;
        s.materials[id].params[1] = layout.leaf_transmittance;
        map.push_back(static_cast<int>(m));
    }
    std::vector<int> types = layout.leaf_angle_types, orient = layout.orientations;
    types.resize(n, 0);
    orient.resize(n, 1);
    s.set_optical_turbid_media(layout.leaf_area_density, types, orient, std::vector<float>(n, 0.0f), map);
    s.set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 4);
}

// A built periodic 10 x 10 tile: a reflecting ground (instance 0) under a leafy
// crown box (instance 1) with reflecting and transmitting leaves, a slanted sun.
inline void crown_tile_scene(embree::EmbreeSceneManager& s) {
    add_media_materials(s, {{0.6f}, {1}, {1}, 0.3f, 0.4f, 0.2f});
    s.add_instance(add_square_mesh(s, {0, 0, 0}, {10, 10, 0}, 0), 0, 0, 0, 1);
    s.add_instance(add_box_mesh(s, {2, 2, 1}, {8, 8, 4}, 1), 0, 0, 0, 1);
    s.set_emitter(EmitterType::sun, normalize(float3{0.3f, 0.2f, 1.0f}), 4);
    s.set_repetitive(10, 10.0f, 10.0f);
    s.set_measurement_plane(4.0f);
    s.build();
}

}  // namespace qaro::test
