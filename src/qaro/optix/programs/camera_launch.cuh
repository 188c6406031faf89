#pragma once
// The camera run's launch on the device: the walk's view of the scene record,
// the per-path tally over the launch record's buffers, and the samples of one
// pixel in one pass, whose leaves in volumes emit from the record's resident
// observation fields where they cover the instance.
#include <cstdint>

#include "core/walks/camera_media_path.hpp"
#include "optix/programs/launch_params.cuh"
#include "optix/programs/observation_fields.cuh"
#include "optix/programs/optix_tracer.cuh"

namespace qaro::optix::programs {

template <typename T>
QARO_DEVICE walks::Table<T> device_table(uint64_t address, uint64_t size) {
    if (address == 0) return {};
    return {device_array<const T>(address), size};
}

// The scene record as the camera walk reads it.
QARO_DEVICE walks::CameraView camera_view(const LaunchParams& p) {
    const SceneData& s = p.scene;
    walks::CameraView v;
    v.scene = scene_view(s);
    v.scene.band_count = static_cast<int32_t>(p.num_bands);
    v.max_depth = p.max_depth;
    v.rr_depth = p.rr_depth;
    v.emission_mode = s.primitive_mode;
    v.max_height = s.bounds_max.z;
    v.terrain_following = s.terrain_following != 0;
    v.terrain_backoff = terrain_backoff(s.bounds_min, s.bounds_max);
    v.band_wavelengths = device_table<float>(s.band_wavelengths, p.num_bands);
    if (s.primitive_temperatures != 0) v.primitive_temperatures = device_array<const float>(s.primitive_temperatures);
    if (s.primitive_sif_spectra != 0 && s.n_sif_bands == p.num_bands)
        v.primitive_sif_spectra = device_array<const float>(s.primitive_sif_spectra);
    v.n_primitives = s.n_primitives;
    walks::CameraInstanceTables& t = v.instances;
    const uint64_t n = s.lookup_instance_count, bands = s.n_sif_bands;
    const uint64_t cells = s.spatial_cell_stride > 0 ? static_cast<uint64_t>(s.spatial_cell_stride) : 0;
    const uint64_t bins = s.orientation_theta_bins > 0 && s.orientation_phi_bins > 0
                              ? static_cast<uint64_t>(s.orientation_theta_bins) * s.orientation_phi_bins
                              : 0;
    t.n_instances = static_cast<int64_t>(n);
    t.temperature_sunlit = device_table<float>(s.instance_turbid_temperature_sunlit, n);
    t.temperature_shaded = device_table<float>(s.instance_turbid_temperature_shaded, n);
    t.sunlit_fraction = device_table<float>(s.instance_turbid_sunlit_fraction, n);
    t.emissivity = device_table<float>(s.instance_turbid_emissivity, n);
    t.sif_spectra = device_table<float>(s.instance_sif_spectra, bands * n);
    t.spatial_spectra = device_table<float>(s.sif_spatial_field, bands * n * cells);
    t.orientation_spectra = device_table<float>(s.sif_orientation_field, bands * n * bins);
    t.joint_spectra = device_table<float>(s.sif_joint_field, bands * n * cells * bins);
    t.direct_joint_spectra = device_table<float>(s.sif_direct_joint_field, bands * n * cells * bins);
    t.bounds_min = device_table<float>(s.sif_bounds_min, 3 * n);
    t.bounds_max = device_table<float>(s.sif_bounds_max, 3 * n);
    t.grid_dims = device_table<int32_t>(s.sif_grid_dims, 3 * n);
    t.spatial_cell_stride = s.spatial_cell_stride;
    t.orientation_theta_bins = s.orientation_theta_bins;
    t.orientation_phi_bins = s.orientation_phi_bins;
    return v;
}

// One sample's tally: throughput and radiance in the path's entries of the
// launch record's tp and rad buffers, event and order parts straight into the
// run's f64 layer sums at the pixel (a pixel belongs to one launch index).
struct DeviceCameraTally {
    float* throughput;
    float* radiance;
    double* event_layers;  // at the pixel's first element, or null
    double* order_layers;  // at the pixel's first element, or null
    uint64_t layer_stride;  // elements of one image
    int32_t last_order;     // the top order layer gathers every higher order
    int32_t B;

    QARO_DEVICE void reset() {
        for (int32_t b = 0; b < B; ++b) {
            throughput[b] = 1.0f;
            radiance[b] = 0.0f;
        }
    }

    QARO_DEVICE void add(int order, int band, int event, double value) {
        radiance[band] = static_cast<float>(static_cast<double>(radiance[band]) + value);
        if (event_layers != nullptr) event_layers[static_cast<uint64_t>(event) * layer_stride + band] += value;
        if (order_layers != nullptr) {
            const int layer = order < last_order ? order : last_order;
            order_layers[static_cast<uint64_t>(layer) * layer_stride + band] += value;
        }
    }

    QARO_DEVICE void count_ray_cast(int) {}
};

// The pass's samples of the pixel of this launch index: seeded as the CPU
// renderer seeds them, averaged into the film over the run's spp, summed into
// the optional f64 buffers.
QARO_DEVICE void render_camera_pixel() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const uint32_t W = p.width, B = p.num_bands;
    const uint32_t path = index.y * W + index.x;
    const uint32_t y = p.row_offset + index.y;
    if (index.x >= W || y >= p.height || path >= p.num_paths || p.spp < 1) return;
    const uint64_t pixel = static_cast<uint64_t>(y) * W + index.x;
    const uint64_t N = static_cast<uint64_t>(W) * p.height * B;
    const uint64_t first = pixel * B;
    const walks::CameraView view = camera_view(p);
    const OptixTracer tracer(p.scene, path_hits(p.hits)[path]);
    RNG rng;
    DeviceCameraTally tally{device_array<float>(p.throughput) + static_cast<uint64_t>(path) * B,
                            device_array<float>(p.radiance) + static_cast<uint64_t>(path) * B,
                            p.event_aov != 0 ? device_array<double>(p.event_aov) + first : nullptr,
                            p.scattering_order != 0 && p.scattering_order_layers > 0
                                ? device_array<double>(p.scattering_order) + first
                                : nullptr,
                            N,
                            static_cast<int32_t>(p.scattering_order_layers) - 1,
                            static_cast<int32_t>(B)};
    DeviceObservationFields fields(p.scene);
    walks::CameraWalk<OptixTracer, RNG, DeviceCameraTally, DeviceObservationFields> walk{tracer, view, rng, tally,
                                                                                        fields};
    float* film = device_array<float>(p.film) + first;
    double* sums = p.error_sum != 0 ? device_array<double>(p.error_sum) + first : nullptr;
    double* squares = p.error_sum_sq != 0 ? device_array<double>(p.error_sum_sq) + first : nullptr;
    const double per_sample = 1.0 / static_cast<double>(p.spp);
    for (uint32_t k = 0; k < p.pass_spp; ++k) {
        const uint64_t s = static_cast<uint64_t>(p.sample_offset) + k;
        float3 origin, direction;
        if (!walks::start_camera_ray(walk, p.scene.sensor, static_cast<int32_t>(index.x), static_cast<int32_t>(y),
                                     pixel, s, origin, direction))
            continue;
        tally.reset();
        walks::trace_camera_path(walk, origin, direction);
        for (uint32_t b = 0; b < B; ++b) {
            const double v = tally.radiance[b];
            film[b] += static_cast<float>(v * per_sample);
            if (sums != nullptr) sums[b] += v;
            if (squares != nullptr) squares[b] += v * v;
        }
    }
}

}  // namespace qaro::optix::programs
