#pragma once
// The photon runs (flux and forward) on the device: a 1024-wide launch grid
// whose indices from the launch's photon count on trace nothing, one photon per
// index on the shared photon walk (core/walks/photon_flux.hpp,
// photon_forward.hpp) over the OptiX tracer. A photon keeps its band weights
// in its path's slice of the throughput buffer and adds to the run's f64
// tallies atomically.
#include "core/device_atomics.hpp"
#include "core/walks/photon_flux.hpp"
#include "core/walks/photon_forward.hpp"
#include "optix/programs/launch_params.cuh"
#include "optix/programs/optix_tracer.cuh"
#include "optix/run_planning.hpp"

namespace qaro::optix::programs {

// The photon of this launch index within its batch, or -1 past the batch's photons.
QARO_DEVICE int64_t launch_photon() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const int64_t photon = static_cast<int64_t>(index.y) * p.width + index.x;
    return photon < p.batch_photons ? photon : -1;
}

// The photon's index in the whole run: every batch before this one held the
// largest batch, so each photon draws the stream the CPU gives the same index.
QARO_DEVICE int64_t run_photon(const LaunchParams& p, int64_t photon) {
    return static_cast<int64_t>(p.launch_index) * kMaxBatchPhotons + photon;
}

// Every photon of a launch adds to the same tallies.
struct AtomicTallySink {
    QARO_DEVICE void add(double* tally, int64_t index, double value) const { atomic_add(tally + index, value); }
    QARO_DEVICE void add_shared(double* tally, int64_t index, double value) const { atomic_add(tally + index, value); }
};

QARO_DEVICE walks::PhotonView photon_view(const SceneData& scene) {
    walks::PhotonView v;
    v.scene = scene_view(scene);
    v.measurement_plane = scene.measurement_plane_height;
    v.instance_count = static_cast<int32_t>(scene.lookup_instance_count);
    return v;
}

using DevicePhoton = walks::Photon<walks::BandWeights<float>>;

// A photon whose weights live in the path's slice of the throughput buffer.
QARO_DEVICE DevicePhoton path_photon(const LaunchParams& p, uint32_t path) {
    DevicePhoton photon;
    photon.weights.values = device_array<float>(p.throughput) + static_cast<size_t>(path) * p.num_bands;
    return photon;
}

// Runs trace(p, tracer, view, photon_index, scratch) for this launch index's
// photon, if it has one.
template <typename Trace>
QARO_DEVICE void trace_launch_photon(Trace&& trace) {
    const LaunchParams& p = launch_params();
    const int64_t photon = launch_photon();
    if (photon < 0) return;
    const uint32_t path = static_cast<uint32_t>(photon);
    const OptixTracer tracer(p.scene, path_hits(p.hits)[path]);
    const walks::PhotonView view = photon_view(p.scene);
    DevicePhoton scratch = path_photon(p, path);
    trace(p, tracer, view, run_photon(p, photon), scratch);
}

// One flux photon; with media when the scene holds optical turbid media.
QARO_DEVICE void trace_flux_photon() {
    trace_launch_photon([](const LaunchParams& p, const OptixTracer& tracer, const walks::PhotonView& view,
                           int64_t photon, DevicePhoton& scratch) {
        if (p.flux_nx < 1 || p.flux_ny < 1) return;
        walks::FluxSetup s;
        s.nx = p.flux_nx, s.ny = p.flux_ny, s.n_bands = static_cast<int32_t>(p.num_bands);
        s.max_bounces = p.max_bounces;
        s.cx = p.flux_extent_x / static_cast<float>(p.flux_nx);
        s.cy = p.flux_extent_y / static_cast<float>(p.flux_ny);
        s.energy = p.flux_scale;
        s.prob_sun = p.prob_sun;
        s.max_depth = p.max_depth, s.rr_depth = p.rr_depth;
        walks::FluxTallies t;
        t.arrivals = device_array<double>(p.flux_down);
        t.departures = device_array<double>(p.flux_up);
        t.arrivals_sun = device_array<double>(p.flux_direct);
        t.arrivals_sky = device_array<double>(p.flux_diffuse);
        AtomicTallySink sink;
        const walks::FluxRun<OptixTracer, AtomicTallySink> run{tracer, view, s, t, sink};
        if (view.scene.media_count > 0) walks::flux_photon_media(run, photon, scratch);
        else walks::flux_photon_surface(run, photon, scratch);
    });
}

// One forward photon, through media or over opaque surfaces only.
QARO_DEVICE void trace_forward_photon(bool media) {
    trace_launch_photon([media](const LaunchParams& p, const OptixTracer& tracer, const walks::PhotonView& view,
                                int64_t photon, DevicePhoton& scratch) {
        walks::ForwardSetup s;
        s.nx = p.grid_nx, s.ny = p.grid_ny, s.n_layers = p.num_layers, s.n_bands = static_cast<int32_t>(p.num_bands);
        s.layer_heights = device_array<const float>(p.layer_heights);
        s.cx = p.cell_size_x, s.cy = p.cell_size_y;
        s.energy = p.flux_scale;
        s.prob_sun = p.prob_sun;
        s.max_depth = p.max_depth, s.rr_depth = p.rr_depth;
        s.brf_directions = device_array<const float>(p.brf_dirs);
        s.num_brf_dirs = p.brf_dirs != 0 ? p.num_brf_dirs : 0;
        s.unit_brf_directions = media;
        s.terrain_instance_id = p.terrain_instance_id;
        walks::ForwardTallies t;
        t.grid = device_array<double>(p.fpar);
        t.grid_direct = device_array<double>(p.fpar_direct);
        t.grid_diffuse = device_array<double>(p.fpar_diffuse);
        if (p.per_leaf != 0 && p.leaf != 0) {
            t.leaf = device_array<double>(p.leaf);
            t.leaf_offsets = device_array<const int32_t>(p.leaf_offsets);
            t.n_triangles = p.num_leaf_elements;
        }
        t.brf = device_array<double>(p.brf);
        t.albedo = device_array<double>(p.albedo);
        t.terrain = device_array<double>(p.terrain);
        t.escaped = device_array<double>(p.escaped);
        t.incident = device_array<double>(p.incident);
        AtomicTallySink sink;
        const walks::ForwardRun<OptixTracer, AtomicTallySink> run{tracer, view, s, t, sink};
        if (media) walks::forward_photon_media(run, photon, scratch);
        else walks::forward_photon_surface(run, photon, scratch);
    });
}

}  // namespace qaro::optix::programs
