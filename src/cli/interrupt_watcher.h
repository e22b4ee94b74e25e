#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qk::cli {

// A non-blocking pipe used as a doorbell: notify() from any thread (also from
// a signal handler), poll fd() on the waiting thread, clear() after waking.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Wakes the reader; a wake-up not yet cleared is not written again, so a
    // burst of messages costs one write.
    void notify() const noexcept;
    void clear() const noexcept;
    [[nodiscard]] int fd() const { return m_read; }
    // For a signal handler, which may only write().
    [[nodiscard]] int writeFd() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
    mutable std::atomic<bool> m_pending{false};
};

// Turns SIGINT and SIGTERM into work for the main loop.
//
// The signal handler only writes the signal number into a pipe. A thread of
// ours reads it. The first interrupt arms the watcher, is counted for the main
// loop (takePending) and rings `mainWake`; the main loop asks and stops, and
// disarms the watcher again when the user decided to go on. An interrupt that
// comes while armed -- a second Ctrl-C during the stop question or while the
// stop is under way -- runs `beforeLeave` on the watcher thread and ends the
// process at once with 128 + the signal number.
//
// `pendingBell` rings while an interrupt waits to be taken, so that a prompt
// can poll it and give up.
//
// One watcher at a time: it installs the handlers when constructed and puts
// the previous ones back when destroyed.
class InterruptWatcher {
public:
    InterruptWatcher(const WakePipe& mainWake, const WakePipe& pendingBell, std::function<void()> beforeLeave);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // Main thread: the interrupts that arrived since the last call.
    int takePending();
    // The next interrupt is handled by the main loop again instead of ending the process.
    void disarm() { m_armed = false; }
    // SIGINT or SIGTERM: the signal of the last interrupt (0 before the first).
    [[nodiscard]] int lastSignal() const { return m_lastSignal; }

private:
    void watch();

    const WakePipe& m_mainWake;
    const WakePipe& m_pendingBell;
    std::function<void()> m_beforeLeave;
    WakePipe m_signals;  // written by the handler
    WakePipe m_stop;         // ends the watcher thread
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_pending{0};
    std::atomic<int> m_lastSignal{0};
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
    std::jthread m_thread;
};

}  // namespace qk::cli
