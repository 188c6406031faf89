#pragma once
// Interrupting long runs. The host (the Python module) installs a poll that
// throws when the user asked to stop (Ctrl-C: KeyboardInterrupt); every backend
// calls poll_run_interrupt() on the calling thread at the points where it already
// reports progress or waits for its workers, at least every
// kInterruptPollMilliseconds, then stops its work, restores what it changed and
// lets the exception leave the run. Without an installed poll nothing happens.
#include <atomic>

namespace qaro {

using InterruptPoll = void (*)();

constexpr int kInterruptPollMilliseconds = 50;

inline std::atomic<InterruptPoll>& run_interrupt_poll_slot() {
    static std::atomic<InterruptPoll> slot{nullptr};
    return slot;
}

// Installs `poll` for the whole process (null removes it) and returns the previous one.
inline InterruptPoll set_run_interrupt_poll(InterruptPoll poll) { return run_interrupt_poll_slot().exchange(poll); }

// Throws whatever the installed poll throws when an interrupt is pending.
inline void poll_run_interrupt() {
    if (InterruptPoll poll = run_interrupt_poll_slot().load(std::memory_order_acquire)) poll();
}

}  // namespace qaro
