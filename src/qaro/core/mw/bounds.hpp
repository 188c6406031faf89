#pragma once
// Bounds of the microwave models. A NaN value passes through them unchanged, so
// invalid inputs stay visible in the results.
#include <cmath>
#include <limits>

#include "core/vec.hpp"

namespace qaro::mw {

QARO_HD float at_least(float v, float lo) { return v < lo ? lo : v; }
QARO_HD float at_most(float v, float hi) { return v > hi ? hi : v; }
QARO_HD float clamp_to(float v, float lo, float hi) { return at_most(at_least(v, lo), hi); }

// The result of a computation that cannot be carried out.
QARO_HD float quiet_nan() {
#if defined(__CUDA_ARCH__)
    return nanf("");
#else
    return std::numeric_limits<float>::quiet_NaN();
#endif
}

// Every evaluator uses the magnitude of an incidence cosine, kept off grazing.
QARO_HD float incidence_cosine(float cosine) { return at_least(std::fabs(cosine), 0.001f); }

}  // namespace qaro::mw
