/*
 * Implements the command-line backup front end: plain lines, errors, a throttled live progress
 * line, yes/no and credential questions, and opening finished files. Before any line is written, a
 * pending status is flushed and the live line erased; afterwards the live line is redrawn, so
 * progress stays below everything printed. Questions read the terminal byte by byte and give up
 * when the interrupt descriptor becomes readable. formatBytes, progressText and fitColumns build
 * the live line's text.
 */
#include "cli/terminal_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/exception.h"
#include "platform/text.h"

extern char** environ;

namespace qk::cli {

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);

int terminalColumns() {
    winsize size{};
    // Falls back to 80 columns when standard output is not a terminal or reports a width of 0.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int columnsOf(wchar_t c) {
    const auto code = static_cast<std::uint32_t>(c);
    // Control characters take no column. Code points in the listed ranges take two and all others
    // one, so ten such wide characters count as 20 columns.
    if (code < 0x20) return 0;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1FAFF) ||
                      (code >= 0x20000 && code <= 0x3FFFD);
    return wide ? 2 : 1;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried; on any other error the remaining bytes are
        // dropped without a report.
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

bool isYes(std::string answer) {
    // Only trailing line breaks and spaces are stripped, so "yes \r" counts as yes; any other
    // text, including an empty answer, is no.
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) {
        answer.pop_back();
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes" ||
           answer == "是";
}

}  // namespace

std::wstring formatBytes(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + L" B";
    const wchar_t* units[] = {L"KB", L"MB", L"GB", L"TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is TB: 1536 bytes give "1.5 KB",
    // and anything from 1024 TB up stays in TB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    wchar_t text[32];
    std::swprintf(text, 32, L"%.1f %ls", value, units[unit]);
    return text;
}

std::wstring progressText(const run::RunProgress& progress) {
    return L"[" + std::to_wstring(progress.finished) + L"/" + std::to_wstring(progress.added) + L", " +
           std::to_wstring(progress.failed) + L" failed, " + formatBytes(progress.bytes) + L"] " +
           (progress.waiting.empty() ? progress.lastAddress : progress.waiting);
}

std::wstring fitColumns(const std::wstring& text, int columns) {
    int used = 0;
    // With 3 columns, "ab" followed by a two-column character reaches 4 at index 2. The cut "ab"
    // is 2 wide and 2 + 1 fits, giving "ab…"; with 2 columns the b is dropped too, giving "a…".
    for (std::size_t i = 0; i < text.size(); ++i) {
        used += columnsOf(text[i]);
        if (used > columns) {
            // Room for the ellipsis: drop characters until it fits.
            std::wstring cut = text.substr(0, i);
            int width = used - columnsOf(text[i]);
            while (!cut.empty() && width + 1 > columns) {
                width -= columnsOf(cut.back());
                cut.pop_back();
            }
            return cut + L"…";
        }
    }
    return text;
}

TerminalFrontEnd::TerminalFrontEnd(std::wstring address, std::wstring destination, run::BackupSettings settings,
                                   TerminalOptions options)
    : m_address(std::move(address)),
      m_destination(std::move(destination)),
      m_settings(settings),
      m_options(std::move(options)),
      m_live(!m_options.quiet && ::isatty(STDOUT_FILENO) == 1),
      m_terminalInput(::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
    // The settings are saved only when questions can be asked; readLine and restoreTerminal put
    // them back.
    if (m_terminalInput) m_haveSavedTerminal = ::tcgetattr(STDIN_FILENO, &m_savedTerminal) == 0;
}

TerminalFrontEnd::~TerminalFrontEnd() {
    flushStatus();
    endLiveLine();
}

void TerminalFrontEnd::writeOut(const std::string& bytes) { writeAll(STDOUT_FILENO, bytes); }

void TerminalFrontEnd::printLine(const std::wstring& text, bool always) {
    // With --quiet, only lines passed with `always` are printed.
    if (m_options.quiet && !always) return;
    flushStatus();
    clearLiveLine();
    writeOut(toUtf8(text) + "\n");
    drawLiveLine();
}

void TerminalFrontEnd::printError(const std::wstring& text) {
    flushStatus();
    clearLiveLine();
    writeAll(STDERR_FILENO, toUtf8(text) + "\n");
    drawLiveLine();
}

// A status text is printed when the next status or line comes, unless the
// progress of the task it names replaces it first.
void TerminalFrontEnd::setStatusText(const std::wstring& text) {
    if (m_options.quiet) return;
    // A status that has not been printed yet goes out before the new one replaces it, so no status
    // is lost.
    flushStatus();
    m_pendingStatus = text;
}

void TerminalFrontEnd::flushStatus() {
    if (m_pendingStatus.empty()) return;
    const std::wstring text = std::exchange(m_pendingStatus, {});
    clearLiveLine();
    writeOut(toUtf8(text) + "\n");
    drawLiveLine();
}

void TerminalFrontEnd::showProgress(const run::RunProgress& progress) {
    if (m_options.quiet) return;
    const std::wstring& named = progress.waiting.empty() ? progress.lastAddress : progress.waiting;
    // A status naming the address this progress reports is dropped, since the live line shows that
    // address anyway.
    if (m_pendingStatus == named) m_pendingStatus.clear();
    flushStatus();
    // Without a live line, every progress report becomes an unthrottled line of its own.
    if (!m_live) {
        writeOut(toUtf8(progressText(progress)) + "\n");
        return;
    }
    m_liveText = progressText(progress);
    m_liveDirty = true;
    // Redraws at most every 100 ms. A report that comes sooner stays dirty until refresh, the next
    // printed line or endLiveLine draws it.
    if (std::chrono::steady_clock::now() - m_lastDraw >= RedrawInterval) drawLiveLine();
}

void TerminalFrontEnd::refresh() {
    if (m_liveDirty) drawLiveLine();
}

void TerminalFrontEnd::drawLiveLine() {
    if (!m_live || m_liveText.empty()) return;
    // The carriage return goes back to column 0 and the text is cut one column short of the width;
    // erasing to the end of the line removes what is left of a longer earlier text.
    writeOut("\r" + toUtf8(fitColumns(m_liveText, terminalColumns() - 1)) + "\x1b[K");
    m_liveShown = true;
    m_liveDirty = false;
    m_lastDraw = std::chrono::steady_clock::now();
}

void TerminalFrontEnd::clearLiveLine() {
    if (m_liveShown) writeOut("\r\x1b[K");
    m_liveShown = false;
}

void TerminalFrontEnd::endLiveLine() {
    if (m_liveDirty) drawLiveLine();
    // The last undrawn progress is shown first so the final counts stay on screen; the newline
    // then moves the cursor past them.
    if (m_liveShown) writeOut("\n");
    m_liveShown = false;
    m_liveText.clear();
}

void TerminalFrontEnd::restoreTerminal() noexcept {
    if (m_haveSavedTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_savedTerminal);
    // Writes with writeAll and reads only the atomic m_liveShown, since it runs on the watcher
    // thread.
    if (m_liveShown) writeAll(STDOUT_FILENO, "\n");
}

void TerminalFrontEnd::showMessage(const std::wstring& text, run::MessageKind kind) {
    if (kind == run::MessageKind::Information) {
        printLine(text);
    } else {
        printError(text);
    }
}

bool TerminalFrontEnd::canAsk() const { return m_terminalInput && !m_options.yes; }

std::optional<std::string> TerminalFrontEnd::readLine(const std::string& prompt, bool echo) {
    termios quiet = m_savedTerminal;
    if (!echo && m_haveSavedTerminal) {
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // Prompted only now, so nothing typed after it is echoed when it must not be.
    writeAll(STDERR_FILENO, prompt);
    std::string line;
    bool complete = false;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_options.interruptFd, POLLIN, 0}};
        const int ready = ::poll(fds, m_options.interruptFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (m_options.interruptFd >= 0 && fds[1].revents != 0) break;
        char c = 0;
        // Reads one byte at a time, so nothing after the newline is taken from standard input.
        const auto count = ::read(STDIN_FILENO, &c, 1);
        if (count < 0 && errno == EINTR) continue;
        // End of input or a read error leaves the line incomplete, and nothing is returned.
        if (count <= 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    if (!echo && m_haveSavedTerminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &m_savedTerminal);
        // With echo off, the typed newline did not appear, so one is written to end the prompt
        // line.
        writeAll(STDERR_FILENO, "\n");
    }
    if (!complete) return std::nullopt;
    return line;
}

bool TerminalFrontEnd::askYesNo(const std::wstring& text) {
    flushStatus();
    clearLiveLine();
    // When nobody can be asked, or with --yes, the answer is yes.
    bool answer = true;
    if (canAsk()) {
        const auto line = readLine(toUtf8(text) + " [y/N] ", true);
        // Ends the prompt line when end of input or an interrupt cut the read short; that case
        // counts as no.
        if (!line) writeAll(STDERR_FILENO, "\n");
        answer = line && isYes(*line);
    } else if (!m_options.quiet) {
        // --yes, or nobody at a terminal to ask: the interrupt was the answer.
        writeAll(STDERR_FILENO, toUtf8(text) + " [y/N] y\n");
    }
    drawLiveLine();
    return answer;
}

std::optional<http::Credentials> TerminalFrontEnd::askCredentials(const std::wstring& url) {
    // A --user given on the command line answers every 401, even without a terminal.
    if (m_options.user) return m_options.user;
    if (!m_terminalInput) return std::nullopt;
    flushStatus();
    clearLiveLine();
    std::optional<http::Credentials> answer;
    writeAll(STDERR_FILENO, toUtf8(url) + " asks for a user name and password (empty name: refuse).\n");
    // An empty user name, or input that ends before a password, refuses and returns nothing.
    if (const auto user = readLine("User: ", true); user && !user->empty()) {
        if (const auto password = readLine("Password: ", false)) {
            answer = http::Credentials{fromUtf8(*user), fromUtf8(*password)};
        }
    }
    drawLiveLine();
    return answer;
}

void TerminalFrontEnd::openFile(const std::wstring& path) {
    if (!m_options.open) return;
    const std::string file = toUtf8(path);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(file.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Whatever the opener prints must not end up among our own lines.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // With standard input on /dev/null, the opener reads nothing from the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno.
    if (failed != 0) {
        printError(L"xdg-open: " + systemErrorText(failed));
        return;
    }
    int status = 0;
    // Waits for the opener to finish, retrying when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace qk::cli
