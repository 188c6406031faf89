#pragma once
// Readers-writer guard of a scene shared between Python threads. Queries and runs
// hold it shared, everything that changes the scene holds it exclusively, so a
// query that runs without the interpreter lock never sees the scene rebuilt or
// cleared under it.
//
// Waiting never happens with the interpreter lock held (the lock holder may need
// it to finish). A thread that already holds the scene's lock (a progress
// callable running inside a run, for example) nests: reading inside reading or
// writing is free, and changing a scene this thread is reading throws.
#include <pybind11/pybind11.h>

#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qaro::module {

enum class SceneAccess { read, write };

class SceneAccessLock {
public:
    // `gil_held`: the calling thread holds the interpreter lock and must drop it while waiting.
    SceneAccessLock(std::shared_mutex& mutex, SceneAccess mode, bool gil_held = true) : mutex_(mutex), mode_(mode) {
        for (const auto& [held_mutex, held_mode] : held()) {
            if (held_mutex != &mutex) continue;
            if (mode == SceneAccess::write && held_mode == SceneAccess::read)
                throw std::runtime_error(
                    "the scene cannot be changed while a query or run on it is in progress on this thread");
            return;  // nested inside this thread's own lock
        }
        if (!try_acquire()) {
            if (gil_held) {
                pybind11::gil_scoped_release release;
                acquire();
            } else {
                acquire();
            }
        }
        owns_ = true;
        held().emplace_back(&mutex_, mode_);
    }

    ~SceneAccessLock() {
        if (!owns_) return;
        auto& h = held();
        for (auto it = h.rbegin(); it != h.rend(); ++it) {
            if (it->first == &mutex_) {
                h.erase(std::next(it).base());
                break;
            }
        }
        if (mode_ == SceneAccess::write) mutex_.unlock();
        else mutex_.unlock_shared();
    }

    SceneAccessLock(const SceneAccessLock&) = delete;
    SceneAccessLock& operator=(const SceneAccessLock&) = delete;

private:
    static std::vector<std::pair<const std::shared_mutex*, SceneAccess>>& held() {
        static thread_local std::vector<std::pair<const std::shared_mutex*, SceneAccess>> locks;
        return locks;
    }
    bool try_acquire() { return mode_ == SceneAccess::write ? mutex_.try_lock() : mutex_.try_lock_shared(); }
    void acquire() {
        if (mode_ == SceneAccess::write) mutex_.lock();
        else mutex_.lock_shared();
    }

    std::shared_mutex& mutex_;
    SceneAccess mode_;
    bool owns_ = false;
};

}  // namespace qaro::module
