#pragma once
// How the OptiX runs split their work into launches, and the size checks made
// before anything is allocated. Plain arithmetic, tested on the host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qaro::optix {

// ---- backward run: passes of at most 16 samples, launches of whole rows ----

constexpr int kMaxPassSamples = 16;
constexpr int64_t kMaxLaunchPixels = 4194304;

struct SamplePass {
    uint32_t sample_offset;
    uint32_t pass_spp;
};

// Passes covering spp samples; none for spp <= 0.
std::vector<SamplePass> sample_passes(int spp);

struct RowBatch {
    uint32_t row_offset;
    uint32_t row_count;
};

// Rows per launch: at most kMaxLaunchPixels pixels of whole rows, at least one
// row.
int rows_per_launch(int width, int height);
// The row batches of one pass.
std::vector<RowBatch> row_batches(int height, int rows_per_launch);

// ---- photon runs: batches of at most 2097152 photons in 1024-wide launches
// ----

constexpr int64_t kPhotonLaunchWidth = 1024;
constexpr int64_t kMaxBatchPhotons = 2097152;

struct PhotonBatch {
    int64_t photons;  // photons traced by this launch
    uint32_t rows;    // launch height (width 1024)
};

// Paths the per-path buffers must hold: min(num_photons, 2097152) rounded up to
// 1024.
int64_t photon_batch_capacity(int64_t num_photons);
// The batches of a run of num_photons (none for num_photons <= 0).
std::vector<PhotonBatch> photon_batches(int64_t num_photons);

// ---- size checks ----

// A product of element counts, refused when it overflows 64 bits or exceeds a
// signed 32-bit device index (std::invalid_argument "<what> exceeds native
// device indexing").
size_t checked_device_elements(std::initializer_list<uint64_t> dims, const char* what);

// Milliseconds since `start` (nanosecond clock ticks / 1e6), as progress reports them.
float elapsed_ms(std::chrono::system_clock::time_point start);

// ---- persistent buffers ----

// New capacity of a growable buffer asked for `request` bytes: unchanged for a
// request of 0 or within the capacity, else the request or capacity x 1.5.
size_t grown_capacity(size_t capacity, size_t request);

// ---- multiband energy balance: chunks of at most 64 bands ----

constexpr int kMaxBandsPerLaunch = 64;

struct BandChunk {
    int first_band;
    int band_count;
};

std::vector<BandChunk> band_chunks(int n_bands);

// ---- seeds ----

// Launch index of a seeded run: the seed's high and low 32-bit halves XORed and
// kept to 31 bits (a non-negative signed index on the device).
uint32_t launch_seed(uint64_t seed);

// Launch index of every energy-balance transport: the same streams on every
// call, whatever the scene's temperatures.
constexpr uint32_t kEnergyBalanceLaunchIndex = 0;

// The per-pixel generator of the microwave runs, seeded like the reference
// PCG32 generator with initial state 31 + 17 i and sequence 7 + 13 i.
struct PixelRng {
    uint64_t state;
    uint64_t increment;
};
PixelRng pixel_rng(uint64_t pixel);

}  // namespace qaro::optix
