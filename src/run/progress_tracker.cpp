#include "run/progress_tracker.h"

namespace qk::run {

const RunProgress& ProgressTracker::taskFinished(const engine::TaskFinished& event) {
    ++m_progress.finished;
    if (event.failed) ++m_progress.failed;
    m_progress.bytes += event.bytes;
    m_progress.lastAddress = event.url;
    return m_progress;
}

}  // namespace qk::run
