#pragma once
// The two reductions the CUDA kernels fold their per-item results with, written
// once for the kernels and their serial host twins: a maximum of non-negative
// measures that keeps a NaN, and an all-items flag that any item can clear.
#include <stdint.h>
#include <string.h>

#include "core/vec.hpp"

namespace qaro {

// Folds a non-negative measure into the maximum at `address`. A NaN becomes the
// quiet NaN, whose bits order above those of every non-negative float, so it
// stays the maximum and fails every tolerance test that reads it.
QARO_HD void atomic_max_positive(float* address, float value) {
    uint32_t bits = 0x7FC00000u;
    if (value == value) {
        if (!(value > 0.0f)) return;
        memcpy(&bits, &value, sizeof bits);
    }
#if defined(__CUDA_ARCH__)
    atomicMax(reinterpret_cast<unsigned int*>(address), bits);
#else
    uint32_t current;
    memcpy(&current, address, sizeof current);
    if (bits > current) memcpy(address, &bits, sizeof bits);
#endif
}

// Adds to a double-precision tally that many paths add to at once; on the host
// (the programs' CPU emulation runs them on several threads) a compare-and-swap loop.
QARO_HD void atomic_add(double* address, double value) {
#if defined(__CUDA_ARCH__)
    atomicAdd(address, value);
#else
    double expected;
    __atomic_load(address, &expected, __ATOMIC_RELAXED);
    double desired;
    do {
        desired = expected + value;
    } while (!__atomic_compare_exchange(address, &expected, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
#endif
}

// Clears a flag every item must leave set.
QARO_HD void atomic_clear_flag(uint32_t* flag) {
#if defined(__CUDA_ARCH__)
    atomicAnd(reinterpret_cast<unsigned int*>(flag), 0u);
#else
    *flag = 0;
#endif
}

}  // namespace qaro
