#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "run/backup_front_end.h"
#include "run/backup_settings.h"

namespace qk::cli {

struct TerminalOptions {
    bool quiet = false;  // no progress and no informational lines
    bool yes = false;    // every question is answered Yes
    bool open = false;   // finished files are opened with xdg-open
    std::optional<http::Credentials> user;  // offered when a server answers 401
    int interruptFd = -1;  // readable when an interrupt arrived: an open prompt gives up
};

// The backup front end of the command line.
//
// Progress goes to standard output: on a terminal one live line, rewritten in
// place, with the tasks done, added and failed, the bytes and the address just
// finished; otherwise one plain line per finished task; nothing with --quiet.
// Other status texts and "下载完成!" are lines of their own on standard output.
// Errors, warnings and questions go to standard error. Questions are asked on
// the terminal when standard input and standard error are one; without a
// terminal they get the answer --yes gives, and a 401 gets only --user.
//
// Everything runs on the main thread, except restoreTerminal(), which the
// interrupt watcher calls just before the process leaves at once.
class TerminalFrontEnd final : public run::BackupFrontEnd {
public:
    TerminalFrontEnd(std::wstring address, std::wstring destination, run::BackupSettings settings,
                     TerminalOptions options);
    ~TerminalFrontEnd() override;
    TerminalFrontEnd(const TerminalFrontEnd&) = delete;
    TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

    std::wstring addressText() const override { return m_address; }
    std::wstring destinationText() const override { return m_destination; }
    run::BackupSettings settings() const override { return m_settings; }

    void setStatusText(const std::wstring& text) override;
    void setBackupCaption(const std::wstring&) override {}
    void showProgress(const run::RunProgress& progress) override;
    void showBusy() override {}
    void closeBusy() override {}
    void showMessage(const std::wstring& text, run::MessageKind kind) override;
    bool askYesNo(const std::wstring& text) override;
    std::optional<http::Credentials> askCredentials(const std::wstring& url) override;
    void openFile(const std::wstring& path) override;
    void browseForDestination() override {}

    // A line of our own on standard output (not with --quiet unless `always`).
    void printLine(const std::wstring& text, bool always = false);
    // A line on standard error.
    void printError(const std::wstring& text);
    // Redraws the live line when it changed since it was last drawn.
    void refresh();
    // Ends the live line: what follows starts on a line of its own.
    void endLiveLine();
    [[nodiscard]] bool hasLiveLine() const { return m_live; }
    // Watcher thread, just before the process ends: echo back on, cursor on a fresh line.
    void restoreTerminal() noexcept;

private:
    [[nodiscard]] bool canAsk() const;
    // Shows `prompt` and reads one line from the terminal; none on end of
    // input or on an interrupt.
    [[nodiscard]] std::optional<std::string> readLine(const std::string& prompt, bool echo);
    void flushStatus();
    void clearLiveLine();
    void drawLiveLine();
    void writeOut(const std::string& bytes);

    const std::wstring m_address;
    const std::wstring m_destination;
    const run::BackupSettings m_settings;
    const TerminalOptions m_options;
    const bool m_live;            // stdout is a terminal and progress is wanted
    const bool m_terminalInput;   // stdin and stderr are a terminal
    termios m_savedTerminal{};    // as found, put back by restoreTerminal()
    bool m_haveSavedTerminal = false;

    std::wstring m_pendingStatus;  // printed unless the next progress names it
    std::wstring m_liveText;
    bool m_liveDirty = false;
    std::atomic<bool> m_liveShown{false};
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// "12 B", "3.4 KB", "5.6 MB", "1.2 GB".
std::wstring formatBytes(std::uint64_t bytes);
// "[done/added, N failed, bytes] address", or the wait for a busy server in
// place of the address.
std::wstring progressText(const run::RunProgress& progress);
// Cuts `text` to `columns` terminal columns (CJK characters take two), ending in "…" when cut.
std::wstring fitColumns(const std::wstring& text, int columns);

}  // namespace qk::cli
