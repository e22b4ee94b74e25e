#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "engine/download_task.h"
#include "engine/local_naming.h"
#include "engine/engine_settings.h"
#include "platform/flat_string_map.h"
#include "platform/url_util.h"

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
// escape), how it keeps its live address when it is not fetched, and the key
// that tells addresses apart (packed, case-folded). Depends on nothing but its
// arguments, so workers compute it without the run's lock.
struct ResolvedLink {
    std::wstring absolute;
    std::wstring escape;
    std::string key;         // UrlUtil::packedAddressKey(absolute) when fetchable
    bool fetchable = false;  // a valid web address that may become a task
    bool asWritten = false;  // the live address is the link as written

    // Appends the address the link (as found in the page) leads to when it is
    // not fetched: one written absolute stays exactly as written, a relative
    // one becomes absolute with its query and fragment. Put together only when
    // asked, as most links are fetched.
    void appendLive(std::wstring& out, const std::wstring& link) const {
        if (asWritten) {
            out += link;
        } else {
            out += absolute;
            out += escape;
        }
    }
};
[[nodiscard]] ResolvedLink resolveLink(const std::wstring& base, const std::wstring& link);
[[nodiscard]] ResolvedLink resolveLink(const UrlUtil::ResolveBase& base, const std::wstring& link);
// The same into `resolved`, whose room is reused.
void resolveLink(const UrlUtil::ResolveBase& base, const std::wstring& link, ResolvedLink& resolved);

// The state of one run: its settings, the queue of tasks still to fetch, every
// task ever added (the duplicate test), the per-kind counters, the saved pages,
// the failures, which task writes each local file and the local naming; plus
// the link decision that turns a link found in a page into a task and into its
// replacement text.
//
// Addresses, paths and names are held packed (packText) and each address and
// each local path once, whatever number of pages link to it: memory grows by a
// few hundred bytes a task. The task lists are handed out as DownloadTask
// values built on request.
//
// Not thread-safe, but for replacement(): the DownloadManager guards it with
// its one lock. Used on its own (one thread) it gives the exact, deterministic
// behaviour of a run with one worker, which is what the tests rely on.
class TaskTable {
public:
    using TaskId = std::uint32_t;  // tasks are numbered in order of adding, from 0

    // The page or style sheet whose links are being mapped: fetched from `url`
    // (after redirects), saved under `path`. The table fills in its own
    // numbers the first time it needs them; keep one per page.
    struct LinkingPage {
        TaskKind kind = TaskKind::Html;
        std::wstring url;
        std::wstring path;
        std::optional<std::uint32_t> referrer;  // the table's numbers for url and for the page as a linking page
        std::optional<std::uint32_t> linking;
    };

    // Empties every list and counter and starts naming for a run whose start
    // page lies in the directory `baseUrl` (ending in "/").
    void begin(const std::wstring& baseUrl, bool followPageLinks, const EngineSettings& settings);
    // Empties every list, counter and the naming state; keeps the settings.
    void reset();

    // True when a task of `kind` with this address (ignoring letter case) was
    // added in this run, fetched or not.
    [[nodiscard]] bool isKnown(TaskKind kind, const std::wstring& url) const;
    void addTask(TaskKind parentKind, const std::wstring& referrer, TaskKind kind, const std::wstring& url,
                 const std::wstring& localPath, const std::wstring& name);
    // Takes the oldest queued task, if any.
    std::optional<TaskId> takeNext();
    std::optional<DownloadTask> takeNextTask();
    [[nodiscard]] bool queueEmpty() const { return m_queue.empty(); }
    [[nodiscard]] DownloadTask task(TaskId id) const;
    [[nodiscard]] std::size_t taskCount() const { return m_tasks.size(); }

    // Two tasks of one address can share a local file: a link and an image
    // of one ".jpg", an image and a multimedia file of one ".swf". The file
    // is written by one task only. The first task taken claims its path and
    // fetches it (Fetch). A task taken while that one runs is held back here
    // (Wait) until the claim is released; one taken after the file was saved
    // uses the saved file (Reuse): the file is fetched once.
    PathUse claimPath(TaskId id);
    PathUse claimPath(const DownloadTask& task);  // the task added with this kind and address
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
    void recordSavedPage(TaskId id);
    void recordSavedPage(const DownloadTask& task);  // the task added with this kind and address

    std::wstring localPathFor(TaskKind kind, const std::wstring& url);

    // The text that replaces `link`, found in the page fetched from `pageUrl`
    // (after redirects) and saved under `pagePath`; `base` resolves the link.
    // Adds a task when the link is wanted and new. A local path comes back as
    // a link (localLink): percent-encoded where a browser would decode it.
    std::wstring mapLink(const std::wstring& base, TaskKind pageKind, const std::wstring& pageUrl,
                         const std::wstring& pagePath, TaskKind linkKind, const std::wstring& link,
                         const std::wstring& name);
    // The same for `link` resolved beforehand, found in `page`.
    std::wstring mapLink(const ResolvedLink& resolved, const std::wstring& link, LinkingPage& page, TaskKind linkKind,
                         const std::wstring& name);
    // A local file as links name it: its path and, under the flat layouts,
    // the link to it from the output folder (localLink), both packed.
    struct LocalFile {
        std::string path;
        std::string link;
    };
    // mapLink in two halves, so that only the first needs the run's lock.
    // decideLink adds the task when the link is wanted and new, and tells the
    // local file the link leads to, which stays put until the next begin or
    // reset, or nullptr when the link keeps its live address.
    const LocalFile* decideLink(const ResolvedLink& link, LinkingPage& page, TaskKind linkKind,
                                const std::wstring& name);
    // The text that replaces `link`. Reads nothing but the settings and the
    // file, so it may run outside the lock while the run goes on.
    [[nodiscard]] std::wstring replacement(const ResolvedLink& resolved, const std::wstring& link,
                                           const LinkingPage& page, const LocalFile* file) const;
    // The same into `out`, whose room is reused.
    void replacement(const ResolvedLink& resolved, const std::wstring& link, const LinkingPage& page,
                     const LocalFile* file, std::wstring& out) const;

    [[nodiscard]] const KindCounts& kindCounts() const { return m_kindCounts; }
    [[nodiscard]] std::vector<DownloadTask> knownTasks() const;
    [[nodiscard]] std::vector<std::wstring> knownPaths() const;  // the local path of each known task
    [[nodiscard]] std::vector<DownloadTask> savedPages() const;
    [[nodiscard]] const std::vector<FailureRecord>& failures() const { return m_failures; }
    [[nodiscard]] int succeededCount() const { return m_succeeded; }
    // Tasks that ended, saved or failed; the others were not fetched (yet).
    [[nodiscard]] std::size_t endedCount() const { return static_cast<std::size_t>(m_succeeded) + m_failures.size(); }
    [[nodiscard]] const std::wstring& baseUrl() const { return m_baseUrl; }
    // The blog's directory, when its start page turned out to be a folder
    // ("http://host/python" answered from "http://host/python/").
    void setBaseUrl(const std::wstring& baseUrl) {
        m_baseUrl = baseUrl;
        m_blog = UrlUtil::Directory(baseUrl);
    }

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
    // The task, named `packedName` instead of its own link text.
    [[nodiscard]] DownloadTask task(TaskId id, const std::string& packedName) const;

    enum class Claim : std::uint8_t { None, Fetching, Saved };

    // One local path, with the task that writes it and the pages that link to it.
    struct PathRecord {
        LocalFile file;
        Claim claim = Claim::None;
        std::int32_t linkingPage = -1;          // this file as a linking page, an index into m_linkingPages
        std::vector<TaskId> waiting;            // tasks of the path taken while it is fetched
        std::string linkedUrl;                  // packed address of the first link to it; empty: never linked
    };
    // A page whose links were mapped, with the files they lead to. Kept by
    // page, not by file: a page's links are recorded one after the other.
    struct LinkingPageRecord {
        std::uint32_t path = 0;  // index into m_paths
        TaskKind kind = TaskKind::Html;
        std::vector<std::uint32_t> linkedPaths;  // indexes into m_paths, in the order linked
    };
    struct TaskRecord {
        TaskKind parentKind = TaskKind::Html;
        TaskKind kind = TaskKind::Html;
        std::uint32_t referrer = 0;  // index into m_referrers
        std::uint32_t path = 0;      // index into m_paths
        std::string url;             // packed
        std::string name;            // packed
    };
    // One address as a task kind: its local path and its task, if added.
    struct Entry {
        std::optional<std::uint32_t> path;  // index into m_paths; empty until named
        std::optional<TaskId> task;
    };
    struct SavedPage {
        TaskId task = 0;
        std::string name;  // packed, cleaned
    };

    std::wstring m_baseUrl;
    UrlUtil::Directory m_blog;  // m_baseUrl, for the inside-the-blog test
    bool m_followPageLinks = true;
    EngineSettings m_settings;

    std::deque<TaskId> m_queue;
    std::vector<TaskRecord> m_tasks;
    KindCounts m_kindCounts{};
    std::vector<SavedPage> m_savedPages;
    std::vector<FailureRecord> m_failures;
    int m_succeeded = 0;
    LocalNaming m_naming;

    FlatStringMap<Entry> m_entries;  // kind + packed case-folded address -> entry
    std::string m_entryKey;          // entryFor's room for a key
    std::deque<PathRecord> m_paths;  // stable: decideLink's LocalFile is read outside the lock
    std::vector<bool> m_pathLinked;  // by index into m_paths: its linkedUrl is set
    FlatStringMap<std::optional<std::uint32_t>> m_pathIndex;
    std::vector<std::string> m_referrers;  // packed page addresses
    FlatStringMap<std::optional<std::uint32_t>> m_referrerIndex;
    std::vector<LinkingPageRecord> m_linkingPages;

    Entry& entryFor(TaskKind kind, std::string_view key);
    std::uint32_t namedPath(Entry& entry, TaskKind kind, const std::wstring& url, std::string_view key);
    [[nodiscard]] std::optional<TaskId> taskOf(TaskKind kind, const std::wstring& url) const;
    std::uint32_t pathIndex(const std::string& packedPath);
    std::uint32_t referrerIndex(const std::string& packedUrl);
    TaskId appendTask(TaskKind parentKind, std::uint32_t referrer, TaskKind kind, const std::wstring& url,
                      std::uint32_t path, const std::wstring& name);
    void appendLocalReference(std::wstring& out, TaskKind pageKind, const std::wstring& pagePath,
                              const LocalFile& file) const;
    [[nodiscard]] std::wstring localReference(TaskKind pageKind, const std::wstring& pagePath,
                                              const LocalFile& file) const;
    void recordLink(LinkingPage& page, std::uint32_t path, const std::wstring& url);
};

}  // namespace qk::engine
