#pragma once
// Worker threads of one CPU run. Every CPU renderer starts its workers through
// WorkerPool::run, so that an exception in any worker, or in the caller's own
// observer (a progress callback that raises), stops the other workers, joins all
// threads and is rethrown on the calling thread instead of ending the process.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace qaro::embree {

// Progress of a run: (done, total, elapsed milliseconds); empty means no progress.
using ProgressCallback = std::function<void(long, long, float)>;

// `requested` when it is at least 1, else the hardware concurrency (at least 1).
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
    // the run is stopping; false when stopping.
    template <typename Done>
    bool wait(Done&& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || done(); });
        return !stop_.load(std::memory_order_relaxed);
    }

private:
    void fail(std::exception_ptr error);

    int workers_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::exception_ptr error_;
};

}  // namespace qaro::embree
