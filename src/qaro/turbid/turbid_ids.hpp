#pragma once
// Process-wide Turbid identifiers, revision bumps and the byte hash behind every
// Turbid digest and derived identifier.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qaro::backend {

// The next identifier to issue of each kind; all start at 1 when the module loads
// and are shared by every scene manager and backend. Identifiers of different
// kinds are independent.
extern std::atomic<uint64_t> turbid_domain_id_counter;
extern std::atomic<uint64_t> turbid_state_id_counter;
extern std::atomic<uint64_t> turbid_field_id_counter;

// Issues the counter's value and advances it (lock-free). 0 and UINT64_MAX are
// never issued; once the counter reaches UINT64_MAX every allocation fails with
// std::overflow_error for good, so an identifier is never reused.
uint64_t allocate_turbid_id(std::atomic<uint64_t>& counter);

// The revision after `current`, at least `requested`; std::overflow_error at UINT64_MAX.
uint64_t next_turbid_revision(uint64_t current, uint64_t requested);

// 64-bit FNV-1a over little-endian bytes, each use with a start value of its own.
class TurbidFnv1a {
public:
    static constexpr uint64_t kPrime = 0x100000001b3ull;

    explicit constexpr TurbidFnv1a(uint64_t start) : state_(start) {}

    void bytes(const void* data, size_t count) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < count; ++i) state_ = (state_ ^ p[i]) * kPrime;
    }

    // The in-memory image of trivially copyable values; the host is little-endian,
    // which is the byte order the digests are defined in.
    template <typename T>
    void value(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof(T));
    }

    template <typename T>
    void values(const T* data, size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (count != 0) bytes(data, count * sizeof(T));
    }

    uint64_t digest() const { return state_; }

private:
    uint64_t state_;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Turbid digests hash the little-endian byte image");

}  // namespace qaro::backend
