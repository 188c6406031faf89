#pragma once
// Request checks shared by every validator: each throws std::invalid_argument
// whose message is the item name followed by a fixed suffix.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace qaro::backend {

inline size_t checked_element_count(std::initializer_list<uint64_t> dims, const char* name) {
    uint64_t product = 1;
    for (uint64_t d : dims) {
        if (d == 0) return 0;
        unsigned __int128 wide = static_cast<unsigned __int128>(product) * d;
        if ((wide >> 64) != 0) throw std::invalid_argument(std::string(name) + " size overflows size_t");
        product = static_cast<uint64_t>(wide);
    }
    return static_cast<size_t>(product);
}

// Element count of a shape, saturating at 2^64 - 1 instead of wrapping, so no
// overflowing shape can match an array length.
inline uint64_t saturating_element_count(std::initializer_list<uint64_t> dims) {
    unsigned __int128 product = 1;
    for (uint64_t d : dims) {
        product *= d;
        if (product > UINT64_MAX) product = UINT64_MAX;
    }
    return static_cast<uint64_t>(product);
}

inline void require_native_index(size_t count, const char* name) {
    if (count > 2147483647u) throw std::invalid_argument(std::string(name) + " exceeds native device indexing");
}

inline void require_finite_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i) {
        if (!(std::fabs(values[i]) <= 3.4028235e38f))
            throw std::invalid_argument(std::string(name) + " contains a non-finite value");
    }
}

template <typename T>
inline void check_buffer(const T* data, size_t count, size_t expected, const char* name) {
    if (data == nullptr || count != expected)
        throw std::invalid_argument(std::string(name) + " buffer length mismatch");
}

inline void require_nonzero(size_t count, const char* name) {
    if (count == 0) throw std::invalid_argument(std::string(name) + " must be non-zero");
}

}  // namespace qaro::backend
