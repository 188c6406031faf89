#pragma once
// Worker threads of one CPU run. Every CPU renderer starts its workers through
// WorkerPool::run, so that an exception in any worker, or in the caller's own
// observer (a progress callback that raises), stops the other workers, joins all
// threads and is rethrown on the calling thread instead of ending the process.
// While it waits, the calling thread polls for a pending interrupt (Ctrl-C) at
// least every kInterruptPollMilliseconds; an interrupt stops the workers the same
// way and leaves the run as the poll's exception.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "core/run_interrupt.hpp"

namespace qaro::embree {

// Progress of a run: (done, total, elapsed milliseconds); empty means no progress.
using ProgressCallback = std::function<void(long, long, float)>;

// `requested` when it is at least 1, else the number of CPUs the calling thread
// may run on (its affinity mask; the hardware concurrency where that cannot be
// read), at least 1.
int resolve_worker_count(int requested);

class WorkerPool {
public:
    explicit WorkerPool(int workers) : workers_(workers < 1 ? 1 : workers) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return workers_; }

    // Runs worker(t) for t = 0 .. size() - 1 on their own threads while the calling
    // thread runs `observer` (if any); returns once every thread has joined. The
    // first exception of a worker or of the observer is rethrown here.
    void run(const std::function<void(int)>& worker, const std::function<void()>& observer = {});

    // Workers poll this between work items and return early when it is set.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    // The same check for long loops inside one work item, made every 256th step.
    bool stopping_at(int64_t step) const { return (step & 255) == 255 && stopping(); }

    // Applies `update` under the pool's lock and wakes the observer.
    template <typename Update>
    void notify(Update&& update) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            update();
        }
        ready_.notify_one();
    }

    // Observer side: waits until `done()` holds (checked under the pool's lock) or
    // the run is stopping; false when stopping. Polls for an interrupt meanwhile
    // (its exception leaves this call).
    template <typename Done>
    bool wait(Done&& done) {
        for (;;) {
            poll_run_interrupt();
            std::unique_lock<std::mutex> lock(mutex_);
            const bool ready = ready_.wait_for(lock, std::chrono::milliseconds(kInterruptPollMilliseconds),
                                               [&] { return stop_.load(std::memory_order_relaxed) || done(); });
            if (ready) return !stop_.load(std::memory_order_relaxed);
        }
    }

private:
    void fail(std::exception_ptr error);
    void wait_for_workers();

    int workers_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::exception_ptr error_;
    int finished_ = 0;  // workers that have returned
};

}  // namespace qaro::embree
