#pragma once

// A named pipe a stand-in program waits at (`read line < GATE` in a shell
// script) until the test lets it go on: a way to hold a child process in the
// middle of its work without any sleep in the test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qk::test {

class FifoGate {
public:
    explicit FifoGate(std::filesystem::path path) : m_path(std::move(path)) {
        if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + m_path.string());
    }
    // A program still waiting is let go, so that a failed test leaves none behind.
    ~FifoGate() {
        if (!m_opened) (void)open();
        std::filesystem::remove(m_path);
    }
    FifoGate(const FifoGate&) = delete;
    FifoGate& operator=(const FifoGate&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // Lets the waiting program go on (it reads end of input). Waits up to 10 s
    // for it to arrive at the gate; false when none came.
    bool open() {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            // Opening for writing without blocking succeeds only once a reader waits.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                m_opened = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::filesystem::path m_path;
    bool m_opened = false;
};

}  // namespace qk::test
