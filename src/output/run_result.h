#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/download_task.h"

namespace qk::output {

// Output kinds of a run, a bit set.
inline constexpr std::int32_t SAVE_HTML = 1;
inline constexpr std::int32_t SAVE_CHM = 2;

// What an ended run leaves for its output: a plain copy of the task table's
// lists and counters, taken before the table is reset. Because it is a copy,
// the list of downloaded files stays available to the CHM build after the
// engine has started the next run.
struct RunResult {
    std::wstring outputFolder;  // receives info.html, the project files and the .chm
    std::wstring siteName;      // base name of the CHM files, already safe as a file name
    std::int32_t saveKinds = SAVE_HTML;
    std::array<std::int32_t, engine::TaskKindCount> kindCounts{};  // tasks added, by TaskKind
    std::vector<std::wstring> knownPaths;          // local path of every task of the run, in order of adding
    std::vector<engine::DownloadTask> savedPages;  // saved HTML pages, cleaned link text in `name`
    std::vector<engine::FailureRecord> failures;   // in order of failure
    // Tasks that neither were saved nor failed: left in the queue or cut
    // short by a stop. Always 0 for a run that completed.
    std::int32_t notFetched = 0;

    bool operator==(const RunResult&) const = default;
};

// How the output functions reach the user. Any member may be empty (then
// nothing happens). `openFile` and `showMessage` are also called from the CHM
// build thread, so a front end that needs its own thread must post them over.
struct OutputHooks {
    std::function<void(const std::wstring& path)> openFile;       // show a finished file (desktop viewer)
    std::function<void(const std::wstring& message)> showMessage;  // an error the user must see
    std::function<void(const std::wstring& text)> postStatus;      // a line of progress for the status line

    void open(const std::wstring& path) const { if (openFile) openFile(path); }
    void message(const std::wstring& text) const { if (showMessage) showMessage(text); }
    void status(const std::wstring& text) const { if (postStatus) postStatus(text); }
};

}  // namespace qk::output
