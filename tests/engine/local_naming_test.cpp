/*
 * Tests LocalNaming: reset gives it a base address and a layout number, and localPathFor then
 * gives each address and kind a local path. It also tests the free functions relativePath, which
 * finds the path between two local files, and localLink, which encodes a local path as a link.
 * Numbered names come from a counter that reset starts at the sum of the base's UTF-16 code units.
 * Each name given in a run affects the names given after it, so the order of calls in each test
 * fixes the expected names. Layouts 0 and 1 give names without host folders; layouts 2 and 3 build
 * folders from host and path, with layout 3 keeping the server's file names.
 */
#include "engine/local_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/text.h"

namespace qk::engine {
namespace {

const std::wstring BaseUrl = L"http://example.com/blog/";  // its code units add up to 2227

// One address and kind, with the path expected under layouts 0, 1 and 2.
struct NamingRow {
    std::wstring url;
    TaskKind kind;
    std::wstring layout0;
    std::wstring layout1;
    std::wstring layout2;
};

// Named in this order in one run.
const std::vector<NamingRow> NamingTable = {
    {L"http://example.com/blog/2006/01/a.html", TaskKind::Html, L"index.html", L"index.html",
     L"example.com/blog/2006/01/index.html"},
    {L"http://example.com/blog/show.asp?id=5", TaskKind::Html, L"22280.html", L"22280.html",
     L"example.com/blog/22280.html"},
    {L"http://example.com/img/p.GIF", TaskKind::Image, L"other/22294.GIF", L"22294.GIF",
     L"example.com/img/22294.GIF"},
    {L"http://example.com/css/s", TaskKind::Css, L"other/22301.css", L"22301.css", L"example.com/css/22301.css"},
    {L"http://example.com/f/song.mp3", TaskKind::Html, L"22310.mp3", L"22310.mp3", L"example.com/f/22310.mp3"},
    {L"http://example.com/f/clip", TaskKind::Media, L"other/22325", L"22325", L"example.com/f/22325"},
    {L"http://example.com/f/pic", TaskKind::Image, L"other/22334.jpg", L"22334.jpg", L"example.com/f/22334.jpg"},
};

const std::wstring& expectedFor(const NamingRow& row, int layout) {
    // Any layout other than 0 or 1 gets the layout 2 path.
    return layout == 0 ? row.layout0 : layout == 1 ? row.layout1 : row.layout2;
}

TEST(LocalNamingTest, namesAddressesInOrderUnderEachLayout) {
    for (int layout = 0; layout <= 2; ++layout) {
        // A fresh LocalNaming for each layout, so numbering starts again from the base's sum.
        LocalNaming naming;
        naming.reset(BaseUrl, layout);
        for (const auto& row : NamingTable) {
            // The address is narrowed code unit by code unit for the message; it reads correctly
            // because the table's addresses are ASCII.
            EXPECT_EQ(expectedFor(row, layout), naming.localPathFor(row.kind, row.url))
                << "layout " << layout << " " << std::string(row.url.begin(), row.url.end());
        }
        // Named again, in any letter case: the same paths, no new numbers.
        for (const auto& row : NamingTable) {
            std::wstring upper = row.url;
            // Upper-cases every code unit, scheme and host included, so matching the first pass
            // shows that lookups ignore letter case.
            for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
            EXPECT_EQ(expectedFor(row, layout), naming.localPathFor(row.kind, upper));
        }
    }
}

TEST(LocalNamingTest, otherKindOfAnAddressKeepsItsBaseName) {
    LocalNaming naming;
    naming.reset(BaseUrl, 0);
    // The first page address named gets index.html even though its own name is a.html.
    EXPECT_EQ(L"index.html", naming.localPathFor(TaskKind::Html, L"http://example.com/blog/a.html"));
    EXPECT_EQ(L"22280.html", naming.localPathFor(TaskKind::Html, L"http://example.com/blog/show.asp?id=5"));
    // The same address under another kind, written in upper-case scheme and host, keeps its number
    // and takes its own extension; under layout 0 that kind goes into "other/".
    EXPECT_EQ(L"other/22280.asp", naming.localPathFor(TaskKind::Image, L"HTTP://EXAMPLE.com/blog/show.asp?id=5"));
    // Css takes ".css" in place of the address's ".asp".
    EXPECT_EQ(L"other/22280.css", naming.localPathFor(TaskKind::Css, L"http://example.com/blog/show.asp?id=5"));
    EXPECT_EQ(L"other/22294.gif", naming.localPathFor(TaskKind::Image, L"http://example.com/n.gif"));
}

TEST(LocalNamingTest, extensionsByKind) {
    struct Case {
        TaskKind kind;
        std::wstring url;
        std::wstring name;  // layout 1, after "index" was used up
    };
    const std::vector<Case> cases = {
        {TaskKind::Html, L"http://example.com/blog/x.php", L"22280.html"},
        {TaskKind::Html, L"http://example.com/blog/x.htm", L"22290.html"},
        {TaskKind::Html, L"http://example.com/blog/x.ZIP", L"22300.ZIP"},
        {TaskKind::Html, L"http://example.com/blog/x.tar.bz2", L"22310.html"},
        {TaskKind::Js, L"http://example.com/blog/x.php", L"22280.js"},  // same address, same base name
        {TaskKind::Rss, L"http://example.com/blog/feed", L"22323.xml"},
        {TaskKind::Image, L"http://example.com/blog/x.g:f", L"22334.g_f"},
        {TaskKind::Media, L"http://example.com/blog/x.w|v", L"22345.w_v"},
    };
    LocalNaming naming;
    naming.reset(BaseUrl, 1);
    // Uses up index.html so that every case below gets a numbered name.
    EXPECT_EQ(L"index.html", naming.localPathFor(TaskKind::Html, L"http://example.com/blog/"));
    // Cases share one naming, so each expected number depends on the cases before it.
    for (const auto& c : cases) EXPECT_EQ(c.name, naming.localPathFor(c.kind, c.url));
}

TEST(LocalNamingTest, letterCaseOfLaterReferencesDoesNotChangeThePath) {
    // The first reference fixes the path of each kind; later ones in other
    // letter cases get that very path, under every layout.
    const std::vector<std::wstring> expected = {L"other/22284.gif", L"22284.gif", L"example.com/img/22284.gif"};
    for (int layout = 0; layout <= 2; ++layout) {
        LocalNaming naming;
        naming.reset(BaseUrl, layout);
        (void)naming.localPathFor(TaskKind::Html, L"http://example.com/blog/");
        EXPECT_EQ(expected[layout], naming.localPathFor(TaskKind::Image, L"http://example.com/img/pic.gif"));
        // Both upper-case forms must get the path the lower-case form fixed.
        EXPECT_EQ(expected[layout], naming.localPathFor(TaskKind::Image, L"http://EXAMPLE.COM/IMG/PIC.GIF"));
        EXPECT_EQ(expected[layout], naming.localPathFor(TaskKind::Image, L"http://example.com/Img/Pic.Gif"));
    }
}

TEST(LocalNamingTest, layoutTwoNeverClimbsOutOfTheOutputFolder) {
    LocalNaming naming;
    naming.reset(BaseUrl, 2);
    (void)naming.localPathFor(TaskKind::Html, L"http://example.com/blog/");
    // A host of ".." becomes the folder "__".
    EXPECT_EQ(L"__/22280.html", naming.localPathFor(TaskKind::Html, L"http://../x.html"));
    EXPECT_EQ(L"__/__/22294.gif", naming.localPathFor(TaskKind::Image, L"http://../../x.gif"));
    EXPECT_EQ(L"example.com/__/__/etc/22300.html",
              naming.localPathFor(TaskKind::Html, L"http://example.com/../../etc/passwd"));
    // Only pieces that are exactly ".." are replaced; "a..b" and "..." stay as folder names.
    EXPECT_EQ(L"example.com/a..b/.../22310.html", naming.localPathFor(TaskKind::Html, L"http://example.com/a..b/.../x"));
    // "\" separates folders like "/": it never hides a ".." from the check.
    EXPECT_EQ(L"__/escaped/22320.html", naming.localPathFor(TaskKind::Html, L"http://\\../escaped/page.html"));
    EXPECT_EQ(L"example.com/__/__/22330.html", naming.localPathFor(TaskKind::Html, L"http://example.com/..\\../x"));
    // Nor does an extension taken from the query make a folder.
    EXPECT_EQ(L"example.com/22344._d", naming.localPathFor(TaskKind::Image, L"http://example.com/a?x=.c/../d"));
}

// A "." piece names no folder under layouts 2 and 3, so a page typed with one
// sits beside the files it links to, and the relative link reaches them.
TEST(LocalNamingTest, dotPiecesNameNoFolder) {
    // Both folder-building layouts must drop "." pieces alike.
    for (const int layout : {2, 3}) {
        SCOPED_TRACE(layout);
        LocalNaming naming;
        // The base itself carries a "." piece.
        naming.reset(L"http://blog.example.com/./", layout);
        const std::wstring page = naming.localPathFor(TaskKind::Html, L"http://blog.example.com/./");
        const std::wstring image = naming.localPathFor(TaskKind::Image, L"http://blog.example.com/a.png");
        EXPECT_EQ(page, L"blog.example.com/index.html");
        // A relative link that is just the file name means the page and the image are in the same
        // folder.
        EXPECT_EQ(relativePath(page, image), image.substr(image.rfind(L'/') + 1));
        EXPECT_EQ(naming.localPathFor(TaskKind::Html, L"http://blog.example.com/x/././/y/"),
                  layout == 2 ? L"blog.example.com/x/y/23210.html" : L"blog.example.com/x/y/index.html");
    }
}

// A local link as a browser reads it: every escape decoded as UTF-8 bytes.
std::wstring browserDecoded(const std::wstring& link) {
    std::string bytes;
    const std::string text = toUtf8(link);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two more characters follow it; otherwise it is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            // The two characters after "%" are read as one hex byte.
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // The decoded bytes are read as UTF-8, as a browser reads the escapes.
    return fromUtf8(bytes);
}

TEST(LocalNamingTest, layoutTwoNamesFoldersFromTheDecodedAddress) {
    struct Case {
        std::wstring url;
        std::wstring path;
    };
    const std::vector<Case> cases = {
        {L"http://example.com/blog/%E4%B8%AD/18840.html", L"example.com/blog/中/22280.html"},
        {L"http://example.com/blog/%e4%b8%ad/x", L"example.com/blog/中/22280.html"},
        {L"http://example.com/blog/中/x", L"example.com/blog/中/22280.html"},
        {L"http://example.com/a%20b/x%20y.html", L"example.com/a b/22280.html"},
        {L"http://example.com/%F0%9F%98%80%21/x", L"example.com/😀!/22280.html"},
        // No well-formed UTF-8 (GBK, cut short, overlong, a surrogate): the escapes stay.
        {L"http://example.com/%D6%D0/x", L"example.com/%D6%D0/22280.html"},
        {L"http://example.com/%E4%B8%AD%E4%B8/x", L"example.com/中%E4%B8/22280.html"},
        {L"http://example.com/%C0%AF%ED%A0%80%28/x", L"example.com/%C0%AF%ED%A0%80(/22280.html"},
        {L"http://example.com/100%/%zz%4/x", L"example.com/100%/%zz%4/22280.html"},
        // Decoded once: "%2541" names the folder "%41".
        {L"http://example.com/a%2541/x", L"example.com/a%41/22280.html"},
        // What decodes to a separator, a forbidden or a control character adds no folder.
        {L"http://example.com/a%2Fb%5Cc/x", L"example.com/a_b_c/22280.html"},
        {L"http://example.com/a%3A%3F%00%0A/x", L"example.com/a____/22280.html"},
        {L"http://example.com/%2E%2E/%2e%2E/x", L"example.com/__/__/22280.html"},
        {L"http://example.com/%2E/x", L"example.com/_/22280.html"},
        // Plain pieces stay as they are, a port too.
        {L"http://127.0.0.1:8080/blog/a:b/x", L"127.0.0.1:8080/blog/a:b/22280.html"},
    };
    for (const auto& c : cases) {
        LocalNaming naming;
        // A fresh naming for each case, so each case's page gets the same number.
        naming.reset(BaseUrl, 2);
        (void)naming.localPathFor(TaskKind::Html, BaseUrl);
        const std::wstring path = naming.localPathFor(TaskKind::Html, c.url);
        EXPECT_EQ(c.path, path) << toUtf8(c.url);
        // The link to it leads a browser back to that very path.
        std::wstring link = browserDecoded(localLink(path));
        // Removes the "./" that localLink puts before a first piece containing a colon.
        if (link.starts_with(L"./")) link.erase(0, 2);
        EXPECT_EQ(path, link) << toUtf8(c.url);
    }
}

TEST(LocalNamingTest, localLinksAreEncodedPieceByPiece) {
    // Letters, digits and the marks in the third case stay as they are. Other characters become
    // UTF-8 percent escapes, "%" becoming "%25". "/" still separates pieces.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"index.html", L"index.html"},
        {L"../../img/22294.GIF", L"../../img/22294.GIF"},
        {L"k/-._~!$&()*+,;=:@", L"k/-._~!$&()*+,;=:@"},
        {L"中/22280.html", L"%E4%B8%AD/22280.html"},
        {L"😀/x", L"%F0%9F%98%80/x"},
        {L"a b/%41/c#d?e/x", L"a%20b/%2541/c%23d%3Fe/x"},
        {L"it's/a\\b\t\x7f/x", L"it%27s/a%5Cb%09%7F/x"},
        // A first piece with a colon would read as a scheme.
        {L"127.0.0.1:8080/blog/x.html", L"./127.0.0.1:8080/blog/x.html"},
        {L"../127.0.0.1:8080/x.html", L"../127.0.0.1:8080/x.html"},
    };
    for (const auto& [path, link] : cases) EXPECT_EQ(link, localLink(path)) << toUtf8(path);
}

TEST(LocalNamingTest, layoutThreeKeepsTheServersNames) {
    LocalNaming naming;
    // One naming serves every case, so "about.html" later finds the name "about.html" already
    // given to "about" and takes "~2".
    naming.reset(BaseUrl, 3);
    const std::vector<std::tuple<std::wstring, TaskKind, std::wstring>> cases = {
        {L"http://example.com/blog/", TaskKind::Html, L"example.com/blog/index.html"},
        {L"https://example.com/blog/library/os.html", TaskKind::Html, L"example.com/blog/library/os.html"},
        {L"http://example.com/blog/about", TaskKind::Html, L"example.com/blog/about.html"},
        {L"http://example.com/blog/list.php?page=2&amp=1", TaskKind::Html, L"example.com/blog/list.php@page=2&amp=1.html"},
        {L"http://example.com/blog/tags.html?t=a/b", TaskKind::Html, L"example.com/blog/tags@t=a_b.html"},
        {L"http://example.com/blog/?p=7", TaskKind::Html, L"example.com/blog/index@p=7.html"},
        {L"http://example.com/blog/files/report.pdf", TaskKind::Html, L"example.com/blog/files/report.pdf"},
        {L"http://example.com/css/site", TaskKind::Css, L"example.com/css/site.css"},
        {L"http://example.com/img/photo", TaskKind::Image, L"example.com/img/photo.jpg"},
        {L"http://example.com/img/%E4%B8%AD%20x.png", TaskKind::Image, L"example.com/img/中 x.png"},
        {L"http://example.com/img/a%2Fb.png", TaskKind::Image, L"example.com/img/a_b.png"},
        {L"http://example.com/img/..", TaskKind::Image, L"example.com/img/__.jpg"},
        // Another address that would take a name already given.
        {L"http://example.com/blog/about.html", TaskKind::Html, L"example.com/blog/about~2.html"},
        {L"http://example.com/blog/About", TaskKind::Html, L"example.com/blog/about.html"},
    };
    for (const auto& [url, kind, path] : cases) EXPECT_EQ(naming.localPathFor(kind, url), path) << toUtf8(url);

    // A name longer than a file system takes keeps its start and a digest.
    const std::wstring longName = naming.localPathFor(TaskKind::Html, L"http://example.com/blog/" + std::wstring(300, L'x'));
    // Measured in UTF-8 bytes after the folder prefix; the 300-character name has to come out
    // under 200 bytes.
    EXPECT_LT(toUtf8(longName).size() - std::string("example.com/blog/").size(), 200u);
    EXPECT_TRUE(longName.ends_with(L".html"));
}

TEST(LocalNamingTest, counterRestartsAfterReset) {
    LocalNaming naming;
    naming.reset(BaseUrl, 1);
    (void)naming.localPathFor(TaskKind::Html, L"http://example.com/blog/a.html");
    (void)naming.localPathFor(TaskKind::Html, L"http://example.com/blog/b.html");
    // reset with a new base drops earlier names and restarts the counter from the new base's sum.
    naming.reset(L"http://example.com/", 1);  // its code units add up to 1760
    // b.html was named before the reset, yet it now takes index.html as the first page named.
    EXPECT_EQ(L"index.html", naming.localPathFor(TaskKind::Html, L"http://example.com/blog/b.html"));
    EXPECT_EQ(L"17610.html", naming.localPathFor(TaskKind::Html, L"http://example.com/blog/a.html"));
}

TEST(LocalNamingTest, counterStartsAtTheSumOfTheUtf16CodeUnitsOfTheBase) {
    // A character beyond the basic plane counts as its two surrogates.
    LocalNaming naming;
    // Two basic-plane characters and one emoji, which adds both of its surrogates to the sum.
    naming.reset(L"http://example.com/\u535a\u5ba2\U0001F600/", 1);
    EXPECT_EQ(L"index.html", naming.localPathFor(TaskKind::Html, L"http://example.com/a.html"));
    EXPECT_EQ(L"1587930.html", naming.localPathFor(TaskKind::Html, L"http://example.com/b.html"));
}

// A base whose code units add up to the largest int: the counter goes on
// past it, and names stay positive.
TEST(LocalNamingTest, counterGoesOnPastTheLargestInt) {
    std::wstring base(32768, L'\uFFFF');  // 32768 * 65535 + 32767 == 2147483647
    base += L'\u7FFF';
    LocalNaming naming;
    // The counter starts at the largest int itself.
    naming.reset(base, 1);
    EXPECT_EQ(L"index.html", naming.localPathFor(TaskKind::Html, L"http://example.com/a.html"));
    // The number after index.html carries digits past the largest int, so the counter does not
    // wrap or turn negative.
    EXPECT_EQ(L"21474836480.html", naming.localPathFor(TaskKind::Html, L"http://example.com/b.html"));
    EXPECT_EQ(L"21474836494.gif", naming.localPathFor(TaskKind::Image, L"http://example.com/c.gif"));
}

TEST(RelativePathTest, pathsBetweenLocalFiles) {
    struct Case {
        std::wstring from;
        std::wstring to;
        std::wstring result;
    };
    // Paths are compared piece by piece from the shared leading folders; each folder of from
    // beyond them adds one "../".
    const std::vector<Case> cases = {
        {L"22280.html", L"other/22294.GIF", L"other/22294.GIF"},
        {L"other/22301.css", L"other/22294.GIF", L"22294.GIF"},
        {L"22301.css", L"22294.GIF", L"22294.GIF"},
        {L"example.com/blog/2006/01/index.html", L"example.com/img/22294.GIF", L"../../../img/22294.GIF"},
        {L"example.com/css/22301.css", L"example.com/blog/22280.html", L"../blog/22280.html"},
        {L"example.com/blog/x.html", L"example.com/blog/y.html", L"y.html"},
        // Folders that differ only in letter case are different folders.
        {L"Example.com/Blog/x.html", L"example.com/blog/y.html", L"../../example.com/blog/y.html"},
        // Local paths, not addresses: "?" and a first folder "http:" are plain text.
        {L"blog.example.com/index.html", L"blog.example.com?page=2/22270.html",
         L"../blog.example.com?page=2/22270.html"},
        {L"index.html", L"http:/x/22270.html", L"http:/x/22270.html"},
        {L"a/index.html", L"http:/22270.html", L"../http:/22270.html"},
        // "." pieces are no folders.
        {L"a/./b/index.html", L"a/c.png", L"../c.png"},
        {L"a/index.html", L"./a/./c.png", L"c.png"},
    };
    // from is a file, so its last piece is a file name, not a folder.
    for (const auto& c : cases) EXPECT_EQ(c.result, relativePath(c.from, c.to));
}

}  // namespace
}  // namespace qk::engine
