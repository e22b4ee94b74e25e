#include "engine/local_naming.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/file_name.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/url_util.h"

namespace qk::engine {

namespace {

// File types that keep their own extension when reached through a page link.
constexpr std::array<std::wstring_view, 24> KeptExtensions = {
    L".exe", L".zip", L".rar", L".doc",  L".pdf", L".gz",  L".mp3", L".mpeg", L".rm",  L".rmvb", L".avi", L".iso",
    L".pdg", L".wdl", L".nlc", L".lwp", L".ppt", L".chm", L".tif", L".png", L".jpg", L".gif",  L".swf", L".fla"};

constexpr std::wstring_view ForbiddenInName = L"\\/:*?\"<>|";

std::uint64_t utf16Sum(const std::wstring& text) {
    std::uint64_t sum = 0;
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

// Decodes the percent escapes of `text` as UTF-8; an escape that is not part
// of a well-formed sequence stays as it is.
std::wstring decodePercentEscapes(std::wstring_view text) {
    std::wstring out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::string bytes;  // the run of escapes starting here
        for (int byte = UrlUtil::escapedByte(text, at); byte >= 0;
             byte = UrlUtil::escapedByte(text, at + 3 * bytes.size())) {
            bytes += static_cast<char>(byte);
        }
        if (bytes.empty()) {
            out += text[at++];
            continue;
        }
        for (std::size_t i = 0; i < bytes.size();) {
            char32_t code = 0;
            if (const std::size_t length = utf8Sequence(bytes, i, code); length > 0) {
                out += static_cast<wchar_t>(code);
                i += length;
            } else {
                out += text.substr(at + 3 * i, 3);
                ++i;
            }
        }
        at += 3 * bytes.size();
    }
    return out;
}

// Cleans a piece of text for a file or folder name: the forbidden characters
// and control characters become "_".
void makeSafe(std::wstring& name) {
    sanitizeFileName(name);
    for (auto& c : name) {
        if (c < 0x20 || c == 0x7F) c = L'_';
    }
}

// A whole file or folder name made safe: neither "." nor "..", which would
// name the folder itself or its parent.
std::wstring safeName(std::wstring name) {
    makeSafe(name);
    if (name == L"." || name == L"..") name.assign(name.size(), L'_');
    return name;
}

// The folder name for one piece of an address under layout 2. A piece with
// escapes is named from its decoded text, cleaned as a file name is: what
// decodes to a separator, a control character or a "." or ".." piece cannot
// add a folder or leave one.
std::wstring folderName(const std::wstring& piece) {
    std::wstring name = decodePercentEscapes(piece);
    return name == piece ? name : safeName(std::move(name));
}

// The folders of an address under layout 2: its host and directories. "\"
// separates folders as "/" does; empty and "." pieces name no folder.
std::wstring folderPath(std::wstring directory) {
    if (directory.empty()) return directory;
    (void)UrlUtil::stripHttp(directory);  // also drops the trailing "/"
    std::wstring path;
    for (const auto& piece : split(directory, L"/\\")) {
        if (!piece.empty() && piece != L".") path += folderName(piece) + L'/';
    }
    return path;
}

// A ".." folder (left by resolving a link that climbs above the host, or
// typed in an address) must not lead out of the output folder: it becomes "__".
void neutraliseParentFolders(std::wstring& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = findFirstOf(path, L"/\\", start);
        if (end == std::wstring::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, L"..") == 0) path.replace(start, 2, L"__");
        start = end + 1;
    }
}

// The pieces of a local path, "/" or "\" separated, without empty and "." ones.
std::vector<std::wstring> pathPieces(std::wstring_view path) {
    std::vector<std::wstring> pieces;
    for (auto& piece : split(path, L"/\\")) {
        if (!piece.empty() && piece != L".") pieces.push_back(std::move(piece));
    }
    return pieces;
}

// A file name under layout 3: the name the server gives, decoded and made
// safe, with the extension its kind needs, the query folded in before it, and
// not longer than a file system takes.
std::wstring serverFileName(TaskKind kind, const std::wstring& url) {
    std::wstring file = UrlUtil::getFileName(url);
    std::wstring query;
    if (const std::size_t mark = file.find(L'?'); mark != std::wstring::npos) {
        query = file.substr(mark + 1);
        file.erase(mark);
    }
    const std::wstring name = safeName(file.empty() ? L"index.html" : decodePercentEscapes(file));

    const std::size_t dot = name.rfind(L'.');
    std::wstring extension = dot == std::wstring::npos || dot == 0 ? L"" : name.substr(dot);
    auto is = [&](std::wstring_view wanted) { return equalsIgnoreCase(extension, wanted); };
    std::wstring added;
    switch (kind) {
        case TaskKind::Html:
            if (!is(L".html") && !is(L".htm") && !isKeptExtension(extension)) added = L".html";
            break;
        case TaskKind::Css:
            if (!is(L".css")) added = L".css";
            break;
        case TaskKind::Js:
            if (!is(L".js")) added = L".js";
            break;
        case TaskKind::Image:
            if (extension.empty()) added = L".jpg";
            break;
        default:
            break;
    }
    if (!added.empty()) extension = added;
    std::wstring stem = added.empty() && dot != std::wstring::npos && dot > 0 ? name.substr(0, dot) : name;
    if (!query.empty()) {
        std::wstring folded = decodePercentEscapes(query);
        makeSafe(folded);
        stem += L'@' + folded;
    }
    // Names are limited to 255 bytes: a long one keeps its start and a
    // digest of the whole.
    constexpr std::size_t MaxStemBytes = 180;
    if (toUtf8(stem).size() > MaxStemBytes) {
        const std::size_t digest = std::hash<std::wstring>{}(stem);
        std::wstring shortened;
        std::size_t bytes = 0;
        for (const wchar_t c : stem) {
            bytes += toUtf8(std::wstring_view(&c, 1)).size();
            if (bytes > MaxStemBytes - 20) break;
            shortened += c;
        }
        stem = shortened + L'~' + std::to_wstring(digest % 100'000'000);
    }
    return stem + extension;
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
    m_index.reset();
    m_baseNames.clear();
    m_paths.clear();
    m_serverPaths.clear();
}

std::wstring LocalNaming::localPathFor(TaskKind kind, const std::wstring& url) {
    const std::string key = UrlUtil::packedAddressKey(url);
    std::string pathKey(1, static_cast<char>('0' + static_cast<int>(kind)));
    pathKey += key;
    if (const auto found = m_paths.find(pathKey); found != m_paths.end()) return found->second;
    std::wstring path = nameFor(kind, url, key);
    m_paths.emplace(std::move(pathKey), path);
    return path;
}

std::wstring LocalNaming::nameFor(TaskKind kind, const std::wstring& url, std::string_view key) {
    if (m_layout == 3) return serverPath(kind, url, key);
    // The name is one piece under every layout: an extension taken from a
    // query ("?x=.a/b") adds no folder.
    std::wstring name = fromUtf8(baseNameFor(kind, key)) + extensionFor(kind, url);
    replaceAny(name, ForbiddenInName);
    if (m_layout == 0 && kind != TaskKind::Html) return L"other/" + name;
    if (m_layout != 2) return name;
    name = folderPath(UrlUtil::getDirectory(url)) + name;
    neutraliseParentFolders(name);
    return name;
}

std::wstring LocalNaming::serverPath(TaskKind kind, const std::wstring& url, std::string_view key) {
    std::wstring path = folderPath(UrlUtil::getDirectory(url)) + serverFileName(kind, url);
    neutraliseParentFolders(path);
    // Another address with the same name gets "~2", "~3", ... before the extension.
    const std::size_t slash = path.rfind(L'/') + 1;  // npos + 1 == 0
    const std::size_t dot = path.rfind(L'.');
    const std::size_t split = dot == std::wstring::npos || dot <= slash ? path.size() : dot;
    std::wstring candidate = path;
    for (int n = 2;; ++n) {
        const auto [taken, added] = m_serverPaths.try_emplace(packText(candidate), key);
        if (added || taken->second == key) return candidate;
        candidate = path.substr(0, split) + L'~' + std::to_wstring(n) + path.substr(split);
    }
}

std::string LocalNaming::baseNameFor(TaskKind kind, std::string_view key) {
    if (!m_index) {
        m_index = utf16Sum(m_baseUrl);
        m_baseNames.emplace(key, "index");
        return "index";
    }
    if (const auto found = m_baseNames.find(std::string(key)); found != m_baseNames.end()) return found->second;
    ++*m_index;
    std::string name = std::to_string(*m_index) + std::to_string(static_cast<int>(kind));
    m_baseNames.emplace(key, name);
    return name;
}

std::wstring localLink(const std::wstring& path) {
    static constexpr std::string_view Kept = "-._~!$&()*+,;=:@/";
    static constexpr char Hex[] = "0123456789ABCDEF";
    const std::string bytes = toUtf8(path);
    std::wstring link;
    link.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric =
            (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        if (alphanumeric || Kept.find(c) != std::string_view::npos) {
            link += static_cast<wchar_t>(byte);
        } else {
            link += L'%';
            link += static_cast<wchar_t>(Hex[byte >> 4]);
            link += static_cast<wchar_t>(Hex[byte & 0xF]);
        }
    }
    if (std::wstring_view(link).substr(0, link.find(L'/')).find(L':') != std::wstring_view::npos) link.insert(0, L"./");
    return link;
}

std::wstring relativePath(const std::wstring& fromPath, const std::wstring& toPath) {
    const auto from = pathPieces(getDirectoryName(fromPath));
    const auto to = pathPieces(getDirectoryName(toPath));
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;

    std::wstring result;
    for (std::size_t i = common; i < from.size(); ++i) result += L"../";
    for (std::size_t i = common; i < to.size(); ++i) result += to[i] + L"/";
    // A path, not an address: "?" and a first folder "http:" are plain text.
    return result + toPath.substr(toPath.find_last_of(L"/\\") + 1);  // npos + 1 == 0
}

}  // namespace qk::engine
