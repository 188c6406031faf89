// The energy-balance pipelines: one band (launch: triangle x instance x
// sample), up to 64 bands (the same grid) and the turbid-leaf run (launch:
// leaf sample x band x ray), each on the walks the CPU runs; and their miss and
// closest-hit programs, which only record what a ray met.
#include "core/walks/energy_leaf_rrt_walk.hpp"
#include "core/walks/energy_multiband_walk.hpp"
#include "core/walks/energy_walk.hpp"
#include "optix/programs/energy_launch.cuh"

namespace qaro::optix::programs {

// Sample z of triangle x of instance y, one band.
QARO_DEVICE void trace_energy_balance_sample() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const RecordPrimitives primitives{p.scene};
    walks::EnergyPrimitive primitive;
    if (p.eb_top == 0 || !primitives.placed(index.y, index.x, primitive)) return;
    const int32_t i = primitives.global_id(index.y, index.x);
    walks::SingleBandView v;
    v.scene = scene_view(p.scene);
    v.thermal = record_thermal_state(p.scene);
    v.n_primitives = static_cast<int32_t>(p.scene.n_primitives);
    v.n_samples = p.eb_n_samples;
    v.band_type = p.eb_band_type;
    v.sun_irradiance = p.eb_sun_irradiance;
    v.sky_diffuse_radiance = p.eb_sky_diffuse_radiance;
    v.sky_lw_radiance = p.eb_sky_lw_radiance;
    v.sun = walks::unit_sun_direction(p.eb_sun_dir[0], p.eb_sun_dir[1], p.eb_sun_dir[2]);
    v.two_sided = p.eb_bottom != 0;
    v.sw_albedos = device_array<const float>(p.eb_sw_albedos);
    PathHit entry;
    const OptixTracer tracer(p.scene, entry);
    const walks::SingleBandWalk<OptixTracer, RecordPrimitives> walk{tracer, primitives, v};
    const FaceAdds sink{device_array<float>(p.eb_top) + i, v.two_sided ? device_array<float>(p.eb_bottom) + i : nullptr};
    walk.sample(i, primitive, static_cast<int32_t>(index.z), sink);
}

// Sample z of triangle x of instance y, up to 64 bands.
QARO_DEVICE void trace_multiband_sample() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const RecordPrimitives primitives{p.scene};
    walks::EnergyPrimitive primitive;
    const int32_t bands = p.eb_mb_n_bands;
    if (p.eb_mb_top == 0 || bands < 1 || bands > walks::kMaxEnergyBalanceBands ||
        !primitives.placed(index.y, index.x, primitive))
        return;
    const int32_t i = primitives.global_id(index.y, index.x);
    walks::MultibandView v;
    v.scene = scene_view(p.scene);
    v.n_bands = bands;
    v.n_primitives = static_cast<int32_t>(p.scene.n_primitives);
    v.n_samples = p.eb_n_samples;
    v.max_depth = p.eb_mb_max_depth;
    v.sun_irradiance = device_array<const float>(p.eb_mb_sun_irradiance);
    v.sky_diffuse_radiance = device_array<const float>(p.eb_mb_sky_diffuse);
    v.sky_directional_table = device_array<const float>(p.eb_mb_sky_directional);
    v.sun = walks::unit_sun_direction(p.eb_sun_dir[0], p.eb_sun_dir[1], p.eb_sun_dir[2]);
    v.two_sided = p.eb_mb_bottom != 0;
    v.sw_albedos = device_array<const float>(p.eb_mb_sw_albedos);
    v.sw_reflectance = device_array<const float>(p.eb_mb_sw_reflectance);
    v.sw_back_reflectance = device_array<const float>(p.eb_mb_sw_back_reflectance);
    v.sw_transmittance = device_array<const float>(p.eb_mb_sw_transmittance);
    PathHit entry;
    const OptixTracer tracer(p.scene, entry);
    const walks::MultibandWalk<OptixTracer, RecordPrimitives> walk{tracer, primitives, v};
    const BandAdds sink{device_array<float>(p.eb_mb_top) + i,
                        v.two_sided ? device_array<float>(p.eb_mb_bottom) + i : nullptr,
                        p.eb_mb_sunlit_fraction != 0 ? device_array<float>(p.eb_mb_sunlit_fraction) + i : nullptr,
                        p.scene.n_primitives};
    walk.sample(i, primitive, static_cast<int32_t>(index.z), sink);
}

// The turbid-leaf run's view of the launch record. The launch index stands
// for the seed (the host folds the 64-bit seed into it).
QARO_DEVICE walks::LeafRrtView leaf_rrt_view(const LaunchParams& p) {
    walks::LeafRrtView v;
    v.scene = scene_view(p.scene);
    v.spectral_count = p.scene.num_spectral_params;
    v.thermal = record_thermal_state(p.scene);
    v.positions = device_array<const float>(p.tvl_positions);
    v.normals = device_array<const float>(p.tvl_normals);
    v.medium_ids = device_array<const int32_t>(p.tvl_medium_ids);
    v.instance_ids = device_array<const int32_t>(p.tvl_instance_ids);
    v.active_medium_offsets = device_array<const int32_t>(p.tvl_active_offsets);
    v.active_medium_ids = device_array<const int32_t>(p.tvl_active_medium_ids);
    v.active_instance_ids = device_array<const int32_t>(p.tvl_active_instance_ids);
    v.n_samples = p.tvl_n_samples;
    v.n_bands = p.tvl_n_bands;
    v.instance_count = static_cast<int32_t>(p.scene.lookup_instance_count);
    v.rays_per_sample = p.tvl_rays_per_sample;
    v.max_depth = p.tvl_max_depth;
    v.seed = p.launch_index;
    v.sun_irradiance = device_array<const float>(p.tvl_sun);
    v.sky_diffuse_radiance = device_array<const float>(p.tvl_sky);
    v.sky_directional_table = device_array<const float>(p.tvl_sky_directional);
    v.medium_reflectance = device_array<const float>(p.tvl_medium_reflectance);
    v.medium_back_reflectance = device_array<const float>(p.tvl_medium_back_reflectance);
    v.medium_transmittance = device_array<const float>(p.tvl_medium_transmittance);
    v.thermal_mode = p.tvl_thermal_mode != 0;
    v.instance_lw_radiance = device_array<const float>(p.tvl_instance_lw_radiance);
    v.instance_emissivity = device_array<const float>(p.tvl_instance_emissivity);
    v.sun = walks::unit_sun_direction(p.eb_sun_dir[0], p.eb_sun_dir[1], p.eb_sun_dir[2]);
    v.sun_usable = std::isfinite(v.sun.x) && std::isfinite(v.sun.y) && std::isfinite(v.sun.z);
    return v;
}

// Ray z of band y of leaf sample x.
QARO_DEVICE void trace_leaf_ray_pair() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const int32_t i = static_cast<int32_t>(index.x), b = static_cast<int32_t>(index.y);
    if (i >= p.tvl_n_samples || b >= p.tvl_n_bands || static_cast<int32_t>(index.z) >= p.tvl_rays_per_sample ||
        p.tvl_top == 0)
        return;
    const walks::LeafRrtView v = leaf_rrt_view(p);
    PathHit entry;
    const OptixTracer tracer(p.scene, entry);
    const walks::LeafRrtWalk<OptixTracer> walk{tracer, v};
    const uint64_t k = static_cast<uint64_t>(b) * static_cast<uint64_t>(p.tvl_n_samples) + static_cast<uint64_t>(i);
    const LeafAdds sink{{device_array<float>(p.tvl_top) + k, device_array<float>(p.tvl_bottom) + k,
                         device_array<float>(p.tvl_direct_top) + k, device_array<float>(p.tvl_direct_bottom) + k},
                        p.tvl_sunlit_probability != 0 ? device_array<float>(p.tvl_sunlit_probability) + i : nullptr};
    walk.ray_pair(i, walk.start(i), b, static_cast<int32_t>(index.z), sink);
}

}  // namespace qaro::optix::programs

extern "C" __global__ void __raygen__eb_rrt() { qaro::optix::programs::trace_energy_balance_sample(); }
extern "C" __global__ void __raygen__eb_rrt_multiband() { qaro::optix::programs::trace_multiband_sample(); }
extern "C" __global__ void __raygen__turbid_leaf_rrt() { qaro::optix::programs::trace_leaf_ray_pair(); }
extern "C" __global__ void __miss__eb_rrt() { qaro::optix::programs::record_radiance_miss(); }
extern "C" __global__ void __closesthit__eb_rrt() { qaro::optix::programs::record_closest_hit(); }
