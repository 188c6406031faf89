#pragma once
// Runs worker(k) for k = 0 .. n-1 on n threads and joins them all; the first
// exception of a worker, or of a thread start, is rethrown on the caller once
// every started thread has ended.
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qaro::embree {

template <typename Worker>
void run_transport_workers(int n, Worker&& worker) {
    std::exception_ptr first_error;
    std::mutex error_mutex;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    auto guarded = [&](int k) {
        try {
            worker(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
        }
    };
    try {
        for (int k = 0; k < n; ++k) threads.emplace_back(guarded, k);
    } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace qaro::embree
