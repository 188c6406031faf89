// The CPU workers of a waveform-mode lidar run: pulses taken from a shared
// counter, each spread over the beam pattern and traced by the shared beam
// walk (core/walks/lidar_beam.hpp), then convolved with the pulse and searched
// for returns.
#include <algorithm>
#include <vector>

#include "core/lidar.hpp"
#include "core/walks/lidar_beam.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/lidar_simulator.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {

walks::LidarView lidar_view(const EmbreeSceneManager& scene, const lidar::RangeWindow& window, int32_t num_wavelengths,
                            float tan_half_angle, float pulse_energy, float sensor_area) {
    walks::LidarView v;
    v.scene = scene_view(scene);
    v.window = window;
    v.num_wavelengths = num_wavelengths;
    v.tan_half_angle = tan_half_angle;
    v.pulse_energy = pulse_energy;
    v.sensor_area = sensor_area;
    return v;
}

// Several workers run this at once on one shared run. Each keeps its own tracer, view and raw
// buffer, and writes to the blocks of the pulses it has taken, so the output needs no lock.
void lidar_waveform_worker(std::atomic<int32_t>& counter, const LidarWaveformRun& run) {
    const EmbreeTracer tracer(*run.scene, run.watertight);
    const walks::LidarView view = lidar_view(*run.scene, run.window, run.num_wavelengths, run.tan_half_angle,
                                             run.pulse_energy, run.sensor_area);
    // Floats in one pulse's waveform. With 200 bins and 2 wavelengths it is 400, so pulse 3 starts
    // at offset 1200 in the output.
    const size_t trace = static_cast<size_t>(run.window.num_bins) * run.num_wavelengths;
    std::vector<float> raw(trace, 0.0f);
    const walks::PulseRows rows{raw.data(), run.num_wavelengths};
    const lidar::BeamPattern& beam = *run.beam;
    for (;;) {
        if (run.pool != nullptr && run.pool->stopping()) return;
        // The atomic increment gives each pulse to one worker. The counter runs past num_pulses at
        // the end, once for each worker that finds no pulse left.
        const int32_t i = counter.fetch_add(1);
        if (i >= run.num_pulses) return;
        const float3 o = pulse_vector(run.pulse_origins, i);
        const float3 d = pulse_vector(run.pulse_directions, i);
        float3 t1, t2;
        coordinate_system(d, t1, t2);
        // The buffer is reused between pulses and the beam samples add up in it, so the previous
        // pulse's energy has to be cleared.
        std::fill(raw.begin(), raw.end(), 0.0f);
        for (int32_t k = 0; k < beam.count(); ++k) {
            const float3 ds = walks::beam_sample_direction(view, d, t1, t2, beam.offset_a[k], beam.offset_b[k]);
            walks::trace_beam_sample(tracer, view, o, ds, beam.weights[k], rows);
        }
        float* out = run.waveform + static_cast<size_t>(i) * trace;
        // Without a kernel the raw waveform is the output and the search for returns is skipped,
        // even if pulse_points is set.
        if (run.kernel == nullptr) {
            std::copy(raw.begin(), raw.end(), out);
            continue;
        }
        // Reads from raw and writes to out, so the convolution does not read bins it has already
        // overwritten.
        lidar::convolve_waveform(raw.data(), out, run.window.num_bins, run.num_wavelengths, *run.kernel);
        if (run.pulse_points != nullptr)
            lidar::append_waveform_peaks(out, run.window.num_bins, run.num_wavelengths, run.window, o, d, i,
                                         run.peak_threshold, run.max_returns, run.pulse_points[i]);
    }
}

}  // namespace qaro::embree
