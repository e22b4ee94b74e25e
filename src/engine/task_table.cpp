/*
 * Keeps the tasks of one download run and the local files they are saved to. An address is keyed
 * by its kind plus its packed address key in m_entries. Each entry names its local path once,
 * through LocalNaming, and keeps the task queued for it. Paths are interned into m_paths, so
 * tasks, links and claims of one file share one PathRecord. decideLink and mapLink turn each link
 * of a page into a local reference or the live address, queuing new tasks and remembering which
 * page links which file. claimPath and releasePath let only one task fetch a shared file, and
 * unsavedLinks reports linked files never saved. begin must come first: it sets the settings that
 * reset hands to the naming.
 */
#include "engine/task_table.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "platform/url_util.h"
#include "platform/text.h"

namespace qk::engine {

using namespace std::string_view_literals;

namespace {

// The first character of an entry's key: its kind.
std::string kindKey(TaskKind kind) { return std::string(1, static_cast<char>('0' + static_cast<int>(kind))); }

// Syntax test of an absolute http address: a host, and no control characters.
bool isValidUrl(const std::wstring& url) {
    // Every character is looked at, without a branch: the loop is vectorised.
    bool control = false;
    for (const wchar_t c : url) control |= c < 0x20 || c == 0x7F;
    if (control) return false;
    const std::size_t hostStart = url.find(L"://"sv);
    if (hostStart == std::wstring::npos) return false;
    const std::size_t hostEnd = findFirstOf(url, L"/?#", hostStart + 3);
    return hostEnd != hostStart + 3 && hostStart + 3 < url.size();
}

const boost::wregex& nameMarkup() {
    // Tags and "&nbsp;", in any letter case, are removed from the names of saved pages; the
    // pattern is compiled once.
    static const boost::wregex pattern(L"(<[^>]*>)|(&nbsp;)", boost::regex::perl | boost::regex::icase);
    return pattern;
}

}  // namespace

void TaskTable::begin(const std::wstring& baseUrl, bool followPageLinks, const EngineSettings& settings) {
    // The base address and settings are stored before reset, which passes both to the naming.
    setBaseUrl(baseUrl);
    m_followPageLinks = followPageLinks;
    m_settings = settings;
    reset();
}

// Clears every task, path, claim, referrer and failure of the run. The base address, settings,
// follow flag and m_blog stay as they are.
void TaskTable::reset() {
    m_queue.clear();
    m_tasks.clear();
    m_kindCounts.fill(0);
    m_savedPages.clear();
    m_failures.clear();
    m_succeeded = 0;
    m_entries.clear();
    m_pathIndex.clear();
    m_paths.clear();
    m_pathLinked.clear();
    m_referrerIndex.clear();
    m_referrers.clear();
    m_linkingPages.clear();
    m_naming.reset(m_baseUrl, m_settings.layout);
}

TaskTable::Entry& TaskTable::entryFor(TaskKind kind, std::string_view key) {
    // Nearly every link names a known address: its key is put together in
    // room kept for it.
    std::string& entryKey = m_entryKey;
    // m_entryKey's buffer is reused, so a lookup does not allocate a new key string. Callers treat
    // an entry without path or task as fresh.
    entryKey = kindKey(kind);
    entryKey += key;
    return m_entries[entryKey];
}

// The local path of an entry, named the first time it is asked for.
std::uint32_t TaskTable::namedPath(Entry& entry, TaskKind kind, const std::wstring& url, std::string_view key) {
    // The path is fixed on first request and reused. nameFor numbers names in the order they are
    // asked for, so the order of these calls decides the names.
    if (!entry.path) entry.path = pathIndex(packText(m_naming.nameFor(kind, url, key)));
    return *entry.path;
}

std::optional<TaskTable::TaskId> TaskTable::taskOf(TaskKind kind, const std::wstring& url) const {
    // A const lookup builds its key in a local string. An address never seen gives nullopt.
    std::string key = kindKey(kind);
    key += UrlUtil::packedAddressKey(url);
    const Entry* entry = m_entries.find(key);
    return entry ? entry->task : std::nullopt;
}

std::uint32_t TaskTable::pathIndex(const std::string& packedPath) {
    // Interns a packed path. The first call appends a PathRecord and a false m_pathLinked flag,
    // keeping both vectors the same length; later calls return the same index.
    std::optional<std::uint32_t>& index = m_pathIndex[packedPath];
    if (index) return *index;
    index = static_cast<std::uint32_t>(m_paths.size());
    PathRecord& record = m_paths.emplace_back();
    m_pathLinked.push_back(false);
    record.file.path = packedPath;
    // The link from the output folder, which the flat layouts' pages use.
    if (m_settings.layout < 2) record.file.link = packText(localLink(unpackText(packedPath)));
    return *index;
}

std::uint32_t TaskTable::referrerIndex(const std::string& packedUrl) {
    // Interns referrer addresses the same way: each distinct address is stored once and tasks hold
    // its index.
    std::optional<std::uint32_t>& index = m_referrerIndex[packedUrl];
    if (!index) {
        index = static_cast<std::uint32_t>(m_referrers.size());
        m_referrers.push_back(packedUrl);
    }
    return *index;
}

bool TaskTable::isKnown(TaskKind kind, const std::wstring& url) const { return taskOf(kind, url).has_value(); }

// Names the path when it is not yet named, but queues no task.
std::wstring TaskTable::localPathFor(TaskKind kind, const std::wstring& url) {
    const std::string key = UrlUtil::packedAddressKey(url);
    return unpackText(m_paths[namedPath(entryFor(kind, key), kind, url, key)].file.path);
}

void TaskTable::addTask(TaskKind parentKind, const std::wstring& referrer, TaskKind kind, const std::wstring& url,
                        const std::wstring& localPath, const std::wstring& name) {
    // Appends a task even when the address already has one.
    const TaskId id =
        appendTask(parentKind, referrerIndex(packText(referrer)), kind, url, pathIndex(packText(localPath)), name);
    Entry& entry = entryFor(kind, UrlUtil::packedAddressKey(url));
    // The entry keeps pointing at the first task of its kind and address.
    if (!entry.task) entry.task = id;
}

TaskTable::TaskId TaskTable::appendTask(TaskKind parentKind, std::uint32_t referrer, TaskKind kind,
                                        const std::wstring& url, std::uint32_t path, const std::wstring& name) {
    // A TaskId is an index into m_tasks. Records are only appended until reset, so ids stay valid
    // within a run.
    const auto id = static_cast<TaskId>(m_tasks.size());
    m_tasks.push_back(TaskRecord{parentKind, kind, referrer, path, packText(url), packText(name)});
    const int index = static_cast<int>(kind);
    // Only kinds inside the counts array are counted.
    if (index >= 0 && index < TaskKindCount) ++m_kindCounts[index];
    // New tasks go to the back: the queue is first in, first out, apart from released waiters.
    m_queue.push_back(id);
    return id;
}

// Uses the name stored with the task; savedPages passes the cleaned name instead.
DownloadTask TaskTable::task(TaskId id) const { return task(id, m_tasks.at(id).name); }

DownloadTask TaskTable::task(TaskId id, const std::string& packedName) const {
    const TaskRecord& task = m_tasks.at(id);
    return DownloadTask{task.parentKind,      unpackText(m_referrers[task.referrer]),   task.kind,
                        unpackText(task.url), unpackText(m_paths[task.path].file.path), unpackText(packedName)};
}

std::optional<TaskTable::TaskId> TaskTable::takeNext() {
    if (m_queue.empty()) return std::nullopt;
    const TaskId id = m_queue.front();
    m_queue.pop_front();
    return id;
}

std::optional<DownloadTask> TaskTable::takeNextTask() {
    const auto id = takeNext();
    if (!id) return std::nullopt;
    return task(*id);
}

std::vector<DownloadTask> TaskTable::knownTasks() const {
    std::vector<DownloadTask> tasks;
    tasks.reserve(m_tasks.size());
    for (TaskId id = 0; id < m_tasks.size(); ++id) tasks.push_back(task(id));
    return tasks;
}

std::vector<std::wstring> TaskTable::knownPaths() const {
    std::vector<std::wstring> paths;
    paths.reserve(m_tasks.size());
    for (const TaskRecord& task : m_tasks) paths.push_back(unpackText(m_paths[task.path].file.path));
    return paths;
}

PathUse TaskTable::claimPath(TaskId id) {
    PathRecord& path = m_paths[m_tasks.at(id).path];
    // One fetch per local file. The first claim fetches; once the file is saved, later claims
    // reuse it; while it is being fetched, later tasks wait.
    switch (path.claim) {
        case Claim::None:
            path.claim = Claim::Fetching;
            return PathUse::Fetch;
        case Claim::Saved:
            return PathUse::Reuse;
        case Claim::Fetching:
            break;
    }
    // The waiting task leaves the queue until releasePath puts it back.
    path.waiting.push_back(id);
    return PathUse::Wait;
}

PathUse TaskTable::claimPath(const DownloadTask& task) {
    // A task not in the table has no id to wait under, so it fetches unless the file is already
    // saved.
    if (const auto id = taskOf(task.kind, task.url)) return claimPath(*id);
    // Not a task of this run: it can only fetch or reuse the file.
    PathRecord& path = m_paths[pathIndex(packText(task.localPath))];
    if (path.claim == Claim::Saved) return PathUse::Reuse;
    path.claim = Claim::Fetching;
    return PathUse::Fetch;
}

std::size_t TaskTable::releasePath(const std::wstring& localPath, bool saved) {
    const std::optional<std::uint32_t>* found = m_pathIndex.find(packText(localPath));
    // An unknown path, or one never claimed, releases nothing and returns 0.
    if (!found || !*found) return 0;
    PathRecord& path = m_paths[**found];
    if (path.claim == Claim::None) return 0;
    // The moved-from vector is cleared explicitly, since a move leaves its contents unspecified.
    std::vector<TaskId> waiting = std::move(path.waiting);
    path.waiting.clear();
    // If the file is saved, later claims reuse it. Otherwise the claim returns to None, so the
    // first waiter to claim again fetches.
    path.claim = saved ? Claim::Saved : Claim::None;
    // Waiters go to the front of the queue in the order they waited, ahead of tasks queued
    // earlier.
    m_queue.insert(m_queue.begin(), waiting.begin(), waiting.end());
    return waiting.size();
}

void TaskTable::addFailure(const std::wstring& url, const std::wstring& referrer, const std::wstring& message) {
    m_failures.push_back(FailureRecord{message, url, referrer});
}

void TaskTable::recordSavedPage(TaskId id) {
    std::wstring name = unpackText(m_tasks.at(id).name);
    for (auto& c : name) {
        // Double quotes become single quotes.
        if (c == L'"') c = L'\'';
    }
    // Markup is a tag or "&nbsp;": a name without "<" and "&" has none.
    if (name.find_first_of(L"<&") != std::wstring::npos) {
        name = boost::regex_replace(name, nameMarkup(), L"", boost::format_all);
    }
    // A name left empty gets a fixed placeholder.
    if (name.empty()) name = L"空";
    m_savedPages.push_back(SavedPage{id, packText(name)});
}

void TaskTable::recordSavedPage(const DownloadTask& task) {
    // A page that is not a task of this run is not listed.
    if (const auto id = taskOf(task.kind, task.url)) recordSavedPage(*id);
}

std::vector<DownloadTask> TaskTable::savedPages() const {
    std::vector<DownloadTask> pages;
    pages.reserve(m_savedPages.size());
    for (const auto& saved : m_savedPages) pages.push_back(task(saved.task, saved.name));
    return pages;
}

ResolvedLink resolveLink(const std::wstring& base, const std::wstring& link) {
    return resolveLink(UrlUtil::ResolveBase(base), link);
}

ResolvedLink resolveLink(const UrlUtil::ResolveBase& base, const std::wstring& link) {
    ResolvedLink resolved;
    resolveLink(base, link, resolved);
    return resolved;
}

void resolveLink(const UrlUtil::ResolveBase& base, const std::wstring& link, ResolvedLink& resolved) {
    // Every field is reset, so one ResolvedLink can be reused across links without old values
    // leaking.
    resolved.absolute.clear();
    resolved.escape.clear();
    resolved.key.clear();
    resolved.fetchable = false;
    resolved.asWritten = false;
    // Empty and "javascript:" links stay as written and are never fetched.
    if (link.empty() || link.starts_with(L"javascript:"sv)) {
        resolved.asWritten = true;
        return;
    }

    // A link inside a script string with escaped quotes is captured with the
    // escape before its closing quote; it is put back behind every result,
    // after the link's own "#fragment" (a link that is only a fragment has
    // stayed as it is in resolve).
    std::wstring_view target = link;
    // The size test keeps a lone "\" as the link itself.
    if (target.size() > 1 && target.back() == L'\\') {
        target.remove_suffix(1);
        resolved.escape = L"\\";
    }
    // Only a fragment after the first character is split off; a link that is only "#x" is resolved
    // whole. For "a.html#top\" the target is "a.html" and the escape is "#top\".
    if (const std::size_t hash = target.find(L'#'); hash != std::wstring_view::npos && hash > 0) {
        resolved.escape.insert(0, target.substr(hash));
        target = target.substr(0, hash);
    }

    const bool web = UrlUtil::resolveInto(base, target, resolved.absolute);
    // Whether the link stays as written depends on the scheme written in the link, not on the
    // resolved address.
    resolved.asWritten = UrlUtil::isWebScheme(UrlUtil::getScheme(target));
    // An address whose last query value is missing is never fetched.
    const bool missingValue = target.ends_with(L'=') && target.find(L'?') != std::wstring_view::npos;
    resolved.fetchable = web && isValidUrl(resolved.absolute) && !missingValue;
    // Only fetchable links get a key; the others keep it empty.
    if (resolved.fetchable) UrlUtil::appendPackedAddressKey(resolved.key, resolved.absolute);
}

std::wstring TaskTable::mapLink(const std::wstring& base, TaskKind pageKind, const std::wstring& pageUrl,
                                const std::wstring& pagePath, TaskKind linkKind, const std::wstring& link,
                                const std::wstring& name) {
    // This page record lives for one call only, so its referrer and linking indices are looked up
    // again on the next call.
    LinkingPage page{pageKind, pageUrl, pagePath, {}, {}};
    return mapLink(resolveLink(base, link), link, page, linkKind, name);
}

std::wstring TaskTable::mapLink(const ResolvedLink& resolved, const std::wstring& link, LinkingPage& page,
                                TaskKind linkKind, const std::wstring& name) {
    return replacement(resolved, link, page, decideLink(resolved, page, linkKind, name));
}

const TaskTable::LocalFile* TaskTable::decideLink(const ResolvedLink& resolved, LinkingPage& page, TaskKind linkKind,
                                                  const std::wstring& name) {
    // These links are not fetched and keep their live address: unfetchable ones, images or media
    // when their download is off, and pages outside m_blog.
    if (!resolved.fetchable) return nullptr;
    const std::wstring& absolute = resolved.absolute;
    if (linkKind == TaskKind::Image && !m_settings.downloadImages) return nullptr;
    if (linkKind == TaskKind::Media && !m_settings.downloadMultimedia) return nullptr;
    if (linkKind == TaskKind::Html && !m_blog.contains(absolute)) return nullptr;

    // Named even when not followed: the numbers of later names depend on it.
    Entry& entry = entryFor(linkKind, resolved.key);
    const std::uint32_t path = namedPath(entry, linkKind, absolute, resolved.key);
    // When page links are not followed, a page not already queued keeps its live address, though
    // it has been named.
    if (!entry.task && !m_followPageLinks && linkKind == TaskKind::Html) return nullptr;
    recordLink(page, path, absolute);
    if (!entry.task) {
        // The page's referrer index is looked up once per page record and kept in it.
        if (!page.referrer) page.referrer = referrerIndex(packText(page.url));
        entry.task = appendTask(page.kind, *page.referrer, linkKind, absolute, path, name);
    }
    return &m_paths[path].file;
}

std::wstring TaskTable::replacement(const ResolvedLink& resolved, const std::wstring& link, const LinkingPage& page,
                                    const LocalFile* file) const {
    std::wstring out;
    replacement(resolved, link, page, file, out);
    return out;
}

void TaskTable::replacement(const ResolvedLink& resolved, const std::wstring& link, const LinkingPage& page,
                            const LocalFile* file, std::wstring& out) const {
    out.clear();
    // Without a local file the link is written in its live form.
    if (!file) {
        resolved.appendLive(out, link);
        return;
    }
    appendLocalReference(out, page.kind, page.path, *file);
    // The fragment and script escape split off in resolveLink follow the local reference.
    out += resolved.escape;
}

// How a page saved at `pagePath` names the local file `localPath`: pages and
// scripts of the flat layouts from the output folder, everything else relative
// to the page's own folder.
std::wstring TaskTable::localReference(TaskKind pageKind, const std::wstring& pagePath, const LocalFile& file) const {
    std::wstring out;
    appendLocalReference(out, pageKind, pagePath, file);
    return out;
}

void TaskTable::appendLocalReference(std::wstring& out, TaskKind pageKind, const std::wstring& pagePath,
                                     const LocalFile& file) const {
    // Layouts 0 and 1 put every file where every page can reach it through the same link, so a
    // page or script there uses the link computed in pathIndex.
    const bool fromOutputFolder = m_settings.layout < 2 && (pageKind == TaskKind::Html || pageKind == TaskKind::Js);
    if (fromOutputFolder) {
        appendUnpacked(out, file.link);
    } else {
        // Otherwise the link is relative to the page's folder: from "a/b/p.html" to "a/c/x.css" it
        // is "../c/x.css".
        out += localLink(relativePath(pagePath, unpackText(file.path)));
    }
}

// Remembers that `page` links to the local file `path` (first as `url`), for
// unsavedLinks. The file's record is read only for its first link.
void TaskTable::recordLink(LinkingPage& page, std::uint32_t path, const std::wstring& url) {
    // The page's linking record is created on its first recorded link, once per page path, and its
    // index is kept in the page object.
    if (!page.linking) {
        const std::uint32_t pagePath = pathIndex(packText(page.path));
        PathRecord& pageRecord = m_paths[pagePath];
        if (pageRecord.linkingPage < 0) {
            pageRecord.linkingPage = static_cast<std::int32_t>(m_linkingPages.size());
            m_linkingPages.push_back({pagePath, page.kind, {}});
        }
        page.linking = static_cast<std::uint32_t>(pageRecord.linkingPage);
    }
    std::vector<std::uint32_t>& linked = m_linkingPages[*page.linking].linkedPaths;
    // Only consecutive repeats are dropped here; unsavedLinks removes the rest.
    if (linked.empty() || linked.back() != path) linked.push_back(path);
    // A file keeps the address of its first link as the live address to report.
    if (!m_pathLinked[path]) {
        m_pathLinked[path] = true;
        m_paths[path].linkedUrl = packText(url);
    }
}

std::vector<TaskTable::UnsavedLinks> TaskTable::unsavedLinks() const {
    // The linked files that were never saved, marked by index: nearly always
    // none, and then no page is looked at.
    std::vector<bool> unsaved(m_paths.size());
    bool anyUnsaved = false;
    for (std::size_t i = 0; i < m_paths.size(); ++i) {
        // Unsaved means linked by some page but not in the Saved state, whether it failed, was
        // still fetched or was never claimed.
        if (!m_pathLinked[i] || m_paths[i].claim == Claim::Saved) continue;
        unsaved[i] = true;
        anyUnsaved = true;
    }
    std::vector<UnsavedLinks> pages;
    if (!anyUnsaved) return pages;
    std::vector<std::uint32_t> files;
    for (const LinkingPageRecord& page : m_linkingPages) {
        // Only pages that were themselves saved are reported.
        if (m_paths[page.path].claim != Claim::Saved) continue;
        files.clear();
        for (const std::uint32_t index : page.linkedPaths) {
            if (unsaved[index]) files.push_back(index);
        }
        if (files.empty()) continue;
        // Duplicates left by recordLink are removed, and files are listed in index order.
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        UnsavedLinks links{unpackText(m_paths[page.path].file.path), page.kind, {}};
        for (const std::uint32_t index : files) {
            const PathRecord& file = m_paths[index];
            // Each local reference maps to the live address the file was first linked as.
            links.liveAddresses.emplace(localReference(page.kind, links.pagePath, file.file),
                                        unpackText(file.linkedUrl));
        }
        pages.push_back(std::move(links));
    }
    // Pages are listed in order of their local path.
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.pagePath < b.pagePath; });
    return pages;
}

}  // namespace qk::engine
