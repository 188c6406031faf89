// The pacing of long Vulkan runs: submissions grow toward the target duration
// from a small probe, never beyond the limit or twice the one before, and the
// interrupt poll runs before every submission.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/run_interrupt.hpp"
#include "vulkan/submission_pacing.hpp"

using qaro::vulkan::kSubmissionSeconds;
using qaro::vulkan::run_paced_submissions;
using qaro::vulkan::SubmissionPacer;

TEST(SubmissionPacing, SizesFollowTheMeasuredRate) {
    SubmissionPacer pacer(100, 1000000);
    EXPECT_EQ(pacer.next(1 << 30), 100u);
    EXPECT_EQ(pacer.next(7), 7u);  // never more than remain
    pacer.finished(100, 0.001);    // fast: growth is capped at twice the submission
    EXPECT_EQ(pacer.next(1 << 30), 200u);
    pacer.finished(200, kSubmissionSeconds / 4);  // 800 fit in the target, but at most 400
    EXPECT_EQ(pacer.next(1 << 30), 400u);
    pacer.finished(400, kSubmissionSeconds);
    EXPECT_EQ(pacer.next(1 << 30), 400u);
    pacer.finished(400, 4 * kSubmissionSeconds);  // slower items: shrink at once
    EXPECT_EQ(pacer.next(1 << 30), 100u);
    pacer.finished(100, 1e9);
    EXPECT_EQ(pacer.next(1 << 30), 1u);  // at least one item
    SubmissionPacer capped(100, 50);
    EXPECT_EQ(capped.next(1 << 30), 50u);
    capped.finished(50, 1e-6);
    EXPECT_EQ(capped.next(1 << 30), 50u);
}

TEST(SubmissionPacing, CoversEveryItemOnceInOrderAndPollsBeforeEachSubmission) {
    static int polls = 0;
    polls = 0;
    const qaro::InterruptPoll previous = qaro::set_run_interrupt_poll([] { ++polls; });
    SubmissionPacer pacer(3, 1000);
    std::vector<uint64_t> firsts;
    uint64_t next = 0;
    run_paced_submissions(1000, pacer, [&](uint64_t first, uint64_t count) {
        EXPECT_EQ(first, next);
        next = first + count;
        firsts.push_back(first);
    });
    EXPECT_EQ(next, 1000u);
    EXPECT_EQ(static_cast<size_t>(polls), firsts.size());
    EXPECT_EQ(firsts[0], 0u);
    EXPECT_EQ(firsts[1], 3u);  // the probe
    qaro::set_run_interrupt_poll(previous);
}

TEST(SubmissionPacing, AnInterruptStopsBeforeTheNextSubmission) {
    static int polls = 0;
    polls = 0;
    const qaro::InterruptPoll previous = qaro::set_run_interrupt_poll([] {
        if (++polls == 3) throw std::runtime_error("interrupted");
    });
    SubmissionPacer pacer(1, 1);
    int submitted = 0;
    EXPECT_THROW(run_paced_submissions(10, pacer, [&](uint64_t, uint64_t) { ++submitted; }), std::runtime_error);
    EXPECT_EQ(submitted, 2);
    qaro::set_run_interrupt_poll(previous);
}
