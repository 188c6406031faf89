/*
 * Splits samples, rows, photons and bands into launches of bounded size, and derives buffer
 * capacities and seeds. The splitters step through their range in order without gaps, and the last
 * piece takes the remainder.
 */
#include "optix/run_planning.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"

namespace qaro::optix {

std::vector<SamplePass> sample_passes(int spp) {
    std::vector<SamplePass> passes;
    // For spp = 40 the passes are (0, 16), (16, 16) and (32, 8).
    for (int s = 0; s < spp; s += kMaxPassSamples)
        passes.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(std::min(kMaxPassSamples, spp - s))});
    return passes;
}

int rows_per_launch(int width, int height) {
    if (width <= 0) return height;
    const int64_t rows = std::min<int64_t>(kMaxLaunchPixels / width, height);
    // A width above kMaxLaunchPixels divides to 0 rows; raising it to 1 keeps row_batches from
    // returning an empty list.
    return static_cast<int>(std::max<int64_t>(rows, 1));
}

std::vector<RowBatch> row_batches(int height, int rows) {
    std::vector<RowBatch> batches;
    if (rows < 1) return batches;
    for (int64_t y = 0; y < height; y += rows)
        batches.push_back({static_cast<uint32_t>(y), static_cast<uint32_t>(std::min<int64_t>(rows, height - y))});
    return batches;
}

int64_t photon_batch_capacity(int64_t num_photons) {
    const int64_t n = std::min(std::max<int64_t>(num_photons, 0), kMaxBatchPhotons);
    // 1500 photons round up to 2048. The photon cap is itself a multiple of the launch width, so
    // rounding cannot exceed it.
    return (n + kPhotonLaunchWidth - 1) / kPhotonLaunchWidth * kPhotonLaunchWidth;
}

std::vector<PhotonBatch> photon_batches(int64_t num_photons) {
    std::vector<PhotonBatch> batches;
    const int64_t capacity = photon_batch_capacity(num_photons);
    for (int64_t done = 0; done < num_photons;) {
        // 3000000 photons split into 2097152 in 2048 rows and 902848 in 882 rows, the last row
        // only partly filled. Capacity is positive whenever the loop runs, so it ends.
        const int64_t n = std::min(num_photons - done, capacity);
        batches.push_back({n, static_cast<uint32_t>((n + kPhotonLaunchWidth - 1) / kPhotonLaunchWidth)});
        done += n;
    }
    return batches;
}

size_t checked_device_elements(std::initializer_list<uint64_t> dims, const char* what) {
    const size_t n = backend::checked_element_count(dims, what);
    backend::require_native_index(n, what);
    return n;
}

float elapsed_ms(std::chrono::system_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    return static_cast<float>(static_cast<double>(ns.count()) / 1e6);
}

size_t grown_capacity(size_t capacity, size_t request) {
    if (request == 0 || request <= capacity) return capacity;
    if (capacity == 0) return request;
    // Growing by at least half limits how often slowly rising requests reallocate: from 1000, a
    // request of 1100 gives 1500 and one of 4000 gives 4000.
    return std::max(request, capacity + capacity / 2);
}

std::vector<BandChunk> band_chunks(int n_bands) {
    std::vector<BandChunk> chunks;
    for (int b = 0; b < n_bands; b += kMaxBandsPerLaunch)
        chunks.push_back({b, std::min(kMaxBandsPerLaunch, n_bands - b)});
    return chunks;
}

uint32_t launch_seed(uint64_t seed) {
    return (static_cast<uint32_t>(seed >> 32) ^ static_cast<uint32_t>(seed)) & 0x7FFFFFFFu;
}

PixelRng pixel_rng(uint64_t i) {
    PixelRng r;
    r.increment = (14 + 26 * i) | 1u;  // sequence 7 + 13 i, shifted left with the low bit set
    // PCG32 seeding folded into one expression: the first step from state zero leaves the
    // increment, the initial state is added, and a second step follows. Unsigned wraparound is
    // part of the arithmetic.
    r.state = (r.increment + 31 + 17 * i) * 6364136223846793005ull + r.increment;
    return r;
}

}  // namespace qaro::optix
