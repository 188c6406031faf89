// Ray generation of the lidar run: beam sample (launch x) of pulse (launch y)
// on the CPU's beam walk (core/walks/lidar_beam.hpp). In waveform mode every
// sample adds its returns to its pulse's raw waveform; in direct mode the one
// sample per pulse appends its first return to the direct points.
#include "core/sensor.hpp"
#include "core/walks/lidar_beam.hpp"
#include "optix/programs/launch_params.cuh"
#include "optix/programs/optix_tracer.cuh"

namespace qaro::optix::programs {

// A pulse's raw waveform rows, shared by the launch indices of its beam samples.
struct SharedPulseRows {
    float* raw;
    int32_t num_wavelengths;
    QARO_DEVICE void add(int32_t bin, int32_t w, float value) const {
        atomicAdd(raw + static_cast<int64_t>(bin) * num_wavelengths + w, value);
    }
};

QARO_DEVICE walks::LidarView lidar_view(const LaunchParams& p) {
    walks::LidarView v;
    v.scene = scene_view(p.scene);
    v.window = {p.lidar_min_range, p.lidar_max_range, p.lidar_range_resolution, p.lidar_num_bins};
    v.num_wavelengths = p.lidar_num_wavelengths;
    v.tan_half_angle = tanf(p.lidar_beam_half_angle);
    v.pulse_energy = p.lidar_pulse_energy;
    v.sensor_area = p.lidar_sensor_area;
    return v;
}

QARO_DEVICE float3 pulse_vector(uint64_t values, uint32_t pulse) {
    const float* v = device_array<const float>(values) + 3u * pulse;
    return {v[0], v[1], v[2]};
}

// Appends the pulse's first return as (x, y, z, intensity, pulse, range).
QARO_DEVICE void append_direct_point(const LaunchParams& p, const walks::DirectReturn& r, uint32_t pulse) {
    const uint32_t slot = atomicAdd(device_array<uint32_t>(p.lidar_direct_count), 1u);
    if (slot >= static_cast<uint32_t>(p.lidar_direct_capacity)) return;
    float* out = device_array<float>(p.lidar_direct_points) + 6u * slot;
    out[0] = r.position.x;
    out[1] = r.position.y;
    out[2] = r.position.z;
    out[3] = r.intensity;
    out[4] = static_cast<float>(pulse);
    out[5] = r.range;
}

QARO_DEVICE void trace_lidar_sample() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const uint32_t sample = index.x, pulse = index.y;
    if (static_cast<int32_t>(pulse) >= p.lidar_num_pulses || static_cast<int32_t>(sample) >= p.lidar_num_beam_samples)
        return;
    const uint32_t path = pulse * static_cast<uint32_t>(p.lidar_num_beam_samples) + sample;
    if (path >= p.num_paths) return;
    const OptixTracer tracer(p.scene, path_hits(p.hits)[path]);
    const walks::LidarView view = lidar_view(p);
    const float3 o = pulse_vector(p.lidar_pulse_origins, pulse);
    const float3 d = pulse_vector(p.lidar_pulse_directions, pulse);
    if (p.lidar_direct_mode != 0) {
        const walks::DirectReturn r = walks::direct_return(tracer, view, o, d);
        if (r.found) append_direct_point(p, r, pulse);
        return;
    }
    float3 t1, t2;
    coordinate_system(d, t1, t2);
    const float* xy = device_array<const float>(p.lidar_beam_xy) + 2u * sample;  // (b, a)
    const float3 ds = walks::beam_sample_direction(view, d, t1, t2, xy[1], xy[0]);
    const float weight = device_array<const float>(p.lidar_beam_weights)[sample];
    const SharedPulseRows rows{device_array<float>(p.lidar_raw_waveform) +
                                   static_cast<int64_t>(pulse) * p.lidar_num_bins * p.lidar_num_wavelengths,
                               p.lidar_num_wavelengths};
    walks::trace_beam_sample(tracer, view, o, ds, weight, rows);
}

}  // namespace qaro::optix::programs

extern "C" __global__ void __raygen__lidar() { qaro::optix::programs::trace_lidar_sample(); }
