// Lets one formula header compile as C++ (host, and device code through nvcc)
// and as GLSL (the Vulkan shaders, built with -DQARO_GLSL=1). The headers use
// the common subset: scalar and vec3 arguments, return values instead of
// references, f-suffixed literals, and either GLSL's built-in names (sqrt, max,
// clamp, ... inside QARO_SHARED_BEGIN/END) or the q-prefixed names (qexp, qmin,
// ... for headers included inside a C++ namespace of the caller's choice).
// Headers that call functions their includer defines (table readers, a ray
// tracer) wrap their own functions in QARO_INCLUDER_BEGIN/END: in C++ they are
// then local to the including file, so two programs with different readers can
// link into one executable. Such a function takes an includer's value it
// changes as QARO_INOUT(type).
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
#define QARO_INCLUDER_BEGIN
#define QARO_INCLUDER_END
#define QARO_INOUT(type) inout type
#define make_vec2(x, y) vec2(x, y)
#define make_vec3(x, y, z) vec3(x, y, z)
#define make_vec4(x, y, z, w) vec4(x, y, z, w)
#define make_mat4(c0, c1, c2, c3) mat4(c0, c1, c2, c3)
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
#define QARO_INCLUDER_BEGIN namespace {
#define QARO_INCLUDER_END }
#define QARO_INOUT(type) type&

namespace qaro {

// The C++ side keeps the IEEE min/max (a NaN operand yields the other one),
// inline (core/vec.hpp).
QARO_HD float qexp(float x) { return std::exp(x); }
QARO_HD float qsqrt(float x) { return std::sqrt(x); }
QARO_HD float qabs(float x) { return std::fabs(x); }
QARO_HD float qmin(float a, float b) { return fmin_ieee(a, b); }
QARO_HD float qmax(float a, float b) { return fmax_ieee(a, b); }
QARO_HD float qacos(float x) { return std::acos(x); }
QARO_HD float qatan2(float y, float x) { return std::atan2(y, x); }
QARO_HD bool qisnan(float x) { return std::isnan(x); }
QARO_HD bool qisinf(float x) { return std::isinf(x); }

// GLSL's vec4 and mat4 (four columns, m[column][row]) with the operations the
// shared headers use: sums, scaling, matrix times vector and matrix product.
struct Vec4 {
    float x, y, z, w;
    QARO_HD float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    QARO_HD float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
};

struct Mat4 {
    Vec4 columns[4];
    QARO_HD Vec4& operator[](int i) { return columns[i]; }
    QARO_HD const Vec4& operator[](int i) const { return columns[i]; }
};

QARO_HD Vec4 operator+(Vec4 a, Vec4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
QARO_HD Vec4 operator*(Vec4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
QARO_HD Vec4 operator*(float s, Vec4 a) { return a * s; }
QARO_HD Vec4& operator+=(Vec4& a, Vec4 b) { return a = a + b; }
QARO_HD Vec4& operator*=(Vec4& a, float s) { return a = a * s; }
QARO_HD Vec4 operator*(const Mat4& m, Vec4 v) {
    return m.columns[0] * v.x + m.columns[1] * v.y + m.columns[2] * v.z + m.columns[3] * v.w;
}
QARO_HD Mat4 operator*(const Mat4& a, const Mat4& b) {
    return {{a * b.columns[0], a * b.columns[1], a * b.columns[2], a * b.columns[3]}};
}
QARO_HD Mat4 operator*(const Mat4& m, float s) {
    return {{m.columns[0] * s, m.columns[1] * s, m.columns[2] * s, m.columns[3] * s}};
}
QARO_HD Mat4& operator*=(Mat4& m, float s) { return m = m * s; }

namespace shared {
using vec2 = float2;
using vec3 = float3;
using uint = std::uint32_t;
using vec4 = Vec4;
using mat4 = Mat4;
QARO_HD vec2 make_vec2(float x, float y) { return float2{x, y}; }
QARO_HD vec3 make_vec3(float x, float y, float z) { return float3{x, y, z}; }
QARO_HD vec4 make_vec4(float x, float y, float z, float w) { return Vec4{x, y, z, w}; }
QARO_HD mat4 make_mat4(vec4 c0, vec4 c1, vec4 c2, vec4 c3) { return Mat4{{c0, c1, c2, c3}}; }
QARO_HD vec3 reflect(vec3 d, vec3 n) { return d - (2.0f * dot(n, d)) * n; }
QARO_HD float sqrt(float x) { return std::sqrt(x); }
QARO_HD float pow(float x, float y) { return std::pow(x, y); }
QARO_HD float exp(float x) { return std::exp(x); }
QARO_HD float log(float x) { return std::log(x); }
QARO_HD float acos(float x) { return std::acos(x); }
QARO_HD float cos(float x) { return std::cos(x); }
QARO_HD float sin(float x) { return std::sin(x); }
QARO_HD float abs(float x) { return std::fabs(x); }
QARO_HD float max(float a, float b) { return fmax_ieee(a, b); }
QARO_HD float min(float a, float b) { return fmin_ieee(a, b); }
QARO_HD float clamp(float x, float lo, float hi) { return fmin_ieee(fmax_ieee(x, lo), hi); }
QARO_HD float ceil(float x) { return std::ceil(x); }
QARO_HD float floor(float x) { return std::floor(x); }
QARO_HD float expm1(float x) { return std::expm1(x); }
}  // namespace shared

}  // namespace qaro

#endif

#endif  // QARO_SHARED_LANGUAGE_H
