// Lets one formula header compile as C++ (host and CUDA device code) and as GLSL.
// A shader defines QARO_GLSL before including this; C++ includes it before
// opening the namespace that receives the shared formulas.
#ifndef QARO_SHADER_SHARED_H
#define QARO_SHADER_SHARED_H

#ifdef QARO_GLSL

#define QARO_HD
#define QARO_CONST const
#define QARO_INIT(value)
#define qexp exp
#define qsqrt sqrt
#define qabs abs
#define qmin min
#define qmax max
#define qacos acos
#define qatan2 atan
#define qisnan isnan
#define qisinf isinf
#define QARO_COUNT_TEMPLATE
#define QARO_COUNT int

#else

#include <cmath>

#include "core/vec.hpp"

#define QARO_CONST constexpr
#define QARO_INIT(value) = value
// Iteration budgets: GLSL counts in int, the host in whatever type the caller passes.
#define QARO_COUNT_TEMPLATE template <typename Count>
#define QARO_COUNT Count

namespace qaro {

// The C++ side keeps the IEEE min/max (a NaN operand yields the other one).
QARO_HD float qexp(float x) { return std::exp(x); }
QARO_HD float qsqrt(float x) { return std::sqrt(x); }
QARO_HD float qabs(float x) { return std::fabs(x); }
QARO_HD float qmin(float a, float b) { return std::fmin(a, b); }
QARO_HD float qmax(float a, float b) { return std::fmax(a, b); }
QARO_HD float qacos(float x) { return std::acos(x); }
QARO_HD float qatan2(float y, float x) { return std::atan2(y, x); }
QARO_HD bool qisnan(float x) { return std::isnan(x); }
QARO_HD bool qisinf(float x) { return std::isinf(x); }

}  // namespace qaro

#endif

#endif  // QARO_SHADER_SHARED_H
