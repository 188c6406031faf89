/*
 * Runs callbacks on worker pools of fixed size and checks how counts are resolved, how a run ends
 * early, and how text becomes a depth limit. In the stop tests the workers loop until
 * pool.stopping() turns true, so run can return only after a stop was raised, and a counter past
 * the loop shows that they left it. An optional observer goes to the same run call and blocks in
 * pool.wait, whose result tells a met condition from a stop. Affinity and the interrupt poll
 * outlive a test body, so they are put back.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/max_depth_override.hpp"
#include "embree/worker_pool.hpp"

using qaro::embree::WorkerPool;

TEST(WorkerPool, RunsEveryWorkerOnce) {
    WorkerPool pool(5);
    std::vector<std::atomic<int>> runs(5);
    // Each worker adds to the slot of its own index, so a skipped index leaves 0 and a repeated
    // one gives 2.
    pool.run([&](int t) { runs[t].fetch_add(1); });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_EQ(qaro::embree::resolve_worker_count(3), 3);
    EXPECT_GE(qaro::embree::resolve_worker_count(0), 1);
    EXPECT_EQ(qaro::embree::resolve_worker_count(-1), qaro::embree::resolve_worker_count(0));
}

// The automatic count follows the CPUs the thread may run on, not the machine's
// (a run limited to 4 of 15 cores once started 15 workers).
TEST(WorkerPool, AutomaticCountIsTheCpusOfTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(qaro::embree::resolve_worker_count(0), CPU_COUNT(&all));
    cpu_set_t first;  // the first one or two CPUs the thread may use
    CPU_ZERO(&first);
    int kept = 0;
    // With CPUs 3, 5 and 9 allowed this keeps 3 and 5; with a single CPU kept stays 1, which is
    // why the check compares with kept and not with 2.
    for (int c = 0; c < CPU_SETSIZE && kept < 2; ++c)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &first), ++kept;
    ASSERT_EQ(sched_setaffinity(0, sizeof first, &first), 0);
    // Results are stored here and checked only after the full mask is back.
    const int masked = qaro::embree::resolve_worker_count(0);
    // 6 is more than the one or two CPUs left in the mask, so a clamp to the mask would show.
    const int explicit_count = qaro::embree::resolve_worker_count(6);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(masked, kept);
    EXPECT_EQ(explicit_count, 6);  // a requested count is kept
}

TEST(WorkerPool, WorkerExceptionStopsTheOthersAndReachesTheCaller) {
    WorkerPool pool(4);
    std::atomic<int> finished{0};
    auto worker = [&](int t) {
        if (t == 2) throw std::invalid_argument("worker 2 failed");
        while (!pool.stopping()) std::this_thread::yield();  // would spin forever without the stop
        finished.fetch_add(1);
    };
    bool observer_saw_stop = false;
    // The condition never holds, so wait can return only because of the stop, and then with false.
    auto observer = [&] { observer_saw_stop = !pool.wait([] { return false; }); };
    try {
        pool.run(worker, observer);
        // Without this, a run that swallowed the exception would still pass the checks below.
        FAIL() << "expected the worker's exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "worker 2 failed");
    }
    EXPECT_EQ(finished.load(), 3);
    EXPECT_TRUE(observer_saw_stop);
    // The pool is reusable after a failure.
    std::atomic<int> runs{0};
    // Needs the stop of the failed run to be cleared, and all four workers, including the one that
    // threw, to take part again.
    pool.run([&](int) { runs.fetch_add(1); });
    EXPECT_EQ(runs.load(), 4);
}

TEST(WorkerPool, ObserverExceptionStopsWorkers) {
    WorkerPool pool(3);
    std::atomic<int> stopped{0};
    EXPECT_THROW(pool.run(
                     [&](int) {
                         while (!pool.stopping()) std::this_thread::yield();
                         stopped.fetch_add(1);
                     },
                     [] { throw std::runtime_error("progress failed"); }),
                 std::runtime_error);
    // Would be lower if run passed on the exception before its workers had left their loops.
    EXPECT_EQ(stopped.load(), 3);
}

TEST(WorkerPool, ObserverWaitsForNotifications) {
    WorkerPool pool(4);
    int done = 0;  // guarded by the pool's lock
    bool complete = false;
    // The plain int is changed inside notify and read inside wait's condition, so both must hold
    // the same lock; true means the count reached 4 and not that the run stopped.
    pool.run([&](int) { pool.notify([&] { ++done; }); }, [&] { complete = pool.wait([&] { return done == 4; }); });
    EXPECT_TRUE(complete);
}

TEST(MaxDepthOverride, OnlyWholeDecimalsInRange) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // 2147483647 is the largest 32-bit int and 2147483648 the first value past it. 4294967300 is
    // 2^32 + 4, which would pass as 4 if it were cut to 32 bits.
    const Case cases[] = {{"4", 4},          {"  12", 12},     {"+7", 7},     {"7 ", 7},
                          {"2147483647", 2147483647},          {"0", std::nullopt},
                          {"-3", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
                          {"4x", std::nullopt}, {"4294967300", std::nullopt}, {"2147483648", std::nullopt},
                          {"1.5", std::nullopt}, {"++1", std::nullopt}, {nullptr, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(qaro::parse_max_depth(c.text), c.value) << (c.text ? c.text : "null");
}

// A pending interrupt (the installed poll throws) stops workers that would
// otherwise never end, with or without an observer, and leaves the run as the
// poll's exception; without an interrupt the poll changes nothing.
TEST(WorkerPool, InterruptPollStopsTheRun) {
    struct Interrupted {};
    // Static, so that the poll can use them without a capture.
    static std::atomic<int> polls{0};
    static std::atomic<bool> pending{false};
    const qaro::InterruptPoll previous = qaro::set_run_interrupt_poll([] {
        polls.fetch_add(1);
        if (pending.load()) throw Interrupted{};
    });
    WorkerPool pool(3);
    pool.run([](int) {});
    EXPECT_GE(polls.load(), 1);
    pending = true;
    for (bool with_observer : {false, true}) {
        std::atomic<int> stopped{0};
        auto endless = [&](int) {
            while (!pool.stopping()) std::this_thread::yield();
            stopped.fetch_add(1);
        };
        // Stays empty on the first pass, and run has to take an empty function as no observer.
        std::function<void()> observer;
        if (with_observer) observer = [&] { pool.wait([] { return false; }); };
        EXPECT_THROW(pool.run(endless, observer), Interrupted);
        EXPECT_EQ(stopped.load(), 3);
    }
    qaro::set_run_interrupt_poll(previous);
    pending = false;
}
