#pragma once

#include "engine/engine_events.h"
#include "run/backup_front_end.h"

namespace qk::run {

// The counts of a download stage, kept from the engine's events: every
// TasksAdded adds to `added`, every TaskFinished counts one task done (and a
// failure), adds the bytes its file holds and names its address; a
// ServerBusy names the wait until the next task ends. Nothing is read from
// the engine or the disk.
//
// A plain value, used on the front-end thread.
class ProgressTracker {
public:
    // Forgets the previous run.
    void begin() { m_progress = {}; }
    void tasksAdded(const engine::TasksAdded& event) { m_progress.added += event.count; }
    // The progress after one more finished task.
    const RunProgress& taskFinished(const engine::TaskFinished& event);
    // The progress while a worker waits for a busy server, `text` saying so.
    const RunProgress& serverBusy(std::wstring text);

private:
    RunProgress m_progress;
};

}  // namespace qk::run
