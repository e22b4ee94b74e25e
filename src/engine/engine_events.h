#pragma once

#include <string>
#include <variant>

#include "platform/message_channel.h"

namespace qk::engine {

// Messages of the download engine to its front end.

// Text for the status line (the address of the task just finished, ...).
struct SetStatus {
    std::wstring text;
};

// An informational message box raised by the engine (a worker's unexpected
// error, a refused start). The front end shows it without making the engine
// wait: the engine never waits for the answer.
struct ShowInformation {
    std::wstring text;
};

// The run has ended (all tasks done, or stopped) and every worker has been
// joined: the task lists may now be read. Posted exactly once per started run.
struct DownloadFinished {};

using EngineMessage = std::variant<SetStatus, ShowInformation, DownloadFinished>;
using EngineChannel = MessageChannel<EngineMessage>;

}  // namespace qk::engine
