#include "embree/worker_pool.hpp"

#include <thread>
#include <vector>

namespace qaro::embree {

int resolve_worker_count(int requested) {
    if (requested >= 1) return requested;
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : static_cast<int>(n);
}

void WorkerPool::fail(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(error);
        stop_.store(true, std::memory_order_relaxed);
    }
    ready_.notify_all();
}

// The calling thread's wait for its workers, polling for an interrupt.
void WorkerPool::wait_for_workers() {
    wait([&] { return finished_ == workers_; });
}

void WorkerPool::run(const std::function<void(int)>& worker, const std::function<void()>& observer) {
    stop_.store(false);
    error_ = nullptr;
    finished_ = 0;
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<size_t>(workers_));
        for (int t = 0; t < workers_; ++t) {
            threads.emplace_back([this, &worker, t] {
                try {
                    worker(t);
                } catch (...) {
                    fail(std::current_exception());
                }
                notify([&] { ++finished_; });
            });
        }
        if (observer) observer();
        wait_for_workers();
    } catch (...) {
        fail(std::current_exception());
    }
    for (std::thread& th : threads) th.join();
    if (error_) {
        std::exception_ptr error = std::move(error_);
        error_ = nullptr;
        std::rethrow_exception(error);
    }
}

}  // namespace qaro::embree
