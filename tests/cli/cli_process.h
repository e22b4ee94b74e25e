/*
 * Two wrappers launch QK_CLI_BINARY for end-to-end tests. CliProcess uses posix_spawn and sends
 * standard output and error to two temporary files of its own, which are read back with out() and
 * err() after wait(). TerminalProcess uses forkpty and appends everything from the terminal master
 * to one string, but only while waitFor() or wait() are reading. Both report an exit code, or 128
 * plus the signal number. Both kill and reap in the destructor any child that wait() did not reap.
 * readWholeFile and lines read and split output.
 */
#pragma once

// Runs the quillkeep binary as a child process for end-to-end tests: standard
// input from /dev/null (or a pseudo-terminal), standard output and error
// collected, signals sent on demand.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qk::test {

// Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string.
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops each '\n', so a trailing newline adds no empty element, while "a\n\nb" gives "a",
// "" and "b".
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The quillkeep binary with `arguments`; stdin is /dev/null, stdout and stderr
// go to files read after the end.
class CliProcess {
public:
    explicit CliProcess(const std::vector<std::string>& arguments) {
        // The counter is shared by every instance, and the pid separates concurrent test
        // processes, so the second object in process 4242 uses qk_cli_4242_2.out and .err.
        static int serial = 0;
        const auto base = std::filesystem::temp_directory_path() /
                          ("qk_cli_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
        m_out = base.string() + ".out";
        m_err = base.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file actions run in the child before exec, so the parent's own descriptors stay
        // untouched; the output files are created with mode 0600.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto argv = argumentVector(arguments);
        // A failed spawn leaves m_pid at -1, so the destructor sends no signal and only removes
        // the files.
        if (::posix_spawn(&m_pid, QK_CLI_BINARY, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CliProcess() {
        // Only a child that wait() has not reaped is killed and reaped here, so a finished child's
        // pid is never signalled again.
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove(m_out);
        std::filesystem::remove(m_err);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void signal(int number) const { ::kill(m_pid, number); }

    // The exit status (128 + n when ended by signal n); -1 when it did not end in time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        // A process descriptor turns readable when the process ends.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        // If pidfd_open fails, the poll is skipped and the waitpid below blocks without a time
        // limit.
        if (process >= 0) {
            pollfd ended{process, POLLIN, 0};
            // For example, the default 60 seconds becomes 60000 milliseconds; an interrupted poll
            // restarts with the full limit.
            const int milliseconds = static_cast<int>(std::chrono::milliseconds(limit).count());
            while (::poll(&ended, 1, milliseconds) < 0 && errno == EINTR) {
            }
            ::close(process);
        }
        int status = 0;
        // With a process descriptor, WNOHANG returns 0 when the poll timed out, so the result is
        // -1 and m_ended stays false. Example: a child ended by SIGTERM (15) gives 143.
        if (::waitpid(m_pid, &status, process >= 0 ? WNOHANG : 0) != m_pid) return -1;
        m_ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    [[nodiscard]] std::string out() const { return readWholeFile(m_out); }
    [[nodiscard]] std::string err() const { return readWholeFile(m_err); }

    // Static so TerminalProcess can reuse it. argv[0] is the binary path, and the pointers borrow
    // from `program` and from `arguments`. The caller's strings must therefore outlive the spawn
    // or exec, and the trailing nullptr ends the list.
    static std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
        static const std::string program = QK_CLI_BINARY;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        return argv;
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    std::string m_out;
    std::string m_err;
};

// The quillkeep binary on a pseudo-terminal: stdin, stdout and stderr are the
// terminal, as when a user runs it. Everything it writes is collected.
class TerminalProcess {
public:
    explicit TerminalProcess(const std::vector<std::string>& arguments) {
        auto argv = CliProcess::argumentVector(arguments);
        winsize size{};
        // A fixed 100 by 30 terminal gives the program the same dimensions on every run.
        size.ws_col = 100;
        size.ws_row = 30;
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        // Only the child sees 0 here. If execv fails, it leaves with 127 through _exit, so the
        // parent's atexit handlers and stdio buffers do not run in the child.
        if (m_pid == 0) {
            ::execv(QK_CLI_BINARY, argv.data());
            ::_exit(127);
        }
    }
    ~TerminalProcess() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    void signal(int number) const { ::kill(m_pid, number); }
    // Bytes go to the master as typed input; the write result is ignored, so a short write is not
    // retried.
    void type(const std::string& text) const { [[maybe_unused]] auto n = ::write(m_master, text.data(), text.size()); }

    // Reads the terminal until `text` appears after `from` in the collected output.
    bool waitFor(const std::string& text, std::size_t from = 0,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Searching from `from` lets a caller pass an earlier output().size() so it waits only for
        // new text. Text that is already collected returns true without reading.
        while (m_output.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !readSome(50)) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
            }
        }
        return true;
    }

    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Output is drained between status checks, so the child is not left blocked on a full
            // terminal buffer.
            readSome(10);
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                // After the reap, reading continues until a poll times out or a read returns
                // nothing, so the final output is kept.
                while (readSome(10)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    [[nodiscard]] const std::string& output() const { return m_output; }

private:
    bool readSome(int timeoutMs) {
        pollfd fd{m_master, POLLIN, 0};
        // The result is true only when bytes were appended, at most 4096 per call; it is false on
        // a timeout, a poll error or a read that returns zero or less.
        if (::poll(&fd, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const auto count = ::read(m_master, buffer, sizeof buffer);
        if (count <= 0) return false;
        m_output.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_ended = false;
    // The buffer only grows and is never cleared, so offsets taken from output() stay valid for
    // waitFor.
    std::string m_output;
};

}  // namespace qk::test
