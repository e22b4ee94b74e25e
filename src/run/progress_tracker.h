#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "run/backup_front_end.h"

namespace qk::engine {
class DownloadManager;
}

namespace qk::run {

// Turns the engine's status texts into RunProgress. The engine posts the
// address of every task it has finished; the tracker recognises such an
// address among the run's tasks, counts it and adds the size of the file the
// task left. Other status texts are not counted.
//
// Front-end thread only. The list of tasks is copied from the manager only
// when an address is not known yet, so a run copies it a few times, not once
// per task.
class ProgressTracker {
public:
    // Forgets the previous run.
    void begin();
    // The progress after the status text `text`, when it names a task of the run.
    std::optional<RunProgress> statusPosted(const engine::DownloadManager& manager, const std::wstring& text);

private:
    std::unordered_map<std::wstring, std::wstring> m_localPaths;  // task address -> path in the output folder
    std::size_t m_indexed = 0;                                    // tasks of the manager's list indexed so far
    RunProgress m_progress;
};

}  // namespace qk::run
