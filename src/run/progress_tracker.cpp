#include "run/progress_tracker.h"

#include <filesystem>
#include <numeric>
#include <system_error>

#include "engine/download_manager.h"
#include "platform/files.h"

namespace qk::run {

void ProgressTracker::begin() {
    m_localPaths.clear();
    m_indexed = 0;
    m_progress = {};
}

std::optional<RunProgress> ProgressTracker::statusPosted(const engine::DownloadManager& manager,
                                                         const std::wstring& text) {
    auto found = m_localPaths.find(text);
    if (found == m_localPaths.end()) {
        const auto tasks = manager.knownTasks();
        for (; m_indexed < tasks.size(); ++m_indexed) {
            m_localPaths.emplace(tasks[m_indexed].url, tasks[m_indexed].localPath);
        }
        found = m_localPaths.find(text);
        if (found == m_localPaths.end()) return std::nullopt;
    }

    const auto counts = manager.kindCounts();
    std::error_code ec;
    const auto size = std::filesystem::file_size(toFsPath(pathCombine(manager.getOutputFolder(), found->second)), ec);
    ++m_progress.finished;
    m_progress.added = std::accumulate(counts.begin(), counts.end(), 0);
    m_progress.failed = static_cast<int>(manager.failures().size());
    if (!ec) m_progress.bytes += size;
    m_progress.lastAddress = text;
    return m_progress;
}

}  // namespace qk::run
