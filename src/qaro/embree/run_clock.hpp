#pragma once
// Wall-clock time of a CPU run as reported to progress callbacks.
#include <chrono>

namespace qaro::embree {

// Milliseconds since `start`: the nanosecond count as f32, divided by 1e6.
inline float elapsed_milliseconds(std::chrono::system_clock::time_point start) {
    const auto elapsed = std::chrono::system_clock::now() - start;
    return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0f;
}

}  // namespace qaro::embree
