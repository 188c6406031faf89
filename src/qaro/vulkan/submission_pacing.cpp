#include "vulkan/submission_pacing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/run_interrupt.hpp"

namespace qaro::vulkan {
namespace {

// A submission at most doubles the one before: the rate of a short submission
// is dominated by fixed costs and items may differ in cost (rows of sky and of
// dense canopy), so growth is gradual.
constexpr double kMaxGrowth = 2.0;
// Submissions shorter than this say little about the rate.
constexpr double kMinMeasuredSeconds = 1e-4;

}  // namespace

SubmissionPacer::SubmissionPacer(uint64_t probe, uint64_t limit)
    : size_(std::max<uint64_t>(1, std::min(probe, limit))), limit_(std::max<uint64_t>(1, limit)) {}

uint64_t SubmissionPacer::next(uint64_t remaining) const { return std::max<uint64_t>(1, std::min(size_, remaining)); }

void SubmissionPacer::finished(uint64_t items, double seconds) {
    if (items == 0) return;
    const double measured = std::max(seconds, kMinMeasuredSeconds);
    const double wanted = static_cast<double>(items) * kSubmissionSeconds / measured;
    const double grown = std::min(wanted, kMaxGrowth * static_cast<double>(std::max(items, size_)));
    size_ = static_cast<uint64_t>(std::clamp(std::floor(grown), 1.0, static_cast<double>(limit_)));
}

void run_paced_submissions(uint64_t total, SubmissionPacer& pacer,
                           const std::function<void(uint64_t first, uint64_t count)>& submit) {
    for (uint64_t first = 0; first < total;) {
        poll_run_interrupt();
        const uint64_t count = pacer.next(total - first);
        const auto start = std::chrono::steady_clock::now();
        submit(first, count);
        pacer.finished(count, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        first += count;
    }
}

}  // namespace qaro::vulkan
