/*
 * Issues identifiers from shared atomic counters and computes the next revision, throwing instead
 * of wrapping round to 0.
 */
#include "turbid/turbid_ids.hpp"

#include <limits>
#include <stdexcept>

namespace qaro::backend {

std::atomic<uint64_t> turbid_domain_id_counter{1};
std::atomic<uint64_t> turbid_state_id_counter{1};
std::atomic<uint64_t> turbid_field_id_counter{1};

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
}

uint64_t allocate_turbid_id(std::atomic<uint64_t>& counter) {
    uint64_t current = counter.load();
    for (;;) {
        if (current == 0 || current == kU64Max)
            throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
        // On failure `current` receives the value another thread left behind.
        if (counter.compare_exchange_weak(current, current + 1)) return current;
    }
}

uint64_t next_turbid_revision(uint64_t current, uint64_t requested) {
    if (current == kU64Max) throw std::overflow_error("TurbidDomain revision overflow");
    // From 4, a request for 9 gives 9; from 9, a request for 4 gives 10.
    return current + 1 > requested ? current + 1 : requested;
}

}  // namespace qaro::backend
