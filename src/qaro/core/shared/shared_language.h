// Lets one formula header compile as C++ (host, and device code through nvcc)
// and as GLSL (the Vulkan shaders, built with -DQARO_GLSL=1). The headers use
// the common subset: scalar and vec3 arguments, return values instead of
// references, f-suffixed literals, and either GLSL's built-in names (sqrt, max,
// clamp, ... inside QARO_SHARED_BEGIN/END) or the q-prefixed names (qexp, qmin,
// ... for headers included inside a C++ namespace of the caller's choice).
#ifndef QARO_SHARED_LANGUAGE_H
#define QARO_SHARED_LANGUAGE_H

#ifdef QARO_GLSL

#define QARO_HD
#define QARO_SHARED
#define QARO_SHARED_BEGIN
#define QARO_SHARED_END
#define QARO_CONST const
#define QARO_INIT(value)
#define QARO_INT(x) int(x)
#define QARO_FLOAT(x) float(x)
#define qexp exp
#define qsqrt sqrt
#define qabs abs
#define qmin min
#define qmax max
#define qacos acos
#define qatan2 atan
#define qisnan isnan
#define qisinf isinf
// Iteration budgets: GLSL counts in int unless a shader chooses uint (defining
// QARO_GLSL_COUNT before this header), the host in whatever type the caller passes.
#ifndef QARO_GLSL_COUNT
#define QARO_GLSL_COUNT int
#endif
#define QARO_COUNT_TEMPLATE
#define QARO_COUNT QARO_GLSL_COUNT
// Accumulators the host keeps in double and GLSL in float.
#define QARO_WIDE_TEMPLATE
#define QARO_WIDE float
#define make_vec2(x, y) vec2(x, y)
#define make_vec3(x, y, z) vec3(x, y, z)
float expm1(float x) { return abs(x) < 1e-3 ? x * (1.0 + 0.5 * x) : exp(x) - 1.0; }

#else

#include <cmath>
#include <cstdint>

#include "core/vec.hpp"

#define QARO_SHARED QARO_HD
#define QARO_SHARED_BEGIN \
    namespace qaro {      \
    namespace shared {
#define QARO_SHARED_END \
    }                   \
    }
#define QARO_CONST constexpr
#define QARO_INIT(value) = value
#define QARO_INT(x) static_cast<int>(x)
#define QARO_FLOAT(x) static_cast<float>(x)
#define QARO_COUNT_TEMPLATE template <typename Count>
#define QARO_COUNT Count
#define QARO_WIDE_TEMPLATE template <typename Wide>
#define QARO_WIDE Wide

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

namespace shared {
using vec2 = float2;
using vec3 = float3;
using uint = std::uint32_t;
QARO_HD vec2 make_vec2(float x, float y) { return float2{x, y}; }
QARO_HD vec3 make_vec3(float x, float y, float z) { return float3{x, y, z}; }
QARO_HD float sqrt(float x) { return std::sqrt(x); }
QARO_HD float pow(float x, float y) { return std::pow(x, y); }
QARO_HD float exp(float x) { return std::exp(x); }
QARO_HD float log(float x) { return std::log(x); }
QARO_HD float acos(float x) { return std::acos(x); }
QARO_HD float cos(float x) { return std::cos(x); }
QARO_HD float sin(float x) { return std::sin(x); }
QARO_HD float abs(float x) { return std::fabs(x); }
QARO_HD float max(float a, float b) { return std::fmax(a, b); }
QARO_HD float min(float a, float b) { return std::fmin(a, b); }
QARO_HD float clamp(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }
QARO_HD float ceil(float x) { return std::ceil(x); }
QARO_HD float floor(float x) { return std::floor(x); }
QARO_HD float expm1(float x) { return std::expm1(x); }
}  // namespace shared

}  // namespace qaro

#endif

#endif  // QARO_SHARED_LANGUAGE_H
