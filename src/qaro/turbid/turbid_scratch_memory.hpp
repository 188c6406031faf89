#pragma once
// Memory of the large arrays a request's preparation builds and drops again
// (edge tables, triangle trees, boxes, indexes). The C library hands such
// blocks back to the system when they are freed, and a call that allocates
// them anew then pays for faulting every page in again, which costs more than
// the work done on them. Freed blocks are kept here instead, up to a bound,
// and handed out again by the next arrays of that size or less.
#include <cstddef>
#include <vector>

namespace qaro::turbid {

namespace scratch_detail {

// Blocks of at least this many bytes are kept; smaller ones come and go
// through operator new.
constexpr std::size_t kKeptBlockBytes = std::size_t{64} << 10;

void* take(std::size_t bytes);
void give(void* block, std::size_t bytes);

}  // namespace scratch_detail

template <typename T>
struct ScratchAllocator {
    using value_type = T;
    ScratchAllocator() = default;
    template <typename U>
    ScratchAllocator(const ScratchAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(scratch_detail::take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { scratch_detail::give(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const ScratchAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const ScratchAllocator<U>&) const {
        return false;
    }
};

template <typename T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

}  // namespace qaro::turbid
