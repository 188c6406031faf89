#pragma once
// Small vector types shared by host code and device code (nvcc compiles this too).
#include <cmath>

#if defined(__CUDACC__)
#define QARO_HD __host__ __device__ __forceinline__
#else
#define QARO_HD inline
#endif

// Small helpers the big walk functions must not call out of line (GCC's inliner
// stops taking plain inline functions once a caller has grown large).
#if defined(__CUDACC__)
#define QARO_HD_ALWAYS QARO_HD
#else
#define QARO_HD_ALWAYS inline __attribute__((always_inline))
#endif

#if defined(__CUDACC__)
#include <vector_types.h>
#else
struct float2 {
    float x, y;
};
struct float3 {
    float x, y, z;
};
struct int3 {
    int x, y, z;
};
#endif

namespace qaro {

QARO_HD float3 make_f3(float x, float y, float z) { return float3{x, y, z}; }
QARO_HD float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
QARO_HD float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
QARO_HD float3 operator-(float3 a) { return {-a.x, -a.y, -a.z}; }
QARO_HD float3 operator*(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
QARO_HD float3 operator*(float s, float3 a) { return {a.x * s, a.y * s, a.z * s}; }
QARO_HD float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QARO_HD float3 cross(float3 a, float3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
QARO_HD float length(float3 a) { return std::sqrt(dot(a, a)); }
QARO_HD float3 normalize(float3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }

// IEEE maximum and minimum (a NaN operand yields the other) without the libm
// call GCC keeps for std::fmax and std::fmin unless NaNs are ruled out. Only for
// operands that are never zeros of opposite signs nor both NaN: the C library
// leaves those to the operand order, which the compiler may swap, so only there
// can the bits differ from a std::fmax call.
QARO_HD float fmax_ieee(float a, float b) {
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__CUDA_ARCH__)
    if (!__builtin_isunordered(a, b)) return a > b ? a : b;
#endif
    return std::fmax(a, b);
}

QARO_HD float fmin_ieee(float a, float b) {
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__CUDA_ARCH__)
    if (!__builtin_isunordered(a, b)) return a < b ? a : b;
#endif
    return std::fmin(a, b);
}

}  // namespace qaro
