/*
 * Keeps one RunProgress up to date from engine events and returns it by reference, so each caller
 * sees the object that later events go on changing.
 */
#include "run/progress_tracker.h"

#include <utility>

namespace qk::run {

const RunProgress& ProgressTracker::taskFinished(const engine::TaskFinished& event) {
    ++m_progress.finished;
    if (event.failed) ++m_progress.failed;
    m_progress.bytes += event.bytes;
    m_progress.lastAddress = event.url;
    // Once a task has finished, any busy-server text is stale, so it is cleared here.
    m_progress.waiting.clear();
    return m_progress;
}

const RunProgress& ProgressTracker::serverBusy(std::wstring text) {
    m_progress.waiting = std::move(text);
    return m_progress;
}

}  // namespace qk::run
