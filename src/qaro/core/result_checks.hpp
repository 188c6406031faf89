#pragma once
// The last check of every run before its result is reported: a value that is
// not finite (overflow, 0/0 in a model) is an error of the run, never a result.
// Inputs within their domains keep results finite; what slips through raises
// std::runtime_error (Python RuntimeError) instead of being returned.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_checks.hpp"

namespace qaro::backend {

inline void require_finite_result(const float* values, size_t count, const char* run, const char* output) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            throw std::runtime_error(std::string(run) + " produced a non-finite value in " + output + " (element " +
                                     std::to_string(i) + " is " + input_detail::number_text(values[i]) +
                                     "); the inputs may lie at the edge of their domains");
}

inline void require_finite_result(const std::vector<float>& values, const char* run, const char* output) {
    require_finite_result(values.data(), values.size(), run, output);
}

}  // namespace qaro::backend
