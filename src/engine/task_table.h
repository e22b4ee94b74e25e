#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/download_task.h"
#include "engine/local_naming.h"
#include "engine/engine_settings.h"

namespace qk::engine {

// Number of tasks added per kind, indexed by TaskKind.
using KindCounts = std::array<int, TaskKindCount>;

// The state of one run: its settings, the queue of tasks still to fetch, every
// task ever added (the duplicate test), the per-kind counters, the saved pages,
// the failures and the local naming; plus the link decision that turns a link
// found in a page into a task and into its replacement text.
//
// Not thread-safe: the DownloadManager guards it with its one lock. Used on its
// own (one thread) it gives the exact, deterministic behaviour of a run with one
// worker, which is what the tests rely on.
class TaskTable {
public:
    // Empties every list and counter and starts naming for a run whose start
    // page lies in the directory `baseUrl` (ending in "/").
    void begin(const std::wstring& baseUrl, bool followPageLinks, const EngineSettings& settings);
    // Empties every list, counter and the naming state; keeps the settings.
    void reset();

    // True when a task of `kind` with this address (ignoring letter case) was
    // added in this run, fetched or not.
    [[nodiscard]] bool isKnown(TaskKind kind, const std::wstring& url) const;
    void addTask(TaskKind parentKind, std::wstring referrer, TaskKind kind, const std::wstring& url,
                 const std::wstring& localPath, const std::wstring& name);
    // Takes the oldest queued task, if any.
    std::optional<DownloadTask> takeNextTask();
    [[nodiscard]] bool queueEmpty() const { return m_queue.empty(); }

    void addFailure(const std::wstring& url, const std::wstring& referrer, const std::wstring& message);
    // Appends the page to the saved pages with its name cleaned of markup and
    // "&nbsp;" (double quotes become apostrophes; "空" when nothing is left).
    void recordSavedPage(const DownloadTask& task);

    std::wstring localPathFor(TaskKind kind, const std::wstring& url) { return m_naming.localPathFor(kind, url); }

    // The text that replaces `link`, found in the page fetched from `pageUrl`
    // (after redirects) and saved under `pagePath`; `base` resolves the link.
    // Adds a task when the link is wanted and new. A local path comes back as
    // a link (localLink): percent-encoded where a browser would decode it.
    std::wstring mapLink(const std::wstring& base, TaskKind pageKind, const std::wstring& pageUrl,
                         const std::wstring& pagePath, TaskKind linkKind, const std::wstring& link,
                         const std::wstring& name);

    [[nodiscard]] const KindCounts& kindCounts() const { return m_kindCounts; }
    [[nodiscard]] const std::vector<DownloadTask>& knownTasks() const { return m_knownTasks; }
    [[nodiscard]] const std::vector<DownloadTask>& savedPages() const { return m_savedPages; }
    [[nodiscard]] const std::vector<FailureRecord>& failures() const { return m_failures; }
    [[nodiscard]] const std::wstring& baseUrl() const { return m_baseUrl; }
    [[nodiscard]] const EngineSettings& settings() const { return m_settings; }

private:
    std::wstring m_baseUrl;
    bool m_followPageLinks = true;
    EngineSettings m_settings;

    std::deque<DownloadTask> m_queue;
    std::vector<DownloadTask> m_knownTasks;
    std::unordered_set<std::wstring> m_knownKeys;  // kind + case-folded address
    KindCounts m_kindCounts{};
    std::vector<DownloadTask> m_savedPages;
    std::vector<FailureRecord> m_failures;
    LocalNaming m_naming;
};

}  // namespace qk::engine
