#include "platform/url_util.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace qk::UrlUtil {

using namespace std::string_view_literals;
namespace {

// "http://" or "https://" in front of a web address: its length, else 0.
std::size_t webPrefixLength(std::wstring_view url, UrlScheme code) {
    const std::size_t length = code == UrlScheme::Http ? 7 : code == UrlScheme::Https ? 8 : 0;
    if (length == 0 || url.size() < length || url.compare(length - 3, 3, L"://"sv) != 0) return 0;
    return length;
}

std::wstring_view schemePrefix(UrlScheme scheme) { return scheme == UrlScheme::Https ? HttpsPrefix : HttpPrefix; }

bool isSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// Every "\/" becomes "/", again and again until none is left: a run of
// backslashes directly before a "/" disappears entirely. Done in one pass.
std::wstring removeEscapedSlashes(std::wstring_view text) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != L'\\') {
            result += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] == L'\\') ++end;
        if (end == text.size() || text[end] != L'/') result.append(text.substr(i, end - i));
        i = end;
    }
    return result;
}

// "&amp;" in any letter case becomes "&", in one pass.
std::wstring decodeAmpersands(std::wstring_view text) {
    std::size_t at = text.find(L'&');
    if (at == std::wstring::npos) return std::wstring(text);
    std::wstring out(text.substr(0, at));
    while (at < text.size()) {
        const bool ampersand =
            text[at] == L'&' && text.size() - at >= 5 && equalsIgnoreCase(text.substr(at + 1, 4), L"amp;");
        if (ampersand) {
            out += L'&';
            at += 5;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// An address split into its server ("host:port", the port written unless it
// is the scheme's own) and the rest, which begins with "/", "?" or "#" unless
// it is empty. Either scheme may be in front, or none.
struct AddressParts {
    std::wstring_view server;
    std::wstring_view rest;
};

AddressParts splitAddress(std::wstring_view address) {
    std::wstring_view defaultPort = L":80";
    if (address.size() >= HttpPrefix.size() && equalsIgnoreCase(address.substr(0, HttpPrefix.size()), HttpPrefix)) {
        address.remove_prefix(HttpPrefix.size());
    } else if (address.size() >= HttpsPrefix.size() &&
               equalsIgnoreCase(address.substr(0, HttpsPrefix.size()), HttpsPrefix)) {
        address.remove_prefix(HttpsPrefix.size());
        defaultPort = L":443";
    }
    const std::size_t end = std::min(findFirstOf(address, L"/\\?#"), address.size());
    std::wstring_view server = address.substr(0, end);
    if (server.ends_with(defaultPort)) server.remove_suffix(defaultPort.size());
    return {server, address.substr(end)};
}

}  // namespace

namespace {

// A directory taken apart for isInsideDirectory: its server and its path less
// the trailing "/".
AddressParts directoryParts(std::wstring_view directory) {
    AddressParts folder = splitAddress(directory);
    while (!folder.rest.empty() && isSeparator(folder.rest.back())) folder.rest.remove_suffix(1);
    return folder;
}

bool isInside(const AddressParts& folder, const std::wstring& url) {
    const AddressParts address = splitAddress(url);
    return equalsIgnoreCase(folder.server, address.server) && startsWithIgnoreCase(address.rest, folder.rest);
}

}  // namespace

bool isInsideDirectory(const std::wstring& directory, const std::wstring& url) {
    return isInside(directoryParts(directory), url);
}

Directory::Directory(const std::wstring& directory) {
    const AddressParts folder = directoryParts(directory);
    m_server = folder.server;
    m_path = folder.rest;
    // The written form decides alone only when it splits back into the same
    // server and path: a path that begins with "/", a server without the
    // scheme's own port written.
    const UrlScheme scheme = getScheme(directory);
    if (isWebScheme(scheme) && m_path.starts_with(L'/') && !m_server.empty() &&
        !m_server.ends_with(scheme == UrlScheme::Https ? L":443"sv : L":80"sv)) {
        m_written = std::wstring(schemePrefix(scheme)) + m_server + m_path;
    }
}

bool Directory::contains(const std::wstring& url) const {
    // An address that begins with the directory as written, its scheme and
    // server in the same letters, lies inside it; the others are taken apart.
    if (!m_written.empty() && url.starts_with(m_written)) return true;
    return isInside({m_server, m_path}, url);
}

UrlScheme getScheme(std::wstring_view url) {
    // Every known scheme is shorter than seven letters: a colon further on
    // only tells None from Other.
    constexpr std::size_t LongestKnown = 6;
    std::size_t colon = 0;
    while (colon < url.size() && colon <= LongestKnown && url[colon] != L':') ++colon;
    if (colon == url.size()) return UrlScheme::None;
    if (colon > LongestKnown) return url.find(L':', colon) == url.npos ? UrlScheme::None : UrlScheme::Other;
    const std::wstring_view before(url.data(), colon);
    static constexpr std::array<std::pair<std::wstring_view, UrlScheme>, 5> known{{
        {L"http", UrlScheme::Http},
        {L"https", UrlScheme::Https},
        {L"sftp", UrlScheme::Sftp},
        {L"fish", UrlScheme::Fish},
        {L"mailto", UrlScheme::Mailto},
    }};
    for (const auto& [name, code] : known) {
        if (equalsIgnoreCase(before, name)) return code;
    }
    return UrlScheme::Other;
}

bool isWebScheme(UrlScheme scheme) { return scheme == UrlScheme::Http || scheme == UrlScheme::Https; }

namespace {

int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

int escapedByte(std::wstring_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != L'%') return -1;
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

UrlScheme stripHttp(std::wstring& url) {
    const UrlScheme code = getScheme(url);
    if (code == UrlScheme::Http) {
        url.erase(0, std::min<std::size_t>(7, url.size()));
    } else if (const std::size_t prefix = webPrefixLength(url, code)) {
        url.erase(0, prefix);
    }
    if (!url.empty() && url.back() == L'/') url.pop_back();
    return code;
}

std::wstring withHttpScheme(const std::wstring& address) {
    return isWebScheme(getScheme(address)) ? address : std::wstring(HttpPrefix) + address;
}

std::wstring getSiteRoot(const std::wstring& base) {
    std::wstring copy = base;
    const UrlScheme code = stripHttp(copy);
    if (!isWebScheme(code) || (code == UrlScheme::Https && webPrefixLength(base, code) == 0)) return copy;
    const std::size_t separator = findFirstOf(copy, L"/\\");
    if (separator == std::wstring::npos) {
        std::wstring root = base;
        if (root.empty() || root.back() != L'/') root += L'/';
        return root;
    }
    return std::wstring(schemePrefix(code)) + copy.substr(0, separator) + L'/';
}

std::wstring addressKey(const std::wstring& url) {
    const UrlScheme code = getScheme(url);
    const std::size_t prefix = webPrefixLength(url, code);
    return foldCase(prefix == 0 ? url : L"http://" + url.substr(prefix));
}

std::string packedAddressKey(const std::wstring& url) {
    std::string key;
    appendPackedAddressKey(key, url);
    return key;
}

void appendPackedAddressKey(std::string& key, const std::wstring& url) {
    const std::size_t prefix = webPrefixLength(url, getScheme(url));
    // The scheme is lower case already: only the rest is folded.
    if (prefix != 0) key += "http://";
    const std::size_t start = key.size();
    const std::wstring_view rest = std::wstring_view(url).substr(prefix);
    // ASCII, as nearly every address, is folded and packed a byte at a time;
    // all the characters together tell whether that was right.
    key.resize(start + rest.size());
    char* const out = key.data() + start;
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        seen |= static_cast<std::uint32_t>(rest[i]);
        out[i] = static_cast<char>(lowerAscii(rest[i]));
    }
    if (seen >= 0x80) {
        key.resize(start);
        appendPacked(key, foldCase(rest));
    }
}

namespace {

// Where getFileName's piece begins; the size of `url` when it has none.
// `code` is getScheme(url).
std::size_t fileNameStart(std::wstring_view url, UrlScheme code) {
    if (url.empty()) return 0;
    const std::size_t query = url.find(L'?');
    if (query == std::wstring::npos && isSeparator(url.back())) return url.size();
    std::size_t separator = url.rfind(L'/', query);
    if (separator == std::wstring::npos) separator = url.rfind(L'\\', query);
    if (separator == std::wstring::npos) return 0;
    // One of the two slashes of "http://": a bare host has no file name.
    if (code == UrlScheme::Http && separator < 7) return url.size();
    if (code == UrlScheme::Https && separator < webPrefixLength(url, code)) return url.size();
    return separator + 1;
}

std::size_t fileNameStart(std::wstring_view url) { return fileNameStart(url, getScheme(url)); }

}  // namespace

std::wstring getFileName(const std::wstring& url) { return url.substr(fileNameStart(url)); }

std::wstring getExtension(const std::wstring& url) {
    const std::wstring name = getFileName(url);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return {};
    std::size_t end = findFirstOf(name, L"?#");
    if (end == std::wstring::npos || end < dot) end = name.size();
    return name.substr(dot, end - dot);
}

std::wstring getDirectory(const std::wstring& url) {
    std::wstring copy = url.substr(0, fileNameStart(url));
    if (!copy.empty() && copy.back() != L'/') copy += L'/';
    return copy;
}

namespace {

// Puts the pieces of `rest` behind `result`, whose first `root` characters are
// the scheme: pieces without empty ones and ".". A ".." removes the piece
// before it unless that is a ".." too (or there is none); the host is the
// first piece, so climbing above the root removes it and surplus ".." stay in
// front. The stack gives the same result as rescanning after each removal:
// `result` behind `root` is the stack. The pieces of one text put behind
// those of another that ends in a separator are the pieces of the two joined.
void appendPieces(std::wstring& result, std::size_t root, std::wstring_view rest) {
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(findFirstOf(rest, L"/\\", start), rest.size());
        const std::wstring_view piece = rest.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == L"."sv) continue;
        if (piece == L".."sv && result.size() > root) {
            const std::size_t slash = result.rfind(L'/');
            const std::size_t last = slash == std::wstring::npos || slash < root ? root : slash + 1;
            if (std::wstring_view(result).substr(last) != L".."sv) {
                result.resize(last > root ? last - 1 : root);
                continue;
            }
        }
        if (result.size() > root) result += L'/';
        result += piece;
    }
}

// `part` (the base a relative link is put behind) with its pieces resolved,
// when it begins with "http://" or "https://" and ends with a separator:
// resolving the part joined to a link then gives the same as putting the
// link's pieces behind this. Otherwise empty.
std::wstring resolvedPart(const std::wstring& part) {
    const UrlScheme code = getScheme(part);
    const std::size_t prefix = webPrefixLength(part, code);
    if (prefix == 0 || part.size() <= prefix || !isSeparator(part.back())) return {};
    std::wstring result(schemePrefix(code));
    appendPieces(result, result.size(), std::wstring_view(part).substr(prefix));
    return result;
}

}  // namespace

ResolveBase::ResolveBase(const std::wstring& base)
    : url(base),
      https(getScheme(base) == UrlScheme::Https),
      siteRoot(getSiteRoot(base)),
      directory(getDirectory(base)),
      resolvedRoot(resolvedPart(siteRoot)),
      resolvedDirectory(resolvedPart(directory)) {}

std::wstring resolve(const std::wstring& base, const std::wstring& link) { return resolve(ResolveBase(base), link); }

std::wstring resolve(const ResolveBase& base, std::wstring_view link) {
    std::wstring result;
    resolveInto(base, link, result);
    return result;
}

bool resolveInto(const ResolveBase& base, std::wstring_view link, std::wstring& result) {
    const std::wstring_view beforeFragment = link.substr(0, link.find(L'#'));
    if (beforeFragment.empty()) {
        result.assign(link);
        return false;
    }
    // The link as written, or as changed in `changed`.
    std::wstring changed;
    std::wstring_view c = beforeFragment;
    if (c.find(L'&') != std::wstring_view::npos) c = changed = decodeAmpersands(c);

    const UrlScheme code = getScheme(c);
    if (code != UrlScheme::None && !isWebScheme(code)) {
        result.assign(link);
        return false;
    }

    if (c.find(L'\\') != std::wstring_view::npos) c = changed = removeEscapedSlashes(c);
    // A link that names a host without a scheme ("//cdn.example.com/a.css")
    // takes the scheme of its page.
    const UrlScheme baseScheme = base.https ? UrlScheme::Https : UrlScheme::Http;
    UrlScheme scheme = code;
    if (code == UrlScheme::None && c.starts_with(L"//"sv)) {
        c = changed = std::wstring(schemePrefix(baseScheme)) + std::wstring(c.substr(2));
        scheme = baseScheme;
    }
    const bool isDirectory = fileNameStart(c, scheme) == c.size();
    if (scheme == UrlScheme::None) {
        const bool fromRoot = c.front() == L'/';
        // Most links: the base's part is resolved already.
        if (const std::wstring& resolved = fromRoot ? base.resolvedRoot : base.resolvedDirectory; !resolved.empty()) {
            result.reserve(resolved.size() + c.size() + 1);
            result = resolved;
            appendPieces(result, resolved.starts_with(HttpsPrefix) ? HttpsPrefix.size() : HttpPrefix.size(), c);
            if (isDirectory) result += L'/';
            return true;
        }
        c = changed = (fromRoot ? base.siteRoot : base.directory) + std::wstring(c);
    }
    std::wstring joined(c);
    const UrlScheme resultScheme = stripHttp(joined) == UrlScheme::Https ? UrlScheme::Https : UrlScheme::Http;
    result = schemePrefix(resultScheme);
    result.reserve(result.size() + joined.size() + 1);
    appendPieces(result, result.size(), joined);
    if (isDirectory) result += L'/';
    return true;
}

}  // namespace qk::UrlUtil
