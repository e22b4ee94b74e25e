#include "engine/task_table.h"

#include <boost/regex.hpp>

#include "platform/url_util.h"
#include "platform/text.h"

namespace qk::engine {

namespace {

std::wstring knownKey(TaskKind kind, const std::wstring& url) {
    std::wstring key(1, static_cast<wchar_t>(L'0' + static_cast<int>(kind)));
    key += foldCase(url);
    return key;
}

bool isHttp(const std::wstring& url) { return static_cast<int>(UrlUtil::getScheme(url)) == 1; }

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

std::wstring TaskTable::mapLink(const std::wstring& base, TaskKind pageKind, const std::wstring& pageUrl,
                                const std::wstring& pagePath, TaskKind linkKind, const std::wstring& link,
                                const std::wstring& name) {
    if (link.empty() || link.starts_with(L"javascript:")) return link;

    // A link inside a script string with escaped quotes is captured with the
    // escape before its closing quote; it is put back behind every result.
    std::wstring target = link;
    std::wstring escape;
    if (target.size() > 1 && target.back() == L'\\') {
        target.pop_back();
        escape = L"\\";
    }

    const std::wstring absolute = UrlUtil::resolve(base, target);
    if (!isHttp(absolute) || !isValidUrl(absolute)) return absolute + escape;
    // An address whose last query value is missing is never fetched.
    if (target.ends_with(L'=') && target.find(L'?') != std::wstring::npos) return absolute + escape;
    if (linkKind == TaskKind::Image && !m_settings.downloadImages) return absolute + escape;
    if (linkKind == TaskKind::Media && !m_settings.downloadMultimedia) return absolute + escape;
    if (linkKind == TaskKind::Html) {
        std::wstring strippedAbsolute = absolute;
        std::wstring strippedBase = m_baseUrl;
        (void)UrlUtil::stripHttp(strippedAbsolute);
        (void)UrlUtil::stripHttp(strippedBase);
        if (!startsWithIgnoreCase(strippedAbsolute, strippedBase)) return absolute + escape;
    }

    const std::wstring localPath = localPathFor(linkKind, absolute);
    const bool fromOutputFolder =
        m_settings.layout != 2 && (pageKind == TaskKind::Html || pageKind == TaskKind::Js);
    const std::wstring replacement =
        localLink(fromOutputFolder ? localPath : relativePath(pagePath, localPath)) + escape;

    if (isKnown(linkKind, absolute)) return replacement;
    if (!m_followPageLinks && linkKind == TaskKind::Html) return absolute + escape;
    addTask(pageKind, pageUrl, linkKind, absolute, localPath, name);
    return replacement;
}

}  // namespace qk::engine
