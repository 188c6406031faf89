#pragma once
// Per-candidate work of the sampler, split into chunks that the threads of one
// OpenMP team take in turn through tasks. A sampling run keeps one team for all
// its batches (in_one_team): starting a team costs little on an idle machine
// but tens of milliseconds on a loaded one, where every thread must be
// scheduled before the team can start or end, so a team per batch would
// dominate the run. With tasks the calling thread never waits for a thread that
// is not running: it works through the chunks itself and idle threads join in
// when they can. The calling thread polls for an interrupt between its chunks.
// Each item depends only on its index, so the split changes no result.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/run_interrupt.hpp"

namespace qaro::turbid {

namespace chunk_detail {

// One for_each_chunk call: its stop flag, first exception and poll clock.
class ChunkRun {
public:
    ChunkRun(uint64_t n, uint64_t chunk, uint64_t quota = 0) : n_(n), chunk_(chunk), quota_(quota) {}

    uint64_t chunks() const { return (n_ + chunk_ - 1) / chunk_; }

    // Runs the chunks not yet taken, one after another, until none is left or
    // one has failed; never throws.
    template <typename Body>
    void work(const Body& body) {
        const uint64_t chunks = this->chunks();
        while (!stop_.load(std::memory_order_relaxed)) {
            const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks) return;
            try {
                const uint64_t begin = k * chunk_, end = std::min(n_, (k + 1) * chunk_);
                if constexpr (std::is_void_v<decltype(body(begin, end))>)
                    body(begin, end);
                else
                    count(body(begin, end));
                if (omp_get_thread_num() == 0) poll();
            } catch (...) {
#pragma omp critical(qaro_turbid_chunk_error)
                if (!error_) error_ = std::current_exception();
                stop_.store(true, std::memory_order_relaxed);
            }
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Chunks are taken in order, so once the finished ones have counted the
    // quota, the first `quota` counted items all lie in chunks already taken.
    void count(uint64_t c) {
        if (counted_.fetch_add(c, std::memory_order_relaxed) + c >= quota_) stop_.store(true, std::memory_order_relaxed);
    }

    // Only the calling thread (number 0 of the team) polls: the poll may need
    // the interpreter, which that thread holds.
    void poll() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll_ < std::chrono::milliseconds(kInterruptPollMilliseconds)) return;
        last_poll_ = now;
        poll_run_interrupt();
    }

    uint64_t n_, chunk_, quota_;
    std::atomic<uint64_t> next_{0}, counted_{0};
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
    std::chrono::steady_clock::time_point last_poll_ = std::chrono::steady_clock::now();
};

// One task per other thread of the team takes chunks in turn, and so does the
// calling thread itself, which therefore keeps polling while chunks are left.
// The wait is for these tasks alone (a task group), not for other tasks the
// caller started before, which may run on beside the chunks.
template <typename Body>
void run_chunk_tasks(ChunkRun& run, const Body& body) {
    const uint64_t helpers = std::min<uint64_t>(run.chunks(), static_cast<uint64_t>(omp_get_num_threads())) - 1;
#pragma omp taskgroup
    {
        for (uint64_t h = 0; h < helpers; ++h) {
#pragma omp task default(shared)
            run.work(body);
        }
        run.work(body);
    }
}

// run_chunk_tasks on the current team or, outside one, on a team of its own;
// rethrows the first exception once every chunk has finished.
template <typename Body>
void run_chunks_on_team(ChunkRun& run, const Body& body) {
    if (omp_get_level() > 0) {
        run_chunk_tasks(run, body);
    } else {
#pragma omp parallel
#pragma omp masked
        run_chunk_tasks(run, body);
    }
    run.rethrow();
}

}  // namespace chunk_detail

// Runs `call()` on the calling thread inside one OpenMP team whose other threads
// serve the chunks that `call` hands out through for_each_chunk; returns its
// result or rethrows its exception once the team has ended. Inside a team
// already, `call` just runs there.
template <typename Call>
auto in_one_team(const Call& call) -> decltype(call()) {
    if (omp_get_level() > 0) return call();
    std::optional<decltype(call())> result;
    std::exception_ptr error;
#pragma omp parallel
#pragma omp masked
    {
        try {
            result.emplace(call());
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// Runs body(begin, end) over [0, n) in chunks of `chunk` items, on the current
// team or, outside one, on a team of its own; a single chunk runs on the
// calling thread. The first exception (an interrupt included) stops the chunks
// not yet started and is rethrown once every chunk has finished.
template <typename Body>
void for_each_chunk(uint64_t n, uint64_t chunk, const Body& body) {
    if (n == 0) return;
    if (n <= chunk) {
        body(0, n);
        return;
    }
    chunk_detail::ChunkRun run(n, chunk);
    chunk_detail::run_chunks_on_team(run, body);
}

// for_each_chunk for a body that returns how many of its items count towards
// `quota`: no chunk is started once the finished ones have counted `quota`
// (every chunk runs when they never do). The chunks before the one holding
// the quota-th counted item have all run when it returns.
template <typename Body>
void for_each_chunk_until(uint64_t n, uint64_t chunk, uint64_t quota, const Body& body) {
    if (n == 0) return;
    if (n <= chunk) {
        body(0, n);
        return;
    }
    chunk_detail::ChunkRun run(n, chunk, quota);
    chunk_detail::run_chunks_on_team(run, body);
}

// Boundaries of this many triangles are prepared and sampled over an OpenMP
// team (in_one_team); the work on smaller ones stays on the calling thread,
// where handing it to other threads would cost more than it saves (on a loaded
// machine a task taken by a thread that is not running waits for it).
constexpr uint64_t kTeamBoundaryTriangles = 4096;

// True when work on a boundary of `triangles` goes to the current team.
inline bool boundary_work_in_team(uint64_t triangles) {
    return triangles >= kTeamBoundaryTriangles && omp_get_level() > 0;
}

// for_each_chunk on the current team for a boundary of `triangles` that
// boundary_work_in_team sends there, else all of [0, n) on the calling thread.
template <typename Body>
void for_each_boundary_chunk(uint64_t triangles, uint64_t n, uint64_t chunk, const Body& body) {
    if (boundary_work_in_team(triangles)) {
        for_each_chunk(n, chunk, body);
    } else if (n != 0) {
        body(0, n);
    }
}

}  // namespace qaro::turbid
