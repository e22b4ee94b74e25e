// The formats a site lists its pages in: sitemaps, feeds, gzip, feed links.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/text.h"
#include "providers/gunzip.h"
#include "providers/xml_lists.h"

namespace qk::providers {
namespace {

// Everything one pass of readXmlList yields, gathered for comparison: the kind it settled on, the
// entries in the order the callback got them, and the line of the first error, where 0 means none.
struct Read {
    XmlListKind kind = XmlListKind::NotAList;
    std::vector<XmlListEntry> entries;
    int errorLine = 0;
};

// Runs readXmlList over the whole document with a callback that keeps every entry and never asks
// to stop. The kind seen in the callback is then overwritten by the result's kind, so a document
// that yields no entry, like the HTML page below, still reports its kind.
Read readAll(const std::string& document) {
    Read read;
    const XmlListResult result = readXmlList(document, [&](XmlListKind kind, const XmlListEntry& entry) {
        read.kind = kind;
        read.entries.push_back(entry);
        return true;
    });
    read.kind = result.kind;
    read.errorLine = result.errorLine;
    return read;
}

// Each case gives a document, the expected kind and the exact entries in order, as (address,
// title) pairs with an empty title where the format has none. The sitemap expects the address
// trimmed, &amp; decoded, a url without loc skipped and image locations left out. The feeds expect
// the channel's or feed's own link left out and an item without a link dropped. The Atom entry's
// alternate link must win over the replies one, its relative href kept as written and its title
// unescaped only once.
TEST(XmlLists, ReadsEachKindOfListAndOnlyItsOwnEntries) {
    const struct {
        const char* what;
        std::string document;
        XmlListKind kind;
        std::vector<XmlListEntry> entries;
    } cases[] = {
        {"sitemap with images and a text before its root",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- generated -->\n"
         "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
         "xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\">"
         "<url><loc> http://a.example/1 </loc><image:image><image:loc>http://a.example/i.png</image:loc></image:image></url>"
         "<url><lastmod>2024-01-01</lastmod></url>"
         "<url><loc>http://a.example/2?x=1&amp;y=2</loc></url></urlset>",
         XmlListKind::PageSet,
         {{L"http://a.example/1", L""}, {L"http://a.example/2?x=1&y=2", L""}}},
        {"sitemap index without a namespace",
         "<sitemapindex><sitemap><loc>http://a.example/s1.xml.gz</loc></sitemap></sitemapindex>",
         XmlListKind::SitemapIndex,
         {{L"http://a.example/s1.xml.gz", L""}}},
        {"RSS 2.0: the channel's own link and title are no entry",
         "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\"><channel><title>Blog</title>"
         "<link>http://a.example/</link><item><title>One</title><media:title>not this</media:title>"
         "<link>http://a.example/1</link></item><item><title>No link</title></item></channel></rss>",
         XmlListKind::Feed,
         {{L"http://a.example/1", L"One"}}},
        {"RSS 1.0",
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
         "<channel><title>Blog</title><link>http://a.example/</link></channel>"
         "<item><title>Eins</title><link>http://a.example/e</link></item></rdf:RDF>",
         XmlListKind::Feed,
         {{L"http://a.example/e", L"Eins"}}},
        {"Atom: the alternate link",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><link href=\"http://a.example/\"/>"
         "<entry><link rel=\"replies\" href=\"http://a.example/c\"/><title type=\"html\">A &amp;lt;b&amp;gt;</title>"
         "<link rel=\"alternate\" type=\"text/html\" href=\"/a\"/></entry></feed>",
         XmlListKind::Feed,
         {{L"/a", L"A &lt;b&gt;"}}},
        {"an HTML page", "<!DOCTYPE html><html><body><a href=\"x\">x</a></body></html>", XmlListKind::NotAList, {}},
    };
    // SCOPED_TRACE names the case in any failure message, and a well-formed document must report
    // no error line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readAll(c.document);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.entries, c.entries);
        EXPECT_EQ(read.errorLine, 0);
    }
}

TEST(XmlLists, AMalformedDocumentKeepsTheEntriesBeforeItsError) {
    const Read read = readAll(
        "<urlset>\n<url><loc>http://a.example/1</loc></url>\n<url><loc>http://a.example/2</loc>\n"
        "<url><loc>http://a.example/3</loc></url>\n</urlset>\n");
    EXPECT_EQ(read.kind, XmlListKind::PageSet);
    EXPECT_EQ(read.entries, (std::vector<XmlListEntry>{{L"http://a.example/1", L""}}));
    EXPECT_EQ(read.errorLine, 5);

    // The explicit length of 17 keeps the leading zero byte, which would otherwise end the literal
    // at once.
    const Read garbage = readAll(std::string("\x00\x01 not xml at all", 17));
    EXPECT_EQ(garbage.kind, XmlListKind::NotAList);
    EXPECT_TRUE(garbage.entries.empty());

    // An entity is never loaded nor expanded: a reference to one ends the list there.
    const Read entity = readAll(
        "<!DOCTYPE urlset [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<urlset>\n"
        "<url><loc>http://a.example/1</loc></url>\n<url><loc>http://a.example/&x;</loc></url>\n</urlset>");
    EXPECT_EQ(entity.entries, (std::vector<XmlListEntry>{{L"http://a.example/1", L""}}));
    EXPECT_EQ(entity.errorLine, 4);

    // Bytes that do not decode in the declared encoding: an error of that
    // line, and libxml2 says nothing on standard error.
    testing::internal::CaptureStderr();
    const Read misdeclared = readAll(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<rss><channel>\n<item><link>http://a.example/1</link></item>\n"
        "<item><title>\xE4\xB8\x80\xFF\xFF</title><link>http://a.example/2</link></item>\n</channel></rss>");
    // Checked straight after the read, so the captured text covers just this one call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(misdeclared.entries, (std::vector<XmlListEntry>{{L"http://a.example/1", L""}}));
    // Only a nonzero line is required, not which line the decoder reports.
    EXPECT_NE(misdeclared.errorLine, 0);

    // Cut off in the middle, as a download that broke off.
    const Read cut = readAll("<urlset><url><loc>http://a.example/1</loc></url><url><loc>http://a.exa");
    EXPECT_EQ(cut.entries, (std::vector<XmlListEntry>{{L"http://a.example/1", L""}}));
    EXPECT_EQ(cut.errorLine, 1);
}

// The callback returns false on its first call (taken becomes 1, and 1 < 1 fails), so the second
// url is never handed over. Stopping this way is not an error, so errorLine stays 0.
TEST(XmlLists, StopsWhenTheReaderSaysSo) {
    int taken = 0;
    const XmlListResult result = readXmlList(
        "<urlset><url><loc>http://a/1</loc></url><url><loc>http://a/2</loc></url></urlset>",
        [&](XmlListKind, const XmlListEntry&) { return ++taken < 1; });
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(result.errorLine, 0);
}

// The expected list shows the rules. Tag and attribute names match in any case, and rel may list
// alternate among other words. Only feed types count, so text/html is left out, and an empty href
// is skipped. Relative hrefs resolve against the page address's folder, and a scheme-relative one
// takes the page's https. A link in the body after a stray character and unclosed markup is still
// found, and all results come in page order.
TEST(XmlLists, FeedsAPageAnnounces) {
    const std::wstring page =
        L"<html><head><title>x</title>\n"
        L"<LINK REL=\"alternate\" TYPE=\"application/rss+xml\" HREF=\"/feed/\">\n"
        L"<link rel=\"alternate\" type=\"text/html\" href=\"/en/\">\n"
        L"<link rel=\"stylesheet alternate\" type=\"application/atom+xml\" href=\"atom.xml\">\n"
        L"<link rel=\"alternate\" type=\"application/rss+xml\" href=\"\">\n"
        L"<link rel=\"alternate\" type=\"application/rss+xml\" href=\"//cdn.example/f\">\n"
        L"</head><body><p>\xDC80 unclosed <b>markup"
        L"<link rel=\"alternate\" type=\"application/atom+xml\" href=\"late.xml\"></body></html>";
    EXPECT_EQ(announcedFeeds(page, L"https://blog.example/posts/index.html"),
              (std::vector<std::wstring>{L"https://blog.example/feed/", L"https://blog.example/posts/atom.xml",
                                         L"https://cdn.example/f", L"https://blog.example/posts/late.xml"}));
    EXPECT_TRUE(announcedFeeds(L"", L"http://a.example/").empty());
}

// Reads a test file in binary from the source tree given by QK_SOURCE_DIR. A file that cannot be
// opened yields an empty string, which the isGzip assertion below then stops at.
std::string fixture(const char* name) {
    std::ifstream in(std::filesystem::path(QK_SOURCE_DIR) / "tests" / "fixtures" / "sitemaps" / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(Gunzip, UnpacksWithinItsLimitAndRefusesDamage) {
    const std::string packed = fixture("posts.xml.gz");
    const std::string plain = fixture("posts.xml");
    ASSERT_TRUE(isGzip(packed));
    EXPECT_FALSE(isGzip(plain));
    // A limit exactly equal to the unpacked size is accepted.
    EXPECT_EQ(gunzip(packed, plain.size()), plain);
    // Two members one after the other, and padding after them.
    EXPECT_EQ(gunzip(packed + packed + std::string(8, '\0'), 2 * plain.size()), plain + plain);

    // A limit one byte below the unpacked size must fail with TooLarge, and the exception's code
    // carries the limit it was given.
    try {
        (void)gunzip(packed, plain.size() - 1);
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.kind(), ErrorKind::TooLarge);
        EXPECT_EQ(static_cast<std::size_t>(e.code()), plain.size() - 1);
    }
    // Half of the packed bytes, or the first 10 bytes followed by plain text, must each fail as an
    // Application error under a limit of 1 << 20, that is 1,048,576 bytes.
    for (const std::string& damaged : {packed.substr(0, packed.size() / 2), packed.substr(0, 10) + "garbage"}) {
        try {
            (void)gunzip(damaged, 1 << 20);
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Application);
        }
    }
}

}  // namespace
}  // namespace qk::providers
