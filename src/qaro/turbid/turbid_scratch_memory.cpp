#include "turbid/turbid_scratch_memory.hpp"

#include <mutex>
#include <new>

namespace qaro::turbid::scratch_detail {

namespace {

constexpr std::size_t kKeptBytes = std::size_t{64} << 20;  // idle memory kept at most
constexpr std::align_val_t kAlignment{64};

struct Block {
    void* memory;
    std::size_t bytes;
};

// Blocks handed out and blocks kept idle; a preparation holds a few dozen.
struct Blocks {
    std::mutex mutex;
    std::vector<Block> used, idle;
    std::size_t idle_bytes = 0;
};

Blocks& blocks() {
    static Blocks* b = new Blocks;  // never destroyed: arrays may be freed during exit
    return *b;
}

}  // namespace

void* take(std::size_t bytes) {
    if (bytes < kKeptBlockBytes) return ::operator new(bytes, kAlignment);
    Blocks& b = blocks();
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        std::size_t best = b.idle.size();
        for (std::size_t i = 0; i < b.idle.size(); ++i)
            if (b.idle[i].bytes >= bytes && (best == b.idle.size() || b.idle[i].bytes < b.idle[best].bytes)) best = i;
        // A block far larger than asked for stays for a larger array.
        if (best < b.idle.size() && b.idle[best].bytes / 2 <= bytes) {
            const Block block = b.idle[best];
            b.idle[best] = b.idle.back();
            b.idle.pop_back();
            b.idle_bytes -= block.bytes;
            b.used.push_back(block);
            return block.memory;
        }
    }
    void* memory = ::operator new(bytes, kAlignment);
    const std::lock_guard<std::mutex> lock(b.mutex);
    b.used.push_back({memory, bytes});
    return memory;
}

void give(void* memory, std::size_t bytes) {
    if (memory == nullptr) return;
    if (bytes < kKeptBlockBytes) {
        ::operator delete(memory, kAlignment);
        return;
    }
    Blocks& b = blocks();
    std::vector<void*> freed;
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        for (std::size_t i = 0; i < b.used.size(); ++i)
            if (b.used[i].memory == memory) {
                const Block block = b.used[i];
                b.used[i] = b.used.back();
                b.used.pop_back();
                b.idle.push_back(block);
                b.idle_bytes += block.bytes;
                break;
            }
        // Over the bound, idle blocks go back to the system.
        std::size_t drop = 0;
        while (b.idle_bytes > kKeptBytes && drop < b.idle.size()) {
            b.idle_bytes -= b.idle[drop].bytes;
            freed.push_back(b.idle[drop].memory);
            ++drop;
        }
        b.idle.erase(b.idle.begin(), b.idle.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    for (void* m : freed) ::operator delete(m, kAlignment);
}

}  // namespace qaro::turbid::scratch_detail
