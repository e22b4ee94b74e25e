#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/message_channel.h"

namespace qk::engine {

// Messages of the download engine to its front end. They say what happened,
// not what to show: the run controller makes the status texts and the
// progress counts from them.

// Tasks joined the run: the start pages, or a link found in a page. Posted
// before any of these tasks can end, so a front end never sees more tasks
// finished than added.
struct TasksAdded {
    int count = 0;
};

// One task has ended, saved or failed; a transfer cut short by Stop posts
// nothing (the task counts as not fetched).
struct TaskFinished {
    std::wstring url;
    std::wstring localPath;   // relative to the output folder, "/" separated
    std::uint64_t bytes = 0;  // size of the file the task left; 0 when it wrote none
    bool failed = false;      // a FailureRecord was made for it

    bool operator==(const TaskFinished&) const = default;
};

// An informational message box raised by the engine (a worker's unexpected
// error, a refused start). The front end shows it without making the engine
// wait: the engine never waits for the answer.
struct ShowInformation {
    std::wstring text;
};

// A server answered a task with 429 or 503 and asked to be asked again
// later: the worker waits `wait` (cut short by Stop) before it asks again,
// the `attempt`-th time. The task is still under way.
struct ServerBusy {
    std::wstring url;
    long status = 0;
    std::chrono::milliseconds wait{};
    int attempt = 0;

    bool operator==(const ServerBusy&) const = default;
};

// The run has ended and every worker has been joined: the task lists may now
// be read. Posted exactly once per started run, after every other message of
// the run. `stopped` is true when Stop came before the last task had ended,
// so some tasks were not fetched; a Stop that arrives after that reports a
// completed run.
struct RunEnded {
    bool stopped = false;
};

using EngineMessage = std::variant<TasksAdded, TaskFinished, ShowInformation, ServerBusy, RunEnded>;
using EngineChannel = MessageChannel<EngineMessage>;

}  // namespace qk::engine
