#pragma once
// Long runs reach the device as a series of submissions of about
// kSubmissionSeconds each, so that the host can look for a pending interrupt
// (Ctrl-C) between them: a submission cannot be stopped once it is queued. The
// first submission is a small probe; the rate measured on it sizes the next one,
// and every finished submission refines the rate.
#include <cstdint>
#include <functional>

namespace qaro::vulkan {

constexpr double kSubmissionSeconds = 0.25;

class SubmissionPacer {
public:
    // `probe` items in the first submission, never more than `limit` in one.
    SubmissionPacer(uint64_t probe, uint64_t limit);

    // Items of the next submission when `remaining` are left (at least 1).
    uint64_t next(uint64_t remaining) const;
    // Sizes the next submission from one that ran `items` in `seconds`.
    void finished(uint64_t items, double seconds);

private:
    uint64_t size_;
    uint64_t limit_;
};

// Runs items [0, total) as submit(first, count) calls sized by a pacer, and
// looks for an interrupt before each one; an interrupt's exception leaves the
// loop once the submission under way has finished.
void run_paced_submissions(uint64_t total, SubmissionPacer& pacer,
                           const std::function<void(uint64_t first, uint64_t count)>& submit);

}  // namespace qaro::vulkan
