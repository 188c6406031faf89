// Backward worker: the pixel loop of one worker around the camera walk of
// core/walks (seeding, scratch, accumulation), on the CPU scene.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "core/walks/camera_media_path.hpp"
#include "embree/backward_camera_view.hpp"
#include "embree/camera_packets.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

using backend::OwnedTurbidField;
using backend::TurbidObservationSourceKind;

// Per-worker scratch of one sample path, reset for every sample: throughput (B),
// radiance (B), event radiance (4 B or empty), order radiance ((M + 2) B or empty).
struct ScratchTally {
    const backend::OpticalProductRequest& request;
    int B;
    std::vector<double> throughput_values, radiance, event_radiance, order_radiance;
    double* throughput = nullptr;
    uint64_t ray_casts[3] = {0, 0, 0};  // by walks::RayKind

    // Sized once by the first reset; later resets only refill the values.
    void reset() {
        const size_t n = static_cast<size_t>(B);
        if (throughput_values.size() != n) {
            throughput_values.resize(n);
            radiance.resize(n);
            event_radiance.resize(request.event_aov ? 4 * n : 0);
            order_radiance.resize(request.scattering_order ? static_cast<size_t>(request.max_output_order + 2) * n : 0);
            throughput = throughput_values.data();
        }
        std::fill(throughput_values.begin(), throughput_values.end(), 1.0);
        std::fill(radiance.begin(), radiance.end(), 0.0);
        std::fill(event_radiance.begin(), event_radiance.end(), 0.0);
        std::fill(order_radiance.begin(), order_radiance.end(), 0.0);
    }

    void add(int order, int band, int event, double value) {
        accumulate_tally(radiance.data(), request, event_radiance.data(), B, order, order_radiance.data(), band, event,
                         value);
    }

    void count_ray_cast(walks::RayKind kind) { ++ray_casts[kind]; }
};

// The resident observation fields of the scene's Turbid instances. A field is
// resolved at this worker's first collision with its instance (a stale one
// throws there, as it would at every one); the tables stay fixed for a run.
struct ObservationFields {
    const EmbreeSceneManager& scene;
    std::unordered_map<uint64_t, const OwnedTurbidField*> known;
    float2 period = walks::tile_period({scene.scene_x_size, scene.scene_y_size, scene.repetitions});

    const OwnedTurbidField* find(int32_t instance, walks::LeafEmissionSource source) {
        const TurbidObservationSourceKind kind = source == walks::LeafEmissionSource::thermal
                                                     ? TurbidObservationSourceKind::thermal_emission
                                                     : TurbidObservationSourceKind::sif_emission;
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(instance)) << 8) | static_cast<uint8_t>(kind);
        const auto it = known.find(key);
        if (it != known.end()) return it->second;
        const OwnedTurbidField* field = scene.turbid_fields.observation_field_for_backend_instance(
            scene.turbid_domains, scene.turbid_states, instance, kind);
        known.emplace(key, field);
        return field;
    }

    float value(const OwnedTurbidField* field, int32_t instance, const float3& position, const float3& normal, int band,
                bool back_side) const {
        return scene.turbid_fields.spectral_value_of(*field, scene.turbid_domains, instance, &position.x, &normal.x,
                                                     static_cast<uint64_t>(band), back_side, period);
    }
};

void accumulate_sample(BackwardRun& run, const ScratchTally& sc, size_t pixel) {
    const size_t B = static_cast<size_t>(run.bands);
    const size_t L = run.sum.size();
    for (size_t b = 0; b < B; ++b) {
        const size_t i = pixel * B + b;
        const double v = sc.radiance[b];
        run.sum[i] += v;
        if (!run.sum_sq.empty()) run.sum_sq[i] += v * v;
        if (!run.event_layers.empty())
            for (size_t k = 0; k < 4; ++k) run.event_layers[k * L + i] += sc.event_radiance[k * B + b];
        if (!run.order_layers.empty() && run.request.scattering_order) {
            const size_t layers = static_cast<size_t>(run.request.max_output_order + 2);
            for (size_t k = 0; k < layers; ++k) run.order_layers[k * L + i] += sc.order_radiance[k * B + b];
        }
    }
}

using Walk = walks::CameraWalk<EmbreeTracer, RNG, ScratchTally, ObservationFields>;

// The pixels of one row of a pass, one at a time: every path traced on its own
// (scenes with media).
uint64_t trace_row(BackwardRun& run, Walk& walk, int y, uint64_t s) {
    const int W = run.width;
    uint64_t samples = 0;
    for (int x = 0; x < W; ++x) {
        const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(W) + static_cast<uint64_t>(x);
        float3 origin, direction;
        if (!walks::start_camera_ray(walk, run.scene.sensor, x, y, p, s, origin, direction)) continue;
        walk.tally.reset();
        walks::trace_camera_path(walk, origin, direction);
        accumulate_sample(run, walk.tally, p);
        ++samples;
    }
    return samples;
}

// The pixels of one row of a surface-only scene in blocks: the block's camera
// rays are drawn pixel by pixel (each stream kept where its draws left it) and
// traced in one packet; then each path goes on from its first hit, in pixel
// order, with its own stream.
uint64_t trace_row_in_packets(BackwardRun& run, Walk& walk, int y, uint64_t s) {
    const int W = run.width;
    uint64_t samples = 0;
    CameraPacket packet;
    uint64_t pixels[kCameraPacketWidth];
    RNG streams[kCameraPacketWidth];
    for (int x0 = 0; x0 < W; x0 += kCameraPacketWidth) {
        packet.count = 0;
        for (int x = x0; x < W && x < x0 + kCameraPacketWidth; ++x) {
            const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(W) + static_cast<uint64_t>(x);
            float3 origin, direction;
            if (!walks::start_camera_ray(walk, run.scene.sensor, x, y, p, s, origin, direction)) continue;
            const int k = packet.count++;
            pixels[k] = p;
            streams[k] = walk.rng;
            packet.rays[k] = walks::first_camera_ray(walk, origin, direction);
        }
        if (packet.count == 0) continue;
        trace_camera_packet(run.scene, walk.tracer, packet);
        for (int k = 0; k < packet.count; ++k) {
            walk.rng = streams[k];
            walk.tally.reset();
            walks::trace_surface_path_from(walk, packet.rays[k], &packet.hits[k]);
            accumulate_sample(run, walk.tally, pixels[k]);
            ++samples;
        }
    }
    return samples;
}

// Claims row y when no worker holds it and it has passes left; `pass` is then
// the pass to trace. The claim sees everything the row's previous holder added.
bool claim_row(BackwardRun& run, int y, int& pass) {
    std::atomic<int64_t>& state = run.row_states[y];
    int64_t seen = state.load(std::memory_order_acquire);
    if ((seen & 1) != 0 || (seen >> 1) >= run.spp) return false;
    if (!state.compare_exchange_strong(seen, seen | 1, std::memory_order_acq_rel)) return false;
    pass = static_cast<int>(seen >> 1);
    return true;
}

// Looks at every row once, from the shared search start on, for one to claim;
// -1 when there is none. A worker that finds none can stop: every row with
// passes left is held, and its holder takes it again after each pass.
int claim_some_row(BackwardRun& run, int& pass) {
    const uint64_t H = static_cast<uint64_t>(run.height);
    const uint64_t start = run.next_row.fetch_add(1, std::memory_order_relaxed);
    for (uint64_t k = 0; k < H; ++k) {
        const int y = static_cast<int>((start + k) % H);
        if (claim_row(run, y, pass)) return y;
    }
    return -1;
}

// Releases row y with `pass` traced. A progress observer waits for the rows'
// passes: then the release happens under the pool's lock and wakes it; without
// one, nothing waits for a row and the release wakes nobody.
void release_row(BackwardRun& run, WorkerPool& pool, int y, int pass) {
    const auto release = [&] { run.row_states[y].store(2 * (static_cast<int64_t>(pass) + 1), std::memory_order_release); };
    if (run.reports_progress) pool.notify(release);
    else release();
}

}  // namespace

void backward_worker(int t, BackwardRun& run, WorkerPool& pool) {
    const EmbreeSceneManager& scene = run.scene;
    const walks::CameraView view = backward_camera_view(run);
    const EmbreeTracer tracer(scene);
    RNG rng;
    ScratchTally tally{run.request, run.bands, {}, {}, {}, {}, nullptr, {}};
    ObservationFields fields{scene, {}};
    Walk walk{tracer, view, rng, tally, fields};
    const bool packets = view.scene.media_count == 0;
    uint64_t samples = 0;
    int pass = 0;
    for (int y; !pool.stopping() && (y = claim_some_row(run, pass)) >= 0;) {
        const uint64_t s = static_cast<uint64_t>(pass);
        samples += packets ? trace_row_in_packets(run, walk, y, s) : trace_row(run, walk, y, s);
        release_row(run, pool, y, pass);
    }
    run.samples.fetch_add(samples);
    for (int k = 0; k < 3; ++k) run.ray_casts[k].fetch_add(tally.ray_casts[k]);
}

}  // namespace qaro::embree
