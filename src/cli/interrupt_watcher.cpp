#include "cli/interrupt_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qk::cli {

namespace {

// The write end of the watcher's signal pipe. A signal handler can reach
// nothing but globals; this one is set and cleared by InterruptWatcher alone.
std::atomic<int> signalPipe{-1};

extern "C" void onSignal(int signalNumber) {
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

WakePipe::WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    m_read = fds[0];
    m_write = fds[1];
}

WakePipe::~WakePipe() {
    ::close(m_read);
    ::close(m_write);
}

void WakePipe::notify() const noexcept {
    if (m_pending.exchange(true)) return;
    const char byte = 1;
    // A full pipe already wakes the reader.
    [[maybe_unused]] const auto written = ::write(m_write, &byte, 1);
}

void WakePipe::clear() const noexcept {
    char buffer[256];
    while (::read(m_read, buffer, sizeof buffer) > 0) {
    }
    // After the bytes are gone: a notify from now on writes again, and one
    // that came before is seen by the reader's next look at its messages.
    m_pending.store(false);
}

InterruptWatcher::InterruptWatcher(const WakePipe& mainWake, const WakePipe& pendingBell,
                                   std::function<void()> beforeLeave)
    : m_mainWake(mainWake), m_pendingBell(pendingBell), m_beforeLeave(std::move(beforeLeave)) {
    signalPipe.store(m_signals.writeFd());

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGTERM, &action, &m_oldTerm);

    m_thread = std::jthread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGTERM, &m_oldTerm, nullptr);
    signalPipe.store(-1);
    m_stop.notify();
    if (m_thread.joinable()) m_thread.join();
}

int InterruptWatcher::takePending() {
    m_pendingBell.clear();
    return m_pending.exchange(0);
}

void InterruptWatcher::watch() {
    for (;;) {
        pollfd fds[2] = {{m_signals.fd(), POLLIN, 0}, {m_stop.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        unsigned char signals[64];
        const auto count = ::read(m_signals.fd(), signals, sizeof signals);
        for (ssize_t i = 0; i < count; ++i) {
            m_lastSignal = signals[i];
            if (m_armed.exchange(true)) {
                if (m_beforeLeave) m_beforeLeave();
                ::_exit(128 + signals[i]);
            }
            ++m_pending;
            m_pendingBell.notify();
            m_mainWake.notify();
        }
    }
}

}  // namespace qk::cli
