#pragma once
// The batch loop shared by the forward and flux photon runs: photons go in
// batches of 1,000,000 with the workers started anew for each batch (for each
// round, in a run that logs additions to a shared table), and the caller's
// progress callback runs on the calling thread between batches. Each photon's
// random stream depends only on its index, and the photons are dealt to tally
// slots in fixed chunks that each slot traces in order, whichever worker does
// it: a run gives the same result on every call, and another worker count
// changes nothing but the order of the final additions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "embree/photon_emission.hpp"
#include "embree/run_clock.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {

constexpr int64_t kPhotonBatchSize = 1000000;
// Photons of one chunk: the unit a worker takes at a time.
constexpr int64_t kPhotonChunk = 64;
// Photons between two applications of the shared-table logs: bounds the logs.
constexpr int64_t kLoggedPhotonRound = 65536;

// Tally slots of a run on `workers` workers: one more than the workers, so that a
// worker never waits for a slot while another is slow.
inline int photon_tally_slots(int workers) { return workers > 1 ? workers + 1 : 1; }

// The chunks of photons [first, end): chunk c belongs to slot c mod S. A free
// worker takes the next chunk of the free slot that is furthest behind, so each
// slot's chunks are traced in order, one at a time, and what each slot tallies
// does not depend on which worker traced it or when.
class PhotonChunks {
public:
    PhotonChunks(int64_t first, int64_t end, int slots);
    // The next chunk: its slot and photon range [begin, stop); false when every
    // slot with chunks left is taken (their holders finish them).
    bool take(int& slot, int64_t& begin, int64_t& stop);
    void release(int slot);

private:
    int64_t chunk_begin(int slot) const { return first_ + kPhotonChunk * (next_[slot] * slots_ + slot); }

    std::mutex mutex_;
    int64_t first_, end_;
    int slots_;
    std::vector<int64_t> next_;  // per slot: its next chunk, counted within the slot
    std::vector<uint8_t> held_;
};

// Tally grid extent: the periodic tile when both sizes are set, else the
// sensor's orthographic footprint.
std::pair<float, float> photon_domain_extent(const EmbreeSceneManager& scene);

// Refuses a run whose band count differs from the scene's (the spectral table is
// laid out by the scene's), and scenes the run would read outside of.
void check_photon_scene(const EmbreeSceneManager& scene, const char* run, int n_bands);

// Photons [first, end) on the pool, dealt to `slots` tally slots.
template <typename Trace>
void trace_photon_range(int64_t first, int64_t end, int slots, WorkerPool& pool, Trace& trace) {
    PhotonChunks chunks(first, end, slots);
    pool.run([&](int) {
        Photon photon;
        int slot = 0;
        int64_t begin = 0, stop = 0;
        while (!pool.stopping() && chunks.take(slot, begin, stop)) {
            for (int64_t p = begin; p < stop; ++p) trace(slot, p, photon);
            chunks.release(slot);
        }
    });
}

// trace(slot, photon_index, photon_scratch) for every photon of [0, n), with
// photon_tally_slots(threads) slots. A run that logs additions to a shared table
// passes `after_round`, which the calling thread runs after every round of
// kLoggedPhotonRound photons.
template <typename Trace>
void run_photon_batches(int64_t num_photons, int threads, const ProgressCallback& progress,
                        std::chrono::system_clock::time_point start, Trace&& trace,
                        const std::function<void()>& after_round = {}) {
    const int64_t batches = (num_photons + kPhotonBatchSize - 1) / kPhotonBatchSize;
    const int64_t round = after_round ? kLoggedPhotonRound : kPhotonBatchSize;
    const int slots = photon_tally_slots(threads);
    for (int64_t k = 0; k < batches; ++k) {
        const int64_t first = k * kPhotonBatchSize;
        const int64_t end = std::min(first + kPhotonBatchSize, num_photons);
        WorkerPool pool(threads);
        for (int64_t r = first; r < end; r += round) {
            trace_photon_range(r, std::min(r + round, end), slots, pool, trace);
            if (after_round) after_round();
        }
        if (progress) progress(static_cast<long>(end), static_cast<long>(num_photons), elapsed_milliseconds(start));
    }
}

// Fills a slot's tally with n zeros. Its storage runs a cache line past the
// last element, so that the tallies of two slots never share a cache line.
inline void make_tally(std::vector<double>& tally, size_t n) {
    tally.assign(n, 0.0);
    tally.reserve(n + 8);
}

// The tally's values for the transport, null when the run keeps no such tally.
inline double* tally_data(std::vector<double>& tally) { return tally.empty() ? nullptr : tally.data(); }

// Element-wise sum over the slots' copies (in slot order), rounded to f32.
template <typename Accumulators>
std::vector<float> sum_over_slots(const std::vector<Accumulators>& per_worker,
                                    std::vector<double> Accumulators::*field) {
    if (per_worker.empty()) return {};
    std::vector<double> total((per_worker.front().*field).size(), 0.0);
    for (const Accumulators& a : per_worker)
        for (size_t i = 0; i < total.size(); ++i) total[i] += (a.*field)[i];
    return std::vector<float>(total.begin(), total.end());
}

}  // namespace qaro::embree
