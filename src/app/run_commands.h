#pragma once

namespace qk::app {

// The commands of a backup run as the window issues them. MainDialog passes
// them to its BackupRun; setRunCommands() can put something else in between.
//
// Every operation is called on the GUI thread, from the window's command
// handlers:
//   onBackup   - Backup button, menu "备份(&B)": start, pause or continue.
//   onContinue - menu "暂停(&P)": continues a paused run, nothing otherwise.
//   onStop     - Stop button, menu "停止(&S)".
//   onClose    - close box and Esc: asks what it must; returns true when the
//                window may close.
//   cancelAnalysis - the busy box's Cancel: ends the analysis under way, the
//                run stays idle.
//   isIdle     - no download stage is running; the window recognises the
//                typed address only then.
class RunCommands {
public:
    virtual ~RunCommands() = default;

    virtual void onBackup() = 0;
    virtual void onContinue() = 0;
    virtual void onStop() = 0;
    [[nodiscard]] virtual bool onClose() = 0;
    virtual void cancelAnalysis() = 0;
    [[nodiscard]] virtual bool isIdle() const = 0;
};

}  // namespace qk::app
