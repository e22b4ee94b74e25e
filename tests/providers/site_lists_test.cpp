// Any other site: the start pages its robots.txt, sitemaps and feeds give.

#include "providers/site_lists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "providers/service_providers.h"
#include "support/test_server.h"

namespace qk::providers {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// Fixture paths start from the source-tree root that QK_SOURCE_DIR names, so the tests find their
// files wherever they are run from.
const std::filesystem::path Fixtures = std::filesystem::path(QK_SOURCE_DIR) / "tests" / "fixtures";

// Reads the whole file in binary mode, so gzip bytes reach the server unchanged. A missing file is
// not an error here: the stream copies nothing and the result is an empty string.
std::string fixture(const std::filesystem::path& relative) {
    std::ifstream in(Fixtures / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string urlset(const std::vector<std::string>& addresses) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    for (const std::string& address : addresses) xml += "<url><loc>" + address + "</loc></url>\n";
    return xml + "</urlset>\n";
}

// Same shape as urlset, but each entry is a <sitemap> naming another list to read rather than a
// page.
std::string sitemapIndex(const std::vector<std::string>& addresses) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    for (const std::string& address : addresses) xml += "<sitemap><loc>" + address + "</loc></sitemap>\n";
    return xml + "</sitemapindex>\n";
}

class SiteListsTest : public testing::Test {
protected:
    // Every request goes through the test server's proxy, so any host name in a test lands on this
    // server. The two-second timeouts and 10 ms retry delay keep failing cases short. Notes the
    // provider emits are collected for the assertions.
    void SetUp() override {
        options.http.proxy = server.proxy();
        options.http.connectTimeout = 2s;
        options.http.receiveTimeout = 2s;
        options.http.retryDelay = 10ms;
        options.note = [this](const std::wstring& note) { notes.push_back(note); };
    }

    // The generic provider's start pages for `address`.
    std::vector<ArticleLink> enumerate(const std::wstring& address) {
        std::vector<ArticleLink> articles;
        // The start address is passed twice, and the provider is expected to return it unchanged
        // as the site's address.
        EXPECT_EQ(GenericProvider().enumerate(address, address, articles, options), address);
        return articles;
    }

    TestServer server;
    EnumerationOptions options;
    std::vector<std::wstring> notes;
};

// The posts of this blog are linked from nowhere: only its sitemap names them.
TEST_F(SiteListsTest, WordPressBlogsPostsComeFromTheSitemapItsRobotsTxtNames) {
    server.serveFolder("wp.example.com/", Fixtures / "wordpress-blog");
    const std::wstring posts = L"http://wp.example.com/wp-sitemap-posts-post-1.xml";
    const std::wstring pages = L"http://wp.example.com/wp-sitemap-posts-page-1.xml";
    // The first entry is always the start page with its own title and no source. Each listed page
    // uses its address as its title and records the list it came from. The mixed-case host is
    // stored as listed, yet still counts as this site.
    EXPECT_EQ(enumerate(L"http://wp.example.com/"),
              (std::vector<ArticleLink>{
                  {L"http://wp.example.com/", L"首页"},
                  {L"http://wp.example.com/2024/05/hello-world/", L"http://wp.example.com/2024/05/hello-world/", posts},
                  {L"http://WP.example.com/2024/06/second-post/", L"http://WP.example.com/2024/06/second-post/", posts},
                  {L"http://wp.example.com/about/", L"http://wp.example.com/about/", pages},
              }));
    // gtest builds the streamed message only when the assertion fails, so notes.front() is reached
    // only when notes is non-empty.
    EXPECT_TRUE(notes.empty()) << toUtf8(notes.front());
    // Each list once (wp-sitemap.xml is also one of the names tried), none of another site.
    for (const char* list : {"/robots.txt", "/wp-sitemap.xml", "/wp-sitemap-posts-post-1.xml",
                             "/wp-sitemap-posts-page-1.xml", "/sitemap.xml", "/sitemap_index.xml"})
        EXPECT_EQ(server.hits(std::string("wp.example.com") + list), 1) << list;
    // Zero hits confirms that no request went to that other host, whatever the blog's lists name.
    EXPECT_EQ(server.hits("other.example.com/wp-sitemap.xml"), 0);
}

// A blog in a folder of a larger site: lists and pages outside the folder are
// left alone, and a page named again (by its https form) is taken once.
TEST_F(SiteListsTest, ABlogInAFolderReadsOnlyWhatLiesInsideIt) {
    // The key is matched without regard to case, and a relative path is resolved against the site.
    // The root sitemap lies outside /blog/, and the zero-hit check below shows it is never
    // fetched.
    server.serve("example.com/robots.txt",
                 "Sitemap: http://example.com/sitemap.xml\nsitemap: /blog/news.xml\n", "text/plain");
    server.serve("example.com/sitemap.xml", urlset({"http://example.com/blog/never.html"}), "text/xml");
    // Only a.html and c.html survive. shop/b.html lies outside the folder, the mailto entry is not
    // a web page, the https EXAMPLE.com form repeats a.html, and /blog/c.html is resolved against
    // the list's address.
    server.serve("example.com/blog/news.xml",
                 urlset({"http://example.com/blog/a.html", "http://example.com/shop/b.html", "mailto:me@example.com",
                         "https://EXAMPLE.com/blog/a.html", "/blog/c.html"}),
                 "text/xml");
    // A fixed list name tried inside the folder. Its page comes after those of the list robots.txt
    // named.
    server.serve("example.com/blog/sitemap.xml", urlset({"http://example.com/blog/d.html"}), "text/xml");
    const std::vector<ArticleLink> articles = enumerate(L"http://example.com/blog/");
    std::vector<std::wstring> found;
    for (const ArticleLink& article : articles) found.push_back(article.url);
    EXPECT_EQ(found, (std::vector<std::wstring>{L"http://example.com/blog/", L"http://example.com/blog/a.html",
                                                L"http://example.com/blog/c.html", L"http://example.com/blog/d.html"}));
    EXPECT_EQ(server.hits("example.com/sitemap.xml"), 0);
    EXPECT_TRUE(notes.empty());
}

// The index keeps its order. The gzip member's two pages come before pages.xml's one, giving four
// entries with the start page.
TEST_F(SiteListsTest, SitemapIndexWithAGzipMember) {
    server.serve("blog.example.com/sitemap_index.xml",
                 sitemapIndex({"http://blog.example.com/posts.xml.gz", "http://blog.example.com/pages.xml"}), "text/xml");
    server.serve("blog.example.com/posts.xml.gz", fixture("sitemaps/posts.xml.gz"), "application/x-gzip");
    server.serve("blog.example.com/pages.xml", urlset({"http://blog.example.com/about.html"}), "text/xml");
    const std::vector<ArticleLink> articles = enumerate(L"http://blog.example.com/");
    ASSERT_EQ(articles.size(), 4u);
    // The source is the gzip member that listed the page, not the index that named the member.
    EXPECT_EQ(articles[1], (ArticleLink{L"http://blog.example.com/gz/1.html", L"http://blog.example.com/gz/1.html",
                                        L"http://blog.example.com/posts.xml.gz"}));
    EXPECT_EQ(articles[2].url, L"http://blog.example.com/gz/2.html");
    EXPECT_EQ(articles[3].url, L"http://blog.example.com/about.html");
    EXPECT_TRUE(notes.empty());
}

// No sitemap at all: the feeds the start page announces list the articles, with their titles.
TEST_F(SiteListsTest, FeedOnlyBlogIsReadThroughTheFeedsItsStartPageAnnounces) {
    // The base element makes "rss.xml" resolve to /b/rss.xml. An extra rel token and a charset
    // parameter still mark an Atom feed. The text/html alternate is not a feed, and the feed on
    // another host is never fetched, as the last check shows.
    server.serve("feeds.example.com/",
                 "<html><head><base href=\"http://feeds.example.com/b/\">"
                 "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"RSS\" href=\"rss.xml\">"
                 "<link rel=\"Alternate stylesheet\" type=\"application/atom+xml; charset=utf-8\" href=\"/atom\">"
                 "<link rel=\"alternate\" type=\"text/html\" hreflang=\"en\" href=\"/en/\">"
                 "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"http://feedburner.example.net/x\">"
                 "</head><body>没有文章链接</body></html>");
    // The feed declares GB2312, so its title bytes must be converted by that encoding. The CDATA
    // title keeps its literal "&", and the spaces around the second link are trimmed.
    server.serve("feeds.example.com/b/rss.xml",
                 "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<rss version=\"2.0\" "
                 "xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><title>Blog</title>"
                 "<link>http://feeds.example.com/</link>"
                 "<atom:link href=\"http://feeds.example.com/b/rss.xml\" rel=\"self\"/>"
                 "<item><title><![CDATA[\xB5\xDA\xD2\xBB\xC6\xAA & \xB8\xFC\xB6\xE0]]></title><link>http://feeds.example.com/p/1.html</link></item>"
                 "<item><title>\xB5\xDA\xB6\xFE\xC6\xAA</title><link> http://feeds.example.com/p/2.html </link></item>"
                 "</channel></rss>",
                 "application/rss+xml");
    // The first entry repeats p/2.html and is dropped, so the RSS title stays. The second entry's
    // rel="edit" link is skipped in favour of its plain link.
    server.serve("feeds.example.com/atom",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
                 "<title>博客</title><link href=\"http://feeds.example.com/\"/>"
                 "<entry><title>Two again</title><link rel=\"alternate\" href=\"/p/2.html\"/></entry>"
                 "<entry><title>Three</title><link rel=\"edit\" href=\"/edit/3\"/><link href=\"/p/3.html\"/></entry>"
                 "</feed>",
                 "application/atom+xml");
    EXPECT_EQ(enumerate(L"http://feeds.example.com/"),
              (std::vector<ArticleLink>{
                  {L"http://feeds.example.com/", L"首页"},
                  {L"http://feeds.example.com/p/1.html", L"第一篇 & 更多", L"http://feeds.example.com/b/rss.xml"},
                  {L"http://feeds.example.com/p/2.html", L"第二篇", L"http://feeds.example.com/b/rss.xml"},
                  {L"http://feeds.example.com/p/3.html", L"Three", L"http://feeds.example.com/atom"},
              }));
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(server.hits("feedburner.example.net/x"), 0);
}

// Every broken list ends with a note of its own; the lists after it are still read.
TEST_F(SiteListsTest, BrokenListsEndWithANoteAndTheOthersAreStillRead) {
    // Each huge.xml entry is 53 bytes: 10 for <url><loc>, 30 for the address, 12 for the closing
    // tags and 1 for the newline. 100 entries make 5300 bytes, well over this 2000-byte bound.
    options.maxDocumentBytes = 2000;
    const std::string posts = urlset({"http://site.example.com/ok.html"});
    const std::string gz = fixture("sitemaps/posts.xml.gz");
    // The seven lists are read in this order, and each failing one adds its note in the same
    // order.
    server.serve("site.example.com/robots.txt",
                 "User-agent: *\n"
                 "Sitemap: http://site.example.com/malformed.xml\n"
                 "Sitemap: http://site.example.com/page.html\n"
                 "Sitemap: http://site.example.com/missing.xml\n"
                 "Sitemap: http://site.example.com/huge.xml\n"
                 "Sitemap: http://site.example.com/damaged.xml.gz\n"
                 "Sitemap: http://site.example.com/endless.xml\n"
                 "Sitemap: http://site.example.com/posts.xml\n",
                 "text/plain");
    server.serve("site.example.com/malformed.xml",
                 "<?xml version=\"1.0\"?>\n<urlset>\n<url><loc>http://site.example.com/before.html</loc></url>\n"
                 "<url><loc>http://site.example.com/after.html</loc>\n</urlset>\n",
                 "text/xml");
    server.serve("site.example.com/page.html", "<!DOCTYPE html><html><body>Not found</body></html>");
    server.serve("site.example.com/huge.xml", urlset(std::vector<std::string>(100, "http://site.example.com/x.html")),
                 "text/xml");
    // Half a gzip stream cannot be decompressed. Only the note's prefix is checked, since the
    // decompressor's reason follows it.
    server.serve("site.example.com/damaged.xml.gz", gz.substr(0, gz.size() / 2), "application/x-gzip");
    // A body that never ends.
    server.handle("site.example.com/endless.xml", [this](const httplib::Request&, httplib::Response& response) {
        // Writes one entry per call until the server stops; the first chunk also opens the urlset.
        // waitForStop(0ms) only polls, so the body grows until the reader's 2000-byte bound ends
        // it with the same "too big" note as huge.xml.
        response.set_chunked_content_provider("text/xml", [this](std::size_t offset, httplib::DataSink& sink) {
            const std::string head = offset == 0 ? "<urlset>" : "";
            const std::string entry = head + "<url><loc>http://site.example.com/e.html</loc></url>";
            return !server.waitForStop(0ms) && sink.write(entry.data(), entry.size());
        });
    });
    server.serve("site.example.com/posts.xml", posts, "text/xml");

    // missing.xml has no route, so it is answered with 404, which its note must mention.
    const std::vector<ArticleLink> articles = enumerate(L"http://site.example.com/");
    std::vector<std::wstring> found;
    for (const ArticleLink& article : articles) found.push_back(article.url);
    EXPECT_EQ(found, (std::vector<std::wstring>{L"http://site.example.com/", L"http://site.example.com/before.html",
                                                L"http://site.example.com/ok.html"}));
    // Seven lists give six notes; only posts.xml is read without one.
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes[0], L"网站地图 http://site.example.com/malformed.xml 的格式有错误（第 5 行），只读取了出错之前的网页地址。");
    EXPECT_EQ(notes[1], L"http://site.example.com/page.html 不是网站地图，没有从中读取网页地址。");
    EXPECT_TRUE(notes[2].starts_with(L"无法读取网站地图 http://site.example.com/missing.xml：访问指定 URL 出错。"))
        << toUtf8(notes[2]);
    EXPECT_NE(notes[2].find(L"404"), std::wstring::npos);
    EXPECT_EQ(notes[3], L"网站地图 http://site.example.com/huge.xml 太大（超过 2000 字节），没有读取。");
    EXPECT_TRUE(notes[4].starts_with(L"无法读取网站地图 http://site.example.com/damaged.xml.gz：")) << toUtf8(notes[4]);
    EXPECT_EQ(notes[5], L"网站地图 http://site.example.com/endless.xml 太大（超过 2000 字节），没有读取。");
}

TEST_F(SiteListsTest, EndlessChainOfSitemapIndexesStopsAtTheListBound) {
    options.maxListPages = 5;
    // Each index names the next one, without end.
    server.handle("chain.example.com/*", [](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path;
        const auto dash = path.find("index-");
        if (dash == std::string::npos) return void(response.status = 404);
        const int number = std::stoi(path.substr(dash + 6));
        const std::string next = "http://chain.example.com/index-" + std::to_string(number + 1) + ".xml";
        response.set_content(sitemapIndex({next, "http://chain.example.com/index-1.xml"}), "text/xml");
    });
    server.serve("chain.example.com/robots.txt", "Sitemap: http://chain.example.com/index-1.xml\n", "text/plain");
    // Only the start page comes back, because no index lists a page.
    EXPECT_EQ(enumerate(L"http://chain.example.com/").size(), 1u);
    int read = 0;
    for (const test::RecordedRequest& request : server.requests())
        if (request.path.find("index-") != std::string::npos) ++read;
    // Five index requests exactly match maxListPages.
    EXPECT_EQ(read, 5);
    EXPECT_EQ(server.hits("chain.example.com/index-1.xml"), 1);  // named again, never read again
    EXPECT_EQ(notes, std::vector<std::wstring>{L"已读取 5 个网站地图和订阅源，达到上限，其余的没有读取。"});
}

TEST_F(SiteListsTest, TheNumberOfPagesListedIsCapped) {
    // The list has five entries but 1 repeats, so 1, 2 and 3 fill the cap of three and 4 is
    // dropped. Once the cap is reached, wp-sitemap.xml is not even fetched.
    options.maxListedPages = 3;
    server.serve("many.example.com/sitemap.xml",
                 urlset({"http://many.example.com/1", "http://many.example.com/1", "http://many.example.com/2",
                         "http://many.example.com/3", "http://many.example.com/4"}),
                 "text/xml");
    server.serve("many.example.com/wp-sitemap.xml", urlset({"http://many.example.com/5"}), "text/xml");
    EXPECT_EQ(enumerate(L"http://many.example.com/").size(), 1u + 3u);
    EXPECT_EQ(notes, std::vector<std::wstring>{L"网站地图和订阅源列出的网页超过 3 个，其余的网页没有加入。"});
    EXPECT_EQ(server.hits("many.example.com/wp-sitemap.xml"), 0);
}

TEST_F(SiteListsTest, AStoppedRunReadsNothingMore) {
    server.serve("wp.example.com/robots.txt", "Sitemap: http://wp.example.com/s.xml\n", "text/plain");
    // The transfer is aborted before the call, so enumerate throws DownloadAborted before a single
    // request, not even robots.txt, reaches the server.
    options.http.control = std::make_shared<http::TransferControl>();
    options.http.control->abort();
    std::vector<ArticleLink> articles;
    EXPECT_THROW(GenericProvider().enumerate(L"http://wp.example.com/", L"http://wp.example.com/", articles, options),
                 http::DownloadAborted);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qk::providers
