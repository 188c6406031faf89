#pragma once
// The shared length and finiteness checks applied to request-view spans.
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "core/request_views.hpp"

namespace qaro::backend {

template <typename T>
inline void check_span(const RequestSpan<T>& span, size_t expected, const char* name) {
    check_buffer(span.data, span.size, expected, name);
}

// Branch-free scans over whole arrays (they vectorise); the reporting checks run
// only once a scan has found something.
inline bool all_finite(const float* values, size_t count) {
    int finite = 1;
    for (size_t i = 0; i < count; ++i) finite &= std::fabs(values[i]) <= 3.4028235e38f;
    return finite != 0;
}

inline bool any_negative(const FloatSpan& span) {
    int negative = 0;
    for (size_t i = 0; i < span.size; ++i) negative |= span.data[i] < 0.0f;
    return negative != 0;
}

inline bool any_above(const FloatSpan& span, float limit) {
    int above = 0;
    for (size_t i = 0; i < span.size; ++i) above |= span.data[i] > limit;
    return above != 0;
}

// Beyond the physical domains of input_checks.hpp (the values are known to be finite).
inline bool above_temperature_domain(float kelvin) { return kelvin > kMaxTemperature; }
inline bool above_radiance_domain(float value) { return value > kMaxRadiance; }

inline void check_finite_span(const FloatSpan& span, const char* name) {
    if (!all_finite(span.data, span.size)) require_finite_values(span.data, span.size, name);
}

// Length check followed at once by the finiteness check of the same array.
inline void check_float_span(const FloatSpan& span, size_t expected, const char* name) {
    check_span(span, expected, name);
    check_finite_span(span, name);
}

inline bool is_finite(float value) { return std::fabs(value) <= 3.4028235e38f; }

inline void fail_if(bool failed, const char* message) {
    if (failed) throw std::invalid_argument(message);
}

}  // namespace qaro::backend
