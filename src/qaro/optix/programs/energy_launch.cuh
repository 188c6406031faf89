#pragma once
// What the energy-balance and turbid-leaf programs share around their walks
// (core/walks/energy_*.hpp): the primitives of the scene record's instance
// lookup tables, and the sinks that add a sample's terms into the result
// buffers. Each launch index traces its own sample on its own stream, so the
// results are the CPU run's sums in another order.
#include <cstdint>

#include "core/placed_primitives.hpp"
#include "core/walks/energy_walk.hpp"
#include "optix/programs/launch_params.cuh"
#include "optix/programs/optix_tracer.cuh"

namespace qaro::optix::programs {

// The scene's primitives, read from the record's instance lookup tables (the
// host makes sure the scene has them before it launches).
struct RecordPrimitives {
    const SceneData& scene;

    QARO_DEVICE bool has_tables() const {
        return scene.instance_prim_offsets != 0 && scene.instance_mesh_ids != 0 && scene.instance_transforms != 0 &&
               scene.mesh_triangle_counts != 0 && scene.mesh_vertex_ptrs != 0 && scene.mesh_index_ptrs != 0;
    }

    // Triangle `triangle` of instance `instance`, placed in the world; false
    // past the instance's mesh.
    QARO_DEVICE bool placed(uint32_t instance, uint32_t triangle, walks::EnergyPrimitive& out) const {
        if (!has_tables() || instance >= scene.lookup_instance_count) return false;
        const int32_t mesh = device_array<const int32_t>(scene.instance_mesh_ids)[instance];
        if (mesh < 0 || static_cast<uint32_t>(mesh) >= scene.num_meshes) return false;
        const int32_t triangles = device_array<const int32_t>(scene.mesh_triangle_counts)[mesh];
        if (static_cast<int64_t>(triangle) >= triangles) return false;
        const float3* vertices = device_array<const float3>(device_array<const uint64_t>(scene.mesh_vertex_ptrs)[mesh]);
        const uint32_t* tri =
            device_array<const uint32_t>(device_array<const uint64_t>(scene.mesh_index_ptrs)[mesh]) + 3u * triangle;
        backend::PrimitiveGeometry g;
        backend::place_triangle(device_array<const float>(scene.instance_transforms) + 12u * instance,
                                vertices[tri[0]], vertices[tri[1]], vertices[tri[2]], g);
        out.v0 = g.v0, out.v1 = g.v1, out.v2 = g.v2, out.normal = g.normal;
        out.traced_instance = instance;
        out.triangle = triangle;
        return true;
    }

    // Scene-wide id of a triangle of an instance (the CPU's primitive order).
    QARO_DEVICE int32_t global_id(uint32_t instance, uint32_t triangle) const {
        return static_cast<int32_t>(device_array<const uint32_t>(scene.instance_prim_offsets)[instance] + triangle);
    }

    QARO_DEVICE bool met(const backend::RayHit& hit, walks::EnergyPrimitive& out) const {
        return hit.instance_id >= 0 && hit.primitive_id >= 0 &&
               placed(static_cast<uint32_t>(hit.instance_id), static_cast<uint32_t>(hit.primitive_id), out);
    }
};

// The temperatures and emissivities set on the scene's primitives.
QARO_DEVICE walks::PrimitiveThermalState record_thermal_state(const SceneData& scene) {
    walks::PrimitiveThermalState s;
    s.temperatures = device_array<const float>(scene.primitive_temperatures);
    s.temperature_count = scene.primitive_temperatures != 0 ? scene.n_primitives : 0;
    s.emissivities = device_array<const float>(scene.primitive_emissivities);
    s.emissivity_count = scene.primitive_emissivities != 0 ? scene.n_primitives : 0;
    return s;
}

QARO_DEVICE void add_to(float* target, float value) {
    if (target != nullptr && value != 0.0f) atomicAdd(target, value);
}

// One primitive's entries of the single-band top and bottom buffers.
struct FaceAdds {
    float* top;
    float* bottom;  // null for one-sided runs
    QARO_DEVICE void add(int face, float value) const { add_to(face == walks::kTopFace ? top : bottom, value); }
};

// One primitive's entries of the band-major multiband buffers.
struct BandAdds {
    float* top;
    float* bottom;
    float* sunlit;
    uint32_t primitives;
    QARO_DEVICE void add(int face, int b, float value) const {
        float* f = face == walks::kTopFace ? top : bottom;
        if (f != nullptr) add_to(f + static_cast<uint64_t>(b) * primitives, value);
    }
    QARO_DEVICE void add_sunlit(float value) const { add_to(sunlit, value); }
};

// One sample's and band's entries of the four turbid-leaf result buffers.
struct LeafAdds {
    float* results[4];
    float* sunlit;
    QARO_DEVICE void add(int result, float value) const { add_to(results[result], value); }
    QARO_DEVICE void set_sunlit(float value) const {
        if (sunlit != nullptr) *sunlit = value;
    }
};

}  // namespace qaro::optix::programs
