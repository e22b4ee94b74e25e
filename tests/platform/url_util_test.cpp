/*
 * Pins down the UrlUtil helpers with tables: resolve against a page address or a prepared
 * ResolveBase, the scheme and address-key helpers, stripHttp, directory containment, and the
 * address-part getters. Each row pairs an input with the exact expected string, and every failure
 * prints the input as UTF-8 so the row can be found. Resolution is also run from several threads
 * at once, and each result must equal the single-threaded answer.
 */
#include "platform/url_util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace qk::UrlUtil {
namespace {

// One table row: the text given and the exact result expected.
struct Case {
    std::wstring input;
    std::wstring expected;
};

TEST(UrlUtil, ResolveAgainstPageInFolder) {
    const std::wstring base = L"http://example.com/blog/post.html";
    // Relative links land under the page's folder, "&amp;" in any letter case becomes "&",
    // fragments are dropped and backslashes count as slashes. A link that is only a fragment, an
    // empty link, or one with a scheme other than http or https comes back unchanged. The scheme
    // is lowercased while the host keeps its case. The last row has a colon in its query and is
    // therefore left untouched.
    const std::vector<Case> cases = {
        {L"img/a.gif", L"http://example.com/blog/img/a.gif"},
        {L"./x.html", L"http://example.com/blog/x.html"},
        {L"/css/s.css", L"http://example.com/css/s.css"},
        {L"../a/b.html#sec", L"http://example.com/a/b.html"},
        {L"list.asp?a=1&amp;b=2", L"http://example.com/blog/list.asp?a=1&b=2"},
        {L"list.asp?a=1&AMP;b=2&Amp;c=3", L"http://example.com/blog/list.asp?a=1&b=2&c=3"},
        {L"?page=2", L"http://example.com/blog/?page=2"},
        {L"HTTP://Other.example.org/x/", L"http://Other.example.org/x/"},
        {L"http://example.com", L"http://example.com/"},
        {L"http:\\/\\/example.com\\/a.jpg", L"http://example.com/a.jpg"},
        {L"a\\\\\\/b.gif", L"http://example.com/blog/a/b.gif"},  // a run of escapes before "/"
        {L"a\\b.gif", L"http://example.com/blog/a/b.gif"},
        {L"//cdn.example.net/x.js", L"http://cdn.example.net/x.js"},
        {L"dir\\sub\\c.gif", L"http://example.com/blog/dir/sub/c.gif"},
        {L"sub/", L"http://example.com/blog/sub/"},
        {L"#top", L"#top"},
        {L"", L""},
        {L"mailto:someone", L"mailto:someone"},
        {L"javascript:void(0)", L"javascript:void(0)"},
        {L"https://example.com/a?x=1&amp;y=2", L"https://example.com/a?x=1&y=2"},
        {L"HTTPS://Example.com/./b/../c.html#x", L"https://Example.com/c.html"},
        {L"ftp://example.com/a", L"ftp://example.com/a"},
        {L"show.asp?t=10:30", L"show.asp?t=10:30"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(base, c.input), c.expected) << toUtf8(c.input);
}

TEST(UrlUtil, ResolveAgainstAnHttpsPageKeepsItsScheme) {
    const std::wstring base = L"https://example.com/blog/post.html";
    // A scheme-relative link takes the base's https, while a link that names http keeps it.
    const std::vector<Case> cases = {
        {L"img/a.gif", L"https://example.com/blog/img/a.gif"},
        {L"/css/s.css", L"https://example.com/css/s.css"},
        {L"//cdn.example.net/f.woff2", L"https://cdn.example.net/f.woff2"},
        {L"http://example.com/old.html", L"http://example.com/old.html"},
        {L"../x.html?a=1&amp;b=2", L"https://example.com/x.html?a=1&b=2"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(base, c.input), c.expected) << toUtf8(c.input);
}

TEST(UrlUtil, AddressKeyJoinsBothSchemesAndLetterCases) {
    // The key ignores both the http/https difference and letter case, but a different scheme such
    // as ftp stays distinct.
    EXPECT_EQ(addressKey(L"https://Example.com/A.html"), addressKey(L"http://example.com/a.html"));
    EXPECT_EQ(addressKey(L"HTTPS://example.com/"), addressKey(L"http://example.com/"));
    EXPECT_NE(addressKey(L"http://example.com/a"), addressKey(L"http://example.com/b"));
    EXPECT_NE(addressKey(L"ftp://example.com/a"), addressKey(L"http://example.com/a"));
}

TEST(UrlUtil, PackedAddressKeyIsTheAddressKeyPacked) {
    // The inputs include non-ASCII letters, letters with unusual case mappings, a negative
    // wchar_t, the empty string and a relative address; packing the key must give the same bytes
    // in every case.
    for (const std::wstring& url :
         std::vector<std::wstring>{L"http://Example.com/A.html", L"HTTPS://example.com/", L"ftp://Host/Path",
                                   L"http://example.com/\u4E2D\u6587/\u00C9t\u00E9.html", L"https://h/\u0130I\u212AK",
                                   L"http://h/a" + std::wstring(1, static_cast<wchar_t>(-5)) + L"B", L"",
                                   L"Relative/A"}) {
        EXPECT_EQ(packedAddressKey(url), packText(addressKey(url))) << toUtf8(url);
    }
}

TEST(UrlUtil, ResolveClimbsAboveTheSiteRoot) {
    const std::wstring base = L"http://example.com/";
    const std::vector<Case> cases = {
        {L"../x.html", L"http://x.html"},
        {L"../../x.html", L"http://../x.html"},
        {L"../../../x.html", L"http://../../x.html"},
        {L"a/../../b/./c/../d.html", L"http://b/d.html"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(base, c.input), c.expected) << toUtf8(c.input);

    std::wstring many;
    // Builds 10,000 "../" segments.
    for (int i = 0; i < 10'000; ++i) many += L"../";
    const std::wstring result = resolve(base, many + L"x.html");
    EXPECT_EQ(result.substr(0, 10), L"http://../");
    EXPECT_EQ(result.size(), std::wstring(L"http://").size() + 9'999 * 3 + 6);
}

// Bases whose folder is resolved once for all their links, and bases that are
// joined to each link as they stand (no "://", another scheme, no slash at
// the end): either way the link comes out as from the joined text.
TEST(UrlUtil, ResolveTakesEveryKindOfBase) {
    // A base, a link to resolve against it, and the expected result.
    struct BaseCase {
        std::wstring base;
        std::wstring link;
        std::wstring expected;
    };
    const std::vector<BaseCase> cases = {
        {L"HTTP://Host/a/b.html", L"../c/./d.html", L"http://Host/c/d.html"},
        {L"https://h/a/b/", L"/x/../y?z=1&amp;w=2", L"https://h/y?z=1&w=2"},
        {L"http://h/a/../../b/c.html", L"../../d", L"http://../d"},
        {L"https://h/a/", L"../../x", L"https://x"},
        {L"http://h/a\\b.html", L"c\\/d", L"http://h/c/d"},
        {L"https://h/a/b?c=/d/e", L"f.html", L"https://h/a/f.html"},
        {L"http://h", L"c/", L"http://h/c/"},
        {L"http:/h/a/b.html", L"c.html", L"http://a/c.html"},
        {L"ftp://h/a/b.html", L"c.html", L"http://ftp:/h/a/c.html"},
    };
    for (const BaseCase& c : cases) {
        // ResolveBase is built once for each row and then passed to resolve, which is the form
        // used when many links share one base.
        EXPECT_EQ(resolve(ResolveBase(c.base), c.link), c.expected) << toUtf8(c.base) << " " << toUtf8(c.link);
    }
}

TEST(UrlUtil, ResolveFromManyThreads) {
    std::vector<std::thread> threads;
    // Each thread counts its failures in its own slot, so the counters need no locking; they are
    // read only after every join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                // The query number changes on each call, so a result mixed up between calls or
                // threads would not match its expected text.
                if (resolve(L"http://h/a/b.html", L"c.asp?x=1&amp;y=" + std::to_wstring(i)) !=
                    L"http://h/a/c.asp?x=1&y=" + std::to_wstring(i))
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(UrlUtil, GetScheme) {
    // Only a few schemes have their own value. Ftp and unknown schemes are Other, and text with no
    // colon is None. Any colon, even one in a query or at the very start, counts as a scheme
    // separator.
    const std::vector<std::pair<std::wstring, UrlScheme>> cases = {
        {L"HTTP://a", UrlScheme::Http},   {L"https://a", UrlScheme::Https},   {L"sftp://a", UrlScheme::Sftp},
        {L"FISH://a", UrlScheme::Fish},   {L"Mailto:x", UrlScheme::Mailto},   {L"ftp://a", UrlScheme::Other},
        {L":x", UrlScheme::Other},        {L"a/b.html", UrlScheme::None},     {L"", UrlScheme::None},
        {L"httpx://a", UrlScheme::Other}, {L"a.asp?t=1:2", UrlScheme::Other},
    };
    for (const auto& [url, code] : cases) EXPECT_EQ(getScheme(url), code) << toUtf8(url);
}

TEST(UrlUtil, StripHttp) {
    const std::vector<std::tuple<std::wstring, std::wstring, UrlScheme>> cases = {
        {L"http://example.com/", L"example.com", UrlScheme::Http},
        {L"HtTp://example.com/a//", L"example.com/a/", UrlScheme::Http},
        {L"https://a/", L"a", UrlScheme::Https},
        {L"HTTPS://a.example/b/", L"a.example/b", UrlScheme::Https},
        {L"https:a/", L"https:a", UrlScheme::Https},
        {L"a//", L"a/", UrlScheme::None},
        {L"a\\", L"a\\", UrlScheme::None},
        {L"", L"", UrlScheme::None},
        {L"http:", L"", UrlScheme::Http},
    };
    for (const auto& [input, after, code] : cases) {
        // stripHttp edits its argument, so each row works on a copy.
        std::wstring url = input;
        EXPECT_EQ(stripHttp(url), code) << toUtf8(input);
        EXPECT_EQ(url, after) << toUtf8(input);
    }
}

TEST(UrlUtil, InsideADirectoryMeansTheSameServerAndAPathBelowIt) {
    const struct {
        std::wstring directory;
        std::wstring url;
        bool inside;
    } cases[] = {
        // The whole host name counts, with its port.
        {L"http://example.com/", L"http://example.com/a.html", true},
        {L"http://example.com/", L"http://example.com", true},
        {L"http://example.com/", L"http://example.com?page=2", true},
        {L"http://example.com", L"http://example.com/a.html", true},
        {L"http://example.com/", L"HTTP://EXAMPLE.COM/A.html", true},
        {L"http://example.com/", L"http://example.com:80/a.html", true},
        {L"http://example.com/", L"http://example.com.evil.org/", false},
        {L"http://example.com", L"http://example.com.evil.org/a.html", false},
        {L"http://example.com/", L"http://example.community/", false},
        {L"http://example.com/", L"http://www.example.com/", false},
        {L"http://example.com/", L"http://example.com:8080/", false},
        {L"http://example.com:8080/", L"http://example.com:8080/a.html", true},
        {L"http://blog.example.com/", L"http://example.com/", false},
        // The path of the directory, as a text prefix less its last "/".
        {L"http://example.com/blog/", L"http://example.com/blog/2006/a.html", true},
        {L"http://example.com/blog/", L"http://example.com/Blog/a.html", true},
        {L"http://example.com/blog/", L"http://example.com/blog", true},
        {L"http://example.com/blog/", L"http://example.com/blog?page=2", true},
        {L"http://example.com/blog/", L"http://example.com/blog\\a.html", true},
        {L"http://example.com/blog/", L"http://example.com/blogger/a.html", true},
        {L"http://example.com/blog/", L"http://example.com/blog.html", true},
        {L"http://example.com/blog/", L"http://example.com/a.html", false},
        {L"http://example.com/blog/", L"http://example.com/", false},
        {L"http://example.com/blog/", L"http://example.com.evil.org/blog/a.html", false},
        // Both schemes name the same documents, each with its own default port.
        {L"https://example.com/blog/", L"http://example.com/blog/a.html", true},
        {L"http://example.com/blog/", L"HTTPS://Example.com:443/blog/a.html", true},
        {L"https://example.com/", L"https://example.com.evil.org/", false},
        {L"https://example.com/", L"https://example.com:8443/", false},
        // Without "http://" on either side.
        {L"example.com/blog/", L"http://example.com/blog/a.html", true},
        {L"http://example.com/blog/", L"example.com/blog/a.html", true},
        // A port written twice: only the scheme's own one comes off.
        {L"http://example.com:80:80/blog/", L"http://example.com:80/blog/a.html", false},
        {L"http://example.com:80:80/blog/", L"http://example.com:80:80/blog/a.html", true},
    };
    // Both the free function and a Directory built from the same text are checked on every row, so
    // the two must agree. A path prefix is compared as text, which is why "blogger" and
    // "blog.html" count as inside "blog/".
    for (const auto& c : cases) {
        EXPECT_EQ(isInsideDirectory(c.directory, c.url), c.inside) << toUtf8(c.directory) << " " << toUtf8(c.url);
        EXPECT_EQ(Directory(c.directory).contains(c.url), c.inside) << toUtf8(c.directory) << " " << toUtf8(c.url);
    }
}

TEST(UrlUtil, AddressParts) {
    // getSiteRoot keeps the scheme and host as written, ends them with "/" and also stops the host
    // at a backslash; for ftp the result keeps the path and drops only its last slash.
    const std::vector<Case> siteRoots = {
        {L"http://example.com/a/b.html", L"http://example.com/"},
        {L"http://example.com", L"http://example.com/"},
        {L"HTTP://Example.com", L"HTTP://Example.com/"},
        {L"http://example.com\\a\\b.html", L"http://example.com/"},
        {L"https://example.com/a/", L"https://example.com/"},
        {L"https://example.com", L"https://example.com/"},
        {L"ftp://example.com/a/", L"ftp://example.com/a"},
    };
    for (const Case& c : siteRoots) EXPECT_EQ(getSiteRoot(c.input), c.expected) << toUtf8(c.input);

    const std::vector<Case> typedAddresses = {
        {L"alice.blog.sohu.com", L"http://alice.blog.sohu.com"},
        {L"HTTP://Example.com/", L"HTTP://Example.com/"},
        {L"https://example.com/", L"https://example.com/"},
        {L"HTTPS://example.com/", L"HTTPS://example.com/"},
        {L"", L"http://"},
    };
    for (const Case& c : typedAddresses) EXPECT_EQ(withHttpScheme(c.input), c.expected) << toUtf8(c.input);

    // The file name is whatever follows the last "/" before any query. A "/" inside the query does
    // not split it, a query straight after a bare host gives nothing, and a backslash splits only
    // where there is no "/".
    const std::vector<Case> fileNames = {
        {L"http://example.com/a/b.html", L"b.html"},
        {L"http://example.com/a/", L""},
        {L"http://example.com", L""},
        {L"http://example.com?x=1", L""},
        {L"http://example.com/?x=1", L"?x=1"},
        {L"http://example.com/a/show.asp?d=x/y", L"show.asp?d=x/y"},
        {L"http://example.com/a/b.html#top", L"b.html#top"},
        {L"a\\b.gif", L"b.gif"},
        {L"a/b\\c.gif", L"b\\c.gif"},  // a "/" wins over a later "\"
        {L"b.html", L"b.html"},
        {L"", L""},
    };
    for (const Case& c : fileNames) EXPECT_EQ(getFileName(c.input), c.expected) << toUtf8(c.input);

    // The extension runs from the last dot of the file name up to any "?" or "#", so "go?u=x.y"
    // gives ".y"; a dot in a folder name gives nothing when the file name is empty.
    const std::vector<Case> extensions = {
        {L"http://example.com/a/pic.JPG", L".JPG"}, {L"http://example.com/a/show.php?id=1", L".php"},
        {L"http://example.com/a/b.tar.gz", L".gz"}, {L"http://example.com/a/pic.gif#x", L".gif"},
        {L"http://example.com/a/go?u=x.y", L".y"},  {L"http://example.com/a/readme", L""},
        {L"http://example.com/a.b/", L""},
    };
    for (const Case& c : extensions) EXPECT_EQ(getExtension(c.input), c.expected) << toUtf8(c.input);

    // getDirectory keeps everything up to and including the last "/" of the path, adds a "/" after
    // a bare host, drops the query, and returns empty for text with no scheme or slash.
    const std::vector<Case> directories = {
        {L"http://example.com/a/b.html", L"http://example.com/a/"},
        {L"http://example.com/blog", L"http://example.com/"},
        {L"http://example.com", L"http://example.com/"},
        {L"http://example.com/a/?x=1", L"http://example.com/a/"},
        {L"b.html", L""},
        {L"", L""},
    };
    for (const Case& c : directories) EXPECT_EQ(getDirectory(c.input), c.expected) << toUtf8(c.input);
}

}  // namespace
}  // namespace qk::UrlUtil
