#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "run/backup_settings.h"

namespace qk::run {

// How serious a message box is; a front end picks its icon (or stream) by it.
enum class MessageKind {
    Information,  // "下载完成!"
    Warning,      // what the download engine reports while it goes on; a run that saved nothing
    Error,        // a refused input, a failed analysis, a file that could not be written
};

// Counts shown after every finished task.
struct RunProgress {
    int finished = 0;        // tasks done (saved or failed)
    int added = 0;           // tasks added so far
    int failed = 0;          // failures recorded so far
    std::uint64_t bytes = 0; // size of the files the finished tasks left
    std::wstring lastAddress;  // the address just finished
    // Set while a server has asked a worker to wait (what the wait is, for
    // the progress line); empty again after the next finished task.
    std::wstring waiting;

    bool operator==(const RunProgress&) const = default;
};

// Where a run stands. A front end that shows more than the status line and
// the caption (a progress bar, the window title) follows it; every run goes
// Analysing -> Downloading -> Idle, or Analysing -> Idle when no download
// stage starts, and a CHM build comes after the run as BuildingChm -> Idle.
enum class RunStage {
    Idle,         // nothing under way
    Analysing,    // a run has started: its blog is analysed
    Downloading,  // the download stage is under way, paused or not
    BuildingChm,  // the CHM of the completed run is compiled
};

// The window or terminal that a BackupRun drives.
//
// Thread: BackupRun calls every member on the front-end thread only, that is
// the thread that calls BackupRun's operations and BackupRun::drain(). Work of
// other threads (a credentials request from a download worker, an error of the
// analysis or of the CHM build) reaches the front end through drain(), so no
// member here needs a lock or a hop to another thread.
//
// Re-entrance: showBusy(), showMessage(), askYesNo() and askCredentials() may
// run a nested event loop that calls drain() again (a modal dialog); BackupRun
// allows that and keeps the order of messages. They may also return at once
// (a terminal). A showBusy() that blocks MUST let drain() run while it blocks:
// the message that ends it (analysis done or failed, CHM built) arrives
// through drain(), and the CHM build's showBusy() is itself called from inside
// drain(). So a window calls BackupRun::drain() directly from its queued
// wake-up, without a guard against nested drains.
//
// Ownership: BackupRun borrows the front end; it must outlive the BackupRun.
class BackupFrontEnd {
public:
    virtual ~BackupFrontEnd() = default;

    // The inputs of a run, read when Backup starts one.
    [[nodiscard]] virtual std::wstring addressText() const = 0;
    [[nodiscard]] virtual std::wstring destinationText() const = 0;
    // Read when the download stage starts.
    [[nodiscard]] virtual BackupSettings settings() const = 0;

    // The status line.
    virtual void setStatusText(const std::wstring& text) = 0;
    // The Backup button shows what its next press does: "备份(&B)", "暂停(&P)" or "继续(&C)".
    virtual void setBackupCaption(const std::wstring& caption) = 0;
    // After every finished task of the download stage.
    virtual void showProgress(const RunProgress& progress) { (void)progress; }
    // Whenever the run enters another stage.
    virtual void showStage(RunStage stage) { (void)stage; }

    // The busy indicator of the analysis and of the CHM build. A window shows
    // it modally and returns from showBusy() when closeBusy() has ended it; a
    // terminal returns at once. closeBusy() comes exactly once per showBusy().
    virtual void showBusy() = 0;
    virtual void closeBusy() = 0;

    // A message box.
    virtual void showMessage(const std::wstring& text, MessageKind kind) = 0;
    // A Yes/No question; true for Yes.
    [[nodiscard]] virtual bool askYesNo(const std::wstring& text) = 0;
    // A server at `url` answered 401: user name and password, or none to refuse.
    [[nodiscard]] virtual std::optional<http::Credentials> askCredentials(const std::wstring& url) = 0;

    // Shows a finished file (the result page, the CHM) with the desktop's program.
    virtual void openFile(const std::wstring& path) = 0;
    // The folder chooser for the destination field (after a refused destination).
    virtual void browseForDestination() = 0;
    // Focus hints after a refused input.
    virtual void focusAddress() {}
    virtual void focusDestination() {}
};

}  // namespace qk::run
