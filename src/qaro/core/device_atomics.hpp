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

// Clears a flag every item must leave set.
QARO_HD void atomic_clear_flag(uint32_t* flag) {
#if defined(__CUDA_ARCH__)
    atomicAnd(reinterpret_cast<unsigned int*>(flag), 0u);
#else
    *flag = 0;
#endif
}

}  // namespace qaro
