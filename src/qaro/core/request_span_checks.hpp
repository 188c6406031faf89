#pragma once
// The shared length and finiteness checks applied to request-view spans.
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/request_views.hpp"

namespace qaro::backend {

template <typename T>
inline void check_span(const RequestSpan<T>& span, size_t expected, const char* name) {
    check_buffer(span.data, span.size, expected, name);
}

inline void check_finite_span(const FloatSpan& span, const char* name) {
    require_finite_values(span.data, span.size, name);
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
