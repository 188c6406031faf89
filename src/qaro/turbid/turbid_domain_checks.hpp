#pragma once
// The small argument checks of the Turbid code beside the shared ones of
// core/checks.hpp; each throws std::invalid_argument starting with the item name.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"

namespace qaro::backend {

inline void require_finite_value(float value, const char* name) {
    if (!(std::fabs(value) <= 3.4028235e38f))
        throw std::invalid_argument(std::string(name) + " contains a non-finite value");
}

// Like check_buffer, but an empty view may carry a null pointer.
template <typename T>
inline void check_view_length(const T* data, uint64_t length, uint64_t expected, const char* name) {
    if (length != expected || (length != 0 && data == nullptr))
        throw std::invalid_argument(std::string(name) + " buffer length mismatch");
}

// A CSR offset table of `expected` entries that starts at 0, ends at `referenced`
// and never decreases.
inline void validate_csr_offsets(const uint64_t* offsets, uint64_t length, uint64_t expected, uint64_t referenced,
                                 const char* name) {
    if (length != expected) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
    if (length == 0) return;
    if (offsets == nullptr) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
    if (offsets[0] != 0 || offsets[length - 1] != referenced)
        throw std::invalid_argument(std::string(name) + " offsets must span the referenced buffer");
    for (uint64_t i = 1; i < length; ++i) {
        if (offsets[i] > referenced || offsets[i] < offsets[i - 1])
            throw std::invalid_argument(std::string(name) + " offsets are non-monotonic or out of range");
    }
}

}  // namespace qaro::backend
