#include "engine/local_naming.h"

#include <array>
#include <string_view>

#include "platform/url_util.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qk::engine {

namespace {

// File types that keep their own extension when reached through a page link.
constexpr std::array<std::wstring_view, 24> KeptExtensions = {
    L".exe", L".zip", L".rar", L".doc",  L".pdf", L".gz",  L".mp3", L".mpeg", L".rm",  L".rmvb", L".avi", L".iso",
    L".pdg", L".wdl", L".nlc", L".lwp", L".ppt", L".chm", L".tif", L".png", L".jpg", L".gif",  L".swf", L".fla"};

constexpr std::wstring_view ForbiddenInName = L"\\/:*?\"<>|";  // layouts 0 and 1
constexpr std::wstring_view ForbiddenInPath = L":*?\"<>|";     // layout 2: slashes separate folders

long long utf16Sum(const std::wstring& text) {
    long long sum = 0;
    for (const wchar_t c : text) {
        const auto code = static_cast<unsigned long>(c);
        if (code > 0xFFFF) {
            const unsigned long v = code - 0x10000;
            sum += 0xD800 + (v >> 10);
            sum += 0xDC00 + (v & 0x3FF);
        } else {
            sum += code;
        }
    }
    return sum;
}

std::wstring extensionFor(TaskKind kind, const std::wstring& url) {
    std::wstring ext = UrlUtil::getExtension(url);
    switch (kind) {
        case TaskKind::Html:
            return ext.empty() || !isKeptExtension(ext) ? L".html" : ext;
        case TaskKind::Css:
            return L".css";
        case TaskKind::Js:
            return L".js";
        case TaskKind::Rss:
            return L".xml";
        case TaskKind::Image:
            return ext.empty() ? L".jpg" : ext;
        case TaskKind::Media:
        case TaskKind::Font:
            return ext;
    }
    return ext;
}

void replaceAny(std::wstring& text, std::wstring_view forbidden) {
    for (auto& c : text) {
        if (forbidden.find(c) != std::wstring_view::npos) c = L'_';
    }
}

// A ".." folder (left by resolving a link that climbs above the host, or
// typed in an address) must not lead out of the output folder: it becomes "__".
void neutraliseParentFolders(std::wstring& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, L"..") == 0) path.replace(start, 2, L"__");
        start = end + 1;
    }
}

std::wstring namingKey(TaskKind kind, const std::wstring& url) {
    std::wstring key(1, static_cast<wchar_t>(L'0' + static_cast<int>(kind)));
    key += UrlUtil::addressKey(url);
    return key;
}

}  // namespace

bool isKeptExtension(const std::wstring& extension) {
    for (const auto kept : KeptExtensions) {
        if (equalsIgnoreCase(extension, kept)) return true;
    }
    return false;
}

void LocalNaming::reset(const std::wstring& baseUrl, int layout) {
    m_baseUrl = baseUrl;
    m_layout = layout;
    m_index = -1;
    m_baseNames.clear();
    m_paths.clear();
}

std::wstring LocalNaming::localPathFor(TaskKind kind, const std::wstring& url) {
    const std::wstring key = namingKey(kind, url);
    if (const auto found = m_paths.find(key); found != m_paths.end()) return found->second;
    std::wstring path = computePath(kind, url);
    m_paths.emplace(key, path);
    return path;
}

std::wstring LocalNaming::computePath(TaskKind kind, const std::wstring& url) {
    std::wstring name = baseNameFor(kind, url) + extensionFor(kind, url);
    replaceAny(name, m_layout == 2 ? ForbiddenInPath : ForbiddenInName);
    if (m_layout == 0 && kind != TaskKind::Html) {
        name = L"other/" + name;
    } else if (m_layout == 2) {
        name = UrlUtil::getDirectory(url) + name;
    }
    (void)UrlUtil::stripHttp(name);
    if (m_layout == 2) neutraliseParentFolders(name);
    return name;
}

std::wstring LocalNaming::baseNameFor(TaskKind kind, const std::wstring& url) {
    std::wstring folded = UrlUtil::addressKey(url);
    if (m_index == -1) {
        m_index = static_cast<int>(utf16Sum(m_baseUrl));
        m_baseNames.emplace(std::move(folded), L"index");
        return L"index";
    }
    if (const auto found = m_baseNames.find(folded); found != m_baseNames.end()) return found->second;
    ++m_index;
    std::wstring name = std::to_wstring(m_index) + std::to_wstring(static_cast<int>(kind));
    m_baseNames.emplace(std::move(folded), name);
    return name;
}

std::wstring relativePath(const std::wstring& fromPath, const std::wstring& toPath) {
    auto folders = [](const std::wstring& path) {
        std::vector<std::wstring> pieces;
        for (auto& piece : split(getDirectoryName(path), L"/\\")) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
        }
        return pieces;
    };
    const auto from = folders(fromPath);
    const auto to = folders(toPath);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;

    std::wstring result;
    for (std::size_t i = common; i < from.size(); ++i) result += L"../";
    for (std::size_t i = common; i < to.size(); ++i) result += to[i] + L"/";
    return result + UrlUtil::getFileName(toPath);
}

}  // namespace qk::engine
