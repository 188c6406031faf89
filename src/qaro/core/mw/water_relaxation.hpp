#pragma once
// Debye relaxation of free water (Klein and Swift 1977): 2·pi times the
// relaxation time in seconds at a temperature in degrees Celsius, so that
// frequency times this value is the relaxation term f/f_0.
#include "core/vec.hpp"

namespace qaro::mw {

QARO_HD float water_relaxation_polynomial(float celsius) {
    const float t = celsius;
    return 1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t;
}

}  // namespace qaro::mw
