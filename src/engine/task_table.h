#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/download_task.h"
#include "engine/local_naming.h"
#include "engine/engine_settings.h"

namespace qk::engine {

// Number of tasks added per kind, indexed by TaskKind.
using KindCounts = std::array<int, TaskKindCount>;

// What a task taken from the queue does with its local file (claimPath).
enum class PathUse {
    Fetch,  // the task owns the file: it downloads it
    Reuse,  // another task has saved the file: the task uses it as it is
    Wait,   // another task is fetching the file: the task waits in the table
};

// What a link found in a page comes to before the run's state is asked:
// its absolute address, what is put back behind any result (its fragment, an
// escape), and the live address it keeps when it is not fetched. Depends on
// nothing but its arguments, so workers compute it without the run's lock.
struct ResolvedLink {
    std::wstring absolute;
    std::wstring escape;
    std::wstring live;
    bool fetchable = false;  // a valid web address that may become a task
};
[[nodiscard]] ResolvedLink resolveLink(const std::wstring& base, const std::wstring& link);

// The state of one run: its settings, the queue of tasks still to fetch, every
// task ever added (the duplicate test), the per-kind counters, the saved pages,
// the failures, which task writes each local file and the local naming; plus
// the link decision that turns a link found in a page into a task and into its
// replacement text.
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

    // Two tasks of one address can share a local file: a link and an image
    // of one ".jpg", an image and a multimedia file of one ".swf". The file
    // is written by one task only. The first task taken claims its path and
    // fetches it (Fetch). A task taken while that one runs is held back here
    // (Wait) until the claim is released; one taken after the file was saved
    // uses the saved file (Reuse): the file is fetched once.
    PathUse claimPath(const DownloadTask& task);
    // The task that claimed `localPath` is over. `saved`: it left the whole
    // file, which later tasks of the path reuse; otherwise the next one
    // fetches it again. The tasks that waited go back to the front of the
    // queue in their order; returns how many.
    std::size_t releasePath(const std::wstring& localPath, bool saved);

    void addFailure(const std::wstring& url, const std::wstring& referrer, const std::wstring& message);
    // Counts a task that ended without a failure.
    void recordSucceeded() { ++m_succeeded; }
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
    // The same for a link resolved beforehand.
    std::wstring mapLink(const ResolvedLink& link, TaskKind pageKind, const std::wstring& pageUrl,
                         const std::wstring& pagePath, TaskKind linkKind, const std::wstring& name);

    [[nodiscard]] const KindCounts& kindCounts() const { return m_kindCounts; }
    [[nodiscard]] const std::vector<DownloadTask>& knownTasks() const { return m_knownTasks; }
    [[nodiscard]] const std::vector<DownloadTask>& savedPages() const { return m_savedPages; }
    [[nodiscard]] const std::vector<FailureRecord>& failures() const { return m_failures; }
    [[nodiscard]] int succeededCount() const { return m_succeeded; }
    // Tasks that ended, saved or failed; the others were not fetched (yet).
    [[nodiscard]] std::size_t endedCount() const { return static_cast<std::size_t>(m_succeeded) + m_failures.size(); }
    [[nodiscard]] const std::wstring& baseUrl() const { return m_baseUrl; }
    // The blog's directory, when its start page turned out to be a folder
    // ("http://host/python" answered from "http://host/python/").
    void setBaseUrl(const std::wstring& baseUrl) { m_baseUrl = baseUrl; }

    // A saved page or style sheet that links to files that were never saved
    // (their tasks failed, or a stop left them unfetched): what each such
    // link says in the page, and the address it must lead to instead.
    struct UnsavedLinks {
        std::wstring pagePath;
        TaskKind pageKind = TaskKind::Html;
        std::unordered_map<std::wstring, std::wstring> liveAddresses;  // local reference -> absolute address
    };
    [[nodiscard]] std::vector<UnsavedLinks> unsavedLinks() const;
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
    int m_succeeded = 0;
    LocalNaming m_naming;

    struct PathClaim {
        bool saved = false;                 // false: its task is still fetching it
        std::vector<DownloadTask> waiting;  // tasks of the same path taken meanwhile
    };
    std::unordered_map<std::wstring, PathClaim> m_claims;  // local path -> claim

    // Which pages link to which local files, kept small: pages by number.
    struct LinkedFile {
        std::wstring url;                 // the file's address
        std::vector<std::uint32_t> pages;  // indexes into m_linkingPages
    };
    struct LinkingPage {
        std::wstring path;
        TaskKind kind = TaskKind::Html;
    };
    std::unordered_map<std::wstring, LinkedFile> m_linkedFiles;  // local path -> where it is linked from
    std::vector<LinkingPage> m_linkingPages;
    std::unordered_map<std::wstring, std::uint32_t> m_linkingPageIndex;  // page path -> index

    [[nodiscard]] std::wstring localReference(TaskKind pageKind, const std::wstring& pagePath,
                                              const std::wstring& localPath) const;
    void recordLink(TaskKind pageKind, const std::wstring& pagePath, const std::wstring& localPath,
                    const std::wstring& url);
};

}  // namespace qk::engine
