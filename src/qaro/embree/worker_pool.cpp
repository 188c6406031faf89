#include "embree/worker_pool.hpp"

#if defined(__linux__)
#include <sched.h>

#include <cerrno>
#endif

#include <thread>
#include <vector>

namespace qaro::embree {
namespace {

// CPUs the calling thread may run on: its affinity mask, which taskset, a batch
// scheduler's cpuset or a container narrow to a few of the machine's; 0 when
// the mask cannot be read.
int allowed_cpu_count() {
#if defined(__linux__)
    // The kernel refuses a set smaller than its own mask (EINVAL): grow it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int read = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int count = read == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read == 0) return count;
        if (error != EINVAL) return 0;
    }
#endif
    return 0;
}

}  // namespace

int resolve_worker_count(int requested) {
    if (requested >= 1) return requested;
    const int allowed = allowed_cpu_count();
    if (allowed >= 1) return allowed;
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
