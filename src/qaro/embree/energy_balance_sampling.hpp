#pragma once
// Sampling shared by the energy-balance transports: the sun direction, the
// per-sample random streams and the sample point on a triangle.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/input_checks.hpp"
#include "core/radiation_input_checks.hpp"
#include "core/sampling.hpp"
#include "core/scene_records.hpp"
#include "core/sky.hpp"
#include "core/sky_checks.hpp"
#include "core/vec.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// A run that falls back on the scene's own sky reads its block for every band
// of the run; the block must lie inside the spectral table.
inline void require_scene_sky_bands(const EmbreeSceneManager& scene, int bands) {
    const SkySelection sky = scene.sky_selection();
    int64_t offset = -1, length = 0;
    const char* kind = "";
    if (sky.tabulated >= 0) offset = sky.tabulated, length = int64_t{kSkyTableSize} * bands, kind = "tabulated";
    else if (sky.parametric >= 0) offset = sky.parametric, length = int64_t{kSkyCoefficients} * bands, kind = "parametric";
    else if (sky.uniform >= 0) offset = sky.uniform, length = bands, kind = "uniform";
    if (offset >= 0 && offset + length > static_cast<int64_t>(scene.spectral_params.size()))
        throw std::invalid_argument(std::string("the scene's ") + kind + " sky does not hold " +
                                    std::to_string(bands) + " bands in the spectral table");
    if (sky.tabulated < 0 && sky.parametric >= 0)
        require_parametric_sky_domain(scene.spectral_params.data(), sky.parametric, bands);
}

// At least one sample per primitive, and a sun direction with finite bounded
// components (exactly zero: no sun).
inline void check_energy_balance_request(int n_samples, float sun_x, float sun_y, float sun_z) {
    backend::require_positive_count(n_samples, "n_samples");
    backend::require_sun_direction(sun_x, sun_y, sun_z);
}

// Direction toward the sun, any length; a zero vector gives no usable direction
// and every sun term drops out.
inline float3 unit_sun_direction(float x, float y, float z) {
    const float len = std::sqrt(x * x + y * y + z * z);
    return {x / len, y / len, z / len};
}

// The stream of sample j of primitive i. It follows the primitive, never the
// worker that happens to take it, so a run gives the same result on every call
// and the coupling loops that repeat a transport see the same streams each time.
inline RNG energy_balance_stream(int32_t primitive, int32_t sample) {
    const uint64_t i = static_cast<uint64_t>(primitive);
    return RNG(1000003ull * i + static_cast<uint64_t>(sample), 7919ull * i + 1ull);
}

// A ray from a point of primitive `p` that never meets that primitive again:
// the walks start on the surface itself, without an offset.
inline StraightRay ray_leaving_primitive(const EmbreeSceneManager& scene, const backend::PrimitiveGeometry& p,
                                         const float3& point, const float3& direction) {
    const uint32_t traced = p.instance_id >= 0 && static_cast<size_t>(p.instance_id) < scene.instances.size()
                                ? scene.instances[p.instance_id].geometry_id
                                : shared::kNoSurface;
    return shared::straight_ray_leaving(point, direction, scene.surface_window(), traced,
                                        static_cast<uint32_t>(p.primitive_id));
}

// Uniform point on a triangle from two numbers, folded back into the triangle.
inline float3 sample_triangle_point(const backend::PrimitiveGeometry& p, RNG& rng) {
    float u1 = rng.next_float();
    float u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return (1.0f - u1 - u2) * p.v0 + u1 * p.v1 + u2 * p.v2;
}

}  // namespace qaro::embree
