#include "engine/task_table.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "platform/url_util.h"
#include "platform/text.h"

namespace qk::engine {

namespace {

std::wstring knownKey(TaskKind kind, const std::wstring& url) {
    std::wstring key(1, static_cast<wchar_t>(L'0' + static_cast<int>(kind)));
    key += UrlUtil::addressKey(url);
    return key;
}

bool isWeb(const std::wstring& url) { return UrlUtil::isWebScheme(UrlUtil::getScheme(url)); }

// Syntax test of an absolute http address: a host, and no control characters.
bool isValidUrl(const std::wstring& url) {
    for (const wchar_t c : url) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    const std::size_t hostStart = url.find(L"://");
    if (hostStart == std::wstring::npos) return false;
    const std::size_t hostEnd = url.find_first_of(L"/?#", hostStart + 3);
    return hostEnd != hostStart + 3 && hostStart + 3 < url.size();
}

const boost::wregex& nameMarkup() {
    thread_local const boost::wregex pattern(L"(<[^>]*>)|(&nbsp;)", boost::regex::perl | boost::regex::icase);
    return pattern;
}

}  // namespace

void TaskTable::begin(const std::wstring& baseUrl, bool followPageLinks, const EngineSettings& settings) {
    m_baseUrl = baseUrl;
    m_followPageLinks = followPageLinks;
    m_settings = settings;
    reset();
}

void TaskTable::reset() {
    m_queue.clear();
    m_knownTasks.clear();
    m_knownKeys.clear();
    m_kindCounts.fill(0);
    m_savedPages.clear();
    m_failures.clear();
    m_succeeded = 0;
    m_claims.clear();
    m_linkedFiles.clear();
    m_linkingPages.clear();
    m_linkingPageIndex.clear();
    m_naming.reset(m_baseUrl, m_settings.layout);
}

bool TaskTable::isKnown(TaskKind kind, const std::wstring& url) const {
    return m_knownKeys.contains(knownKey(kind, url));
}

void TaskTable::addTask(TaskKind parentKind, std::wstring referrer, TaskKind kind, const std::wstring& url,
                        const std::wstring& localPath, const std::wstring& name) {
    DownloadTask task{parentKind, std::move(referrer), kind, url, localPath, name};
    m_knownKeys.insert(knownKey(kind, url));
    m_knownTasks.push_back(task);
    const int index = static_cast<int>(kind);
    if (index >= 0 && index < TaskKindCount) ++m_kindCounts[index];
    m_queue.push_back(std::move(task));
}

std::optional<DownloadTask> TaskTable::takeNextTask() {
    if (m_queue.empty()) return std::nullopt;
    DownloadTask task = std::move(m_queue.front());
    m_queue.pop_front();
    return task;
}

PathUse TaskTable::claimPath(const DownloadTask& task) {
    const auto [claim, claimed] = m_claims.try_emplace(task.localPath);
    if (claimed) return PathUse::Fetch;
    if (claim->second.saved) return PathUse::Reuse;
    claim->second.waiting.push_back(task);
    return PathUse::Wait;
}

std::size_t TaskTable::releasePath(const std::wstring& localPath, bool saved) {
    const auto claim = m_claims.find(localPath);
    if (claim == m_claims.end()) return 0;
    std::vector<DownloadTask> waiting = std::move(claim->second.waiting);
    const std::size_t count = waiting.size();
    if (saved) {
        claim->second = PathClaim{true, {}};
    } else {
        m_claims.erase(claim);
    }
    m_queue.insert(m_queue.begin(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    return count;
}

void TaskTable::addFailure(const std::wstring& url, const std::wstring& referrer, const std::wstring& message) {
    m_failures.push_back(FailureRecord{message, url, referrer});
}

void TaskTable::recordSavedPage(const DownloadTask& task) {
    std::wstring name = task.name;
    for (auto& c : name) {
        if (c == L'"') c = L'\'';
    }
    name = boost::regex_replace(name, nameMarkup(), L"", boost::format_all);
    if (name.empty()) name = L"空";
    DownloadTask saved = task;
    saved.name = std::move(name);
    m_savedPages.push_back(std::move(saved));
}

ResolvedLink resolveLink(const std::wstring& base, const std::wstring& link) {
    ResolvedLink resolved;
    resolved.live = link;
    if (link.empty() || link.starts_with(L"javascript:")) return resolved;

    // A link inside a script string with escaped quotes is captured with the
    // escape before its closing quote; it is put back behind every result,
    // after the link's own "#fragment" (a link that is only a fragment has
    // stayed as it is in resolve).
    std::wstring target = link;
    if (target.size() > 1 && target.back() == L'\\') {
        target.pop_back();
        resolved.escape = L"\\";
    }
    if (const std::size_t hash = target.find(L'#'); hash != std::wstring::npos && hash > 0) {
        resolved.escape.insert(0, target, hash);
        target.erase(hash);
    }

    resolved.absolute = UrlUtil::resolve(base, target);
    // A link that is not fetched leads to the live address: one written
    // absolute stays exactly as written, a relative one becomes absolute with
    // its query and fragment.
    if (!UrlUtil::isWebScheme(UrlUtil::getScheme(target))) resolved.live = resolved.absolute + resolved.escape;
    // An address whose last query value is missing is never fetched.
    const bool missingValue = target.ends_with(L'=') && target.find(L'?') != std::wstring::npos;
    resolved.fetchable = isWeb(resolved.absolute) && isValidUrl(resolved.absolute) && !missingValue;
    return resolved;
}

std::wstring TaskTable::mapLink(const std::wstring& base, TaskKind pageKind, const std::wstring& pageUrl,
                                const std::wstring& pagePath, TaskKind linkKind, const std::wstring& link,
                                const std::wstring& name) {
    return mapLink(resolveLink(base, link), pageKind, pageUrl, pagePath, linkKind, name);
}

std::wstring TaskTable::mapLink(const ResolvedLink& resolved, TaskKind pageKind, const std::wstring& pageUrl,
                                const std::wstring& pagePath, TaskKind linkKind, const std::wstring& name) {
    if (!resolved.fetchable) return resolved.live;
    const std::wstring& absolute = resolved.absolute;
    if (linkKind == TaskKind::Image && !m_settings.downloadImages) return resolved.live;
    if (linkKind == TaskKind::Media && !m_settings.downloadMultimedia) return resolved.live;
    if (linkKind == TaskKind::Html && !UrlUtil::isInsideDirectory(m_baseUrl, absolute)) return resolved.live;

    // Named even when not followed: the numbers of later names depend on it.
    const std::wstring localPath = localPathFor(linkKind, absolute);
    const bool known = isKnown(linkKind, absolute);
    if (!known && !m_followPageLinks && linkKind == TaskKind::Html) return resolved.live;
    recordLink(pageKind, pagePath, localPath, absolute);
    if (!known) addTask(pageKind, pageUrl, linkKind, absolute, localPath, name);
    return localReference(pageKind, pagePath, localPath) + resolved.escape;
}

// How a page saved at `pagePath` names the local file `localPath`: pages and
// scripts of the flat layouts from the output folder, everything else relative
// to the page's own folder.
std::wstring TaskTable::localReference(TaskKind pageKind, const std::wstring& pagePath,
                                       const std::wstring& localPath) const {
    const bool fromOutputFolder = m_settings.layout < 2 && (pageKind == TaskKind::Html || pageKind == TaskKind::Js);
    return localLink(fromOutputFolder ? localPath : relativePath(pagePath, localPath));
}

void TaskTable::recordLink(TaskKind pageKind, const std::wstring& pagePath, const std::wstring& localPath,
                           const std::wstring& url) {
    auto [page, added] = m_linkingPageIndex.try_emplace(pagePath, static_cast<std::uint32_t>(m_linkingPages.size()));
    if (added) m_linkingPages.push_back({pagePath, pageKind});
    LinkedFile& file = m_linkedFiles.try_emplace(localPath, LinkedFile{url, {}}).first->second;
    if (file.pages.empty() || file.pages.back() != page->second) file.pages.push_back(page->second);
}

std::vector<TaskTable::UnsavedLinks> TaskTable::unsavedLinks() const {
    auto isSaved = [this](const std::wstring& path) {
        const auto claim = m_claims.find(path);
        return claim != m_claims.end() && claim->second.saved;
    };
    std::unordered_map<std::uint32_t, UnsavedLinks> byPage;
    for (const auto& [path, file] : m_linkedFiles) {
        if (isSaved(path)) continue;
        for (const std::uint32_t index : file.pages) {
            const LinkingPage& page = m_linkingPages[index];
            if (!isSaved(page.path)) continue;
            UnsavedLinks& links = byPage.try_emplace(index, UnsavedLinks{page.path, page.kind, {}}).first->second;
            links.liveAddresses.emplace(localReference(page.kind, page.path, path), file.url);
        }
    }
    std::vector<UnsavedLinks> pages;
    pages.reserve(byPage.size());
    for (auto& [index, links] : byPage) pages.push_back(std::move(links));
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.pagePath < b.pagePath; });
    return pages;
}

}  // namespace qk::engine
