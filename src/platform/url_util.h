#pragma once

#include <string>
#include <string_view>

// Text operations on web addresses, shared by every stage that handles them.
// Stateless and safe to call from any thread. Positions are wide-character
// positions; the schemes these operations really understand are http and
// https, which name the same documents of a site.
namespace qk::UrlUtil {

// What getScheme finds before the first ":" of an address (code 3 is never
// produced). Callers tell apart None, Http and the rest.
enum class UrlScheme {
    None = 0,    // no ":" in the address
    Http = 1,    // "http", any letter case
    Https = 2,   // "https"
    Sftp = 4,    // "sftp"
    Fish = 5,    // "fish"
    Mailto = 6,  // "mailto"
    Other = 7,   // anything else, including an empty text before the ":"
};

// The prefixes that getSiteRoot and resolve put in front of a host.
inline constexpr std::wstring_view HttpPrefix = L"http://";
inline constexpr std::wstring_view HttpsPrefix = L"https://";

[[nodiscard]] UrlScheme getScheme(std::wstring_view url);

// http or https: the schemes that are fetched.
[[nodiscard]] bool isWebScheme(UrlScheme scheme);

// The byte of the percent escape "%XX" at `at` in `text`, or -1 when none
// stands there.
[[nodiscard]] int escapedByte(std::wstring_view text, std::size_t at);

// A typed address as it is looked up and fetched: "http://" put in front
// unless its scheme is already http or https.
[[nodiscard]] std::wstring withHttpScheme(const std::wstring& address);

// Removes "http://" (the first seven characters) from an http address or
// "https://" from an https one, then one trailing "/" from any address.
// Returns the scheme the address had before.
UrlScheme stripHttp(std::wstring& url);

// Scheme + "://" + host + "/" of an http or https address (the scheme kept);
// other addresses come back less one trailing "/".
[[nodiscard]] std::wstring getSiteRoot(const std::wstring& base);

// What tells two addresses apart: letter case is ignored, and the http and
// https forms of one address give the same key.
[[nodiscard]] std::wstring addressKey(const std::wstring& url);
// The same key packed (packText), for tables of many addresses.
[[nodiscard]] std::string packedAddressKey(const std::wstring& url);
void appendPackedAddressKey(std::string& key, const std::wstring& url);  // key += packedAddressKey(url)

// The last path piece, query and fragment included; empty for a directory or a
// bare host.
[[nodiscard]] std::wstring getFileName(const std::wstring& url);

// The extension of getFileName, dot included, query and fragment excluded.
[[nodiscard]] std::wstring getExtension(const std::wstring& url);

// The address without its file name, ending in "/" unless it becomes empty.
[[nodiscard]] std::wstring getDirectory(const std::wstring& url);

// True when `url` lies inside the directory `directory` (an address ending in
// "/"; "http://" or "https://" is optional on both, and either scheme names
// the same documents): the same server, and a path that begins with the
// directory's path less its last "/". Servers are compared as whole names with
// their ports (the scheme's own when none is written), paths as text, both
// ignoring letter case: "http://example.com.evil.org/" is not inside
// "http://example.com/", while "http://example.com/blog2/" is inside
// "http://example.com/blog/" (a blog's sibling folders of the same stem have
// always been taken in).
[[nodiscard]] bool isInsideDirectory(const std::wstring& directory, const std::wstring& url);

// isInsideDirectory for many addresses and one directory, taken apart once.
class Directory {
public:
    explicit Directory(const std::wstring& directory = {});
    [[nodiscard]] bool contains(const std::wstring& url) const;

private:
    std::wstring m_server;
    std::wstring m_path;     // less its trailing "/"
    std::wstring m_written;  // scheme, server and path, when that alone tells
};

// Makes a link found on the page `base` (an http or https address) absolute:
// "&amp;" becomes "&", "\/" becomes "/", "." and ".." pieces are resolved and
// the result begins with "http://" or "https://" (a link that starts with "//"
// takes the scheme of `base`). Fragments are dropped. Links of any other
// scheme, and empty or fragment-only links, come back unchanged.
[[nodiscard]] std::wstring resolve(const std::wstring& base, const std::wstring& link);

// A page's address with what resolve takes from it, for resolving its many links.
struct ResolveBase {
    explicit ResolveBase(const std::wstring& base);

    std::wstring url;
    bool https = false;
    std::wstring siteRoot;   // getSiteRoot(url)
    std::wstring directory;  // getDirectory(url)
    // siteRoot and directory with their pieces resolved as resolve does, for
    // a relative link to go on from; empty when the part does not begin with
    // "http://" or "https://" and end with a slash (resolve then joins it).
    std::wstring resolvedRoot;
    std::wstring resolvedDirectory;
};
[[nodiscard]] std::wstring resolve(const ResolveBase& base, std::wstring_view link);
// resolve into `result`, whose room is reused; true when the result is an
// http or https address (one that resolving made absolute).
bool resolveInto(const ResolveBase& base, std::wstring_view link, std::wstring& result);

}  // namespace qk::UrlUtil
