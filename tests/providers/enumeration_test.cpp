/*
 * Runs each blog provider's enumerate against a local TestServer used as the proxy, so providers
 * fetch their usual host names while the test serves canned pages and records every request.
 * enumerate appends ArticleLink entries to a caller's vector and returns a base address. The tests
 * check both of these, the exact queries sent, how paging stops (end markers, page counts,
 * repeats, bounds, failed or oversized pages, an aborted run) and the errors raised. A second
 * fixture puts an https test server, whose certificate comes from a test authority, behind a
 * tunnelling proxy for the providers that use https.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers/pattern_search.h"
#include "providers/service_providers.h"
#include "support/test_server.h"
#include "support/test_tls.h"

namespace qk::providers {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// A page as the services send it: UTF-8 HTML.
std::string page(const std::wstring& body) {
    // Every canned page declares UTF-8 in a meta tag, and the body is converted from wide text
    // with toUtf8 to match.
    return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
           "charset=utf-8\"></head><body>\n" +
           toUtf8(body) + "\n</body></html>\n";
}

// The value of `name` in the query of the request.
std::string queryValue(const httplib::Request& request, const std::string& name) {
    // Reads the raw request target, so a value comes back still percent-encoded; a target with no
    // query gives an empty string.
    const std::size_t question = request.target.find('?');
    if (question == std::string::npos) return {};
    // The lambda splits the query on "&". The loop runs while start <= size, so a trailing "&" or
    // an empty query yields one last empty pair.
    for (const std::string& pair : [&] {
             std::vector<std::string> pairs;
             std::string query = request.target.substr(question + 1);
             for (std::size_t start = 0, end; start <= query.size(); start = end + 1) {
                 end = query.find('&', start);
                 if (end == std::string::npos) end = query.size();
                 pairs.push_back(query.substr(start, end - start));
             }
             return pairs;
         }()) {
        // rfind at position 0 is a prefix test: only a pair starting with name and "=" matches, so
        // asking for "page" does not pick up "pageid=2".
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    }
    return {};
}

class EnumerationTest : public testing::Test {
protected:
    // Every request goes through the test server as its proxy; the short timeouts and retry delay
    // keep the failing cases fast.
    void SetUp() override {
        options.http.proxy = server.proxy();
        options.http.connectTimeout = 2s;
        options.http.receiveTimeout = 2s;
        options.http.retryDelay = 10ms;
    }

    // The queries of the requests that reached `route`, in order.
    std::vector<std::string> queriesOf(const std::string& host, const std::string& path) const {
        // Keeps the recorded requests of one host and path in arrival order, so tests can assert
        // the exact sequence of list pages.
        std::vector<std::string> queries;
        for (const test::RecordedRequest& request : server.requests())
            if (request.host == host && request.path == path) queries.push_back(request.query);
        return queries;
    }

    TestServer server;
    EnumerationOptions options;
    // Pre-filled so that each test can check its links were appended after this entry rather than
    // replacing it.
    std::vector<ArticleLink> articles{{L"http://earlier/", L"kept"}};  // enumerations only append
};

TEST_F(EnumerationTest, HomePageProvidersNeverTouchTheNetwork) {
    // These providers build the home page from the user name alone; each case also checks that an
    // address typed with https switches the result to https.
    const struct {
        const BlogProvider& provider;
        std::wstring userName;
        std::wstring homePage;
    } cases[] = {
        {SohuProvider(), L"alice", L"http://alice.blog.sohu.com/"},
        {DoNewsProvider(), L"erin", L"http://blog.donews.com/erin/"},
        {BlogChinaProvider(), L"gina", L"http://gina.blogchina.com/"},
        {BokeeProvider(), L"hank", L"http://hank.bokee.com/"},
        {HexunProvider(), L"ivy", L"http://ivy.blog.hexun.com/"},
        {MsnSpacesProvider(), L"kate", L"http://kate.spaces.msn.com/"},
    };
    for (const auto& c : cases) {
        std::vector<ArticleLink> links{{L"http://earlier/", L"kept"}};
        EXPECT_EQ(c.provider.enumerate(L"typed", c.userName, links, options), c.homePage);
        // Only the home page is appended, under the name these providers give it, after the entry
        // that was already there.
        EXPECT_EQ(links, (std::vector<ArticleLink>{{L"http://earlier/", L"kept"}, {c.homePage, L"首页"}}));
        // Typed with https, the home page keeps the scheme.
        std::vector<ArticleLink> secure;
        // substr(4) drops "http", so prefixing "https" gives the https form of the expected home
        // page.
        const std::wstring https = L"https" + c.homePage.substr(4);
        EXPECT_EQ(c.provider.enumerate(L"https://typed/", c.userName, secure, options), https);
    }
    // No provider in the table sent a single request.
    EXPECT_TRUE(server.requests().empty());
}

// NetEase: the start page's next-page link names the user id.
void serveNetEaseStart(TestServer& server, const std::wstring& userId) {
    // The next-page link on the start page carries the userid that the later list requests reuse.
    server.serve("bob.blog.163.com/",
                 page(L"<a href=\"/user/list.jsp?pageid=2&userid=" + userId + L"\" class=\"n\">下一页</a>"));
}

TEST_F(EnumerationTest, NetEaseReadsListPagesUntilTheMarker) {
    serveNetEaseStart(server, L"42");
    server.handle(
        "blog.163.com/user/list.jsp", [](const httplib::Request& request, httplib::Response& response) {
            // Page 1 mixes the user's articles with one belonging to user 7; page 3 holds the end
            // marker, and the anchor after it must not be taken.
            const std::string pageId = queryValue(request, "pageid");
            std::wstring body;
            if (pageId == "1")
                body =
                    L"<a href=\"/article/42-1.html\">第一篇</a><a href=\"/article/7-9.html\">other user</a>"
                    L"<a href=\"http://blog.163.com/bob/article/42-2.html\" title=\"t\">Two</a>";
            else if (pageId == "2")
                body = L"<A HREF=\"/article/42-3.html\"><b>Three</b></A>";
            else
                body = L"<ul><li>这个专辑没有文章！</li></ul><a href=\"/article/42-4.html\">never</a>";
            response.set_content(page(body), "text/html; charset=utf-8");
        });
    // The typed address has no scheme; the returned base is the article folder on the list host.
    const std::wstring base = NetEaseProvider().enumerate(L"bob.blog.163.com/", L"bob", articles, options);
    EXPECT_EQ(base, L"http://blog.163.com/article/");
    // Only links whose path holds user id 42 are kept, and relative ones are resolved against the
    // list host. The anchor text is kept raw, with its tags, and a plain "HREF" in upper case is
    // found as well.
    EXPECT_EQ(articles,
              (std::vector<ArticleLink>{{L"http://earlier/", L"kept"},
                                        {L"http://blog.163.com/article/42-1.html", L"第一篇"},
                                        {L"http://blog.163.com/bob/article/42-2.html", L"Two"},
                                        {L"http://blog.163.com/article/42-3.html", L"<b>Three</b>"}}));
    // Pages 1 to 3 are asked for in order, each with dirid=-1, and reading stops after the page
    // that shows the marker.
    EXPECT_EQ(queriesOf("blog.163.com", "/user/list.jsp"),
              (std::vector<std::string>{"pageid=1&userid=42&dirid=-1", "pageid=2&userid=42&dirid=-1",
                                        "pageid=3&userid=42&dirid=-1"}));
}

TEST_F(EnumerationTest, NetEaseMarkerOnTheFirstPageGivesNothing) {
    serveNetEaseStart(server, L"42");
    server.serve("blog.163.com/user/list.jsp",
                 page(L"<li>这个专辑没有文章！</li><a href=\"/article/42-1.html\">x</a>"));
    NetEaseProvider().enumerate(L"http://bob.blog.163.com/", L"bob", articles, options);
    // The marker on page 1 ends the list before any anchor on it is taken, so only the pre-filled
    // entry remains and one list page is read.
    EXPECT_EQ(articles.size(), 1u);
    EXPECT_EQ(queriesOf("blog.163.com", "/user/list.jsp").size(), 1u);
}

TEST_F(EnumerationTest, NetEaseUserIdFromThePageIsMatchedLiterally) {
    // Spliced in as it stands, "x.*(" would break the expression, and "x.*"
    // would match every article link.
    serveNetEaseStart(server, L"x.*(");
    server.handle(
        "blog.163.com/user/list.jsp", [](const httplib::Request& request, httplib::Response& response) {
            const std::wstring body =
                queryValue(request, "pageid") == "1"
                    ? L"<a href=\"/article/xyz-1.html\">no</a><a href=\"/article/x.*(-2.html\">yes</a>"
                    : L"<li>这个专辑没有文章！</li>";
            response.set_content(page(body), "text/html; charset=utf-8");
        });
    NetEaseProvider().enumerate(L"http://bob.blog.163.com/", L"bob", articles, options);
    // Only the anchor holding the id as literal text is kept; "xyz-1" would also match if the id
    // were used as a pattern.
    EXPECT_EQ(articles, (std::vector<ArticleLink>{{L"http://earlier/", L"kept"},
                                                  {L"http://blog.163.com/article/x.*(-2.html", L"yes"}}));
}

TEST_F(EnumerationTest, NetEaseWithoutTheMarkerStopsAtTheListPageBound) {
    serveNetEaseStart(server, L"42");
    // Every list page serves the same anchor and never the marker, so only maxListPages ends the
    // loop.
    server.serve("blog.163.com/user/list.jsp", page(L"<a href=\"/article/42-1.html\">again</a>"));
    options.maxListPages = 5;
    NetEaseProvider().enumerate(L"http://bob.blog.163.com/", L"bob", articles, options);
    EXPECT_EQ(queriesOf("blog.163.com", "/user/list.jsp").size(), 5u);
    EXPECT_EQ(articles.size(), 1u + 5u);  // the same anchor, once per page
}

// Sina: the start page's counter link names the uid; the feed pages list the articles.
void serveSinaStart(TestServer& server) {
    // The uid sits in the query of a counter script address, written with "&amp;".
    server.serve("blog.sina.com.cn/m/carol",
                 page(L"<script src=\"http://counter.blog.sina.com.cn/x.cc?uid=777&amp;cid=1\"></script>"));
}

// Builds feed page `page`. A non-empty pageCount adds the "(page/count)" text from which the
// provider takes how many pages to fetch.
std::string sinaFeed(int page, const std::wstring& pageCount) {
    const std::wstring n = std::to_wstring(page);
    std::wstring feed =
        L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss><channel>\n"
        L"<title>carol 的博客</title>\n<link>http://blog.sina.com.cn/m/carol</link>\n";
    if (!pageCount.empty()) feed += L"<sns:text> 第 (" + n + L"/" + pageCount + L") 页 </sns:text>\n";
    feed += L"<item><title>文章 " + n + L"</title>\n  <link>/s/blog_" + n + L".html</link></item>\n";
    feed += L"</channel></rss>\n";
    return toUtf8(feed);
}

TEST_F(EnumerationTest, SinaWithoutPageCountReadsOneFeedPage) {
    serveSinaStart(server);
    server.serve("blog.sina.com.cn/sns/service.php", sinaFeed(1, L""), "text/xml; charset=utf-8");
    const std::wstring base =
        SinaProvider().enumerate(L"http://blog.sina.com.cn/m/carol", L"carol", articles, options);
    EXPECT_EQ(base, L"http://blog.sina.com.cn/m/carol");
    // With no count, only page 1 is read. The channel's title and link become an entry before the
    // items, and the item link is resolved against the blog host.
    EXPECT_EQ(articles, (std::vector<ArticleLink>{{L"http://earlier/", L"kept"},
                                                  {L"http://blog.sina.com.cn/m/carol", L"carol 的博客"},
                                                  {L"http://blog.sina.com.cn/s/blog_1.html", L"文章 1"}}));
    // The uid taken from the start page is sent with m=feeds and page=1.
    EXPECT_EQ(queriesOf("blog.sina.com.cn", "/sns/service.php"),
              (std::vector<std::string>{"m=feeds&uid=777&page=1"}));
}

TEST_F(EnumerationTest, SinaReadsEveryFeedPageOfTheCount) {
    serveSinaStart(server);
    // Serves whichever page is asked for, each one claiming 4 pages in all.
    server.handle("blog.sina.com.cn/sns/service.php",
                  [](const httplib::Request& request, httplib::Response& response) {
                      response.set_content(sinaFeed(std::stoi(queryValue(request, "page")), L"4"),
                                           "text/xml; charset=utf-8");
                  });
    // Typed without the scheme, as the user may.
    const std::wstring base =
        SinaProvider().enumerate(L"blog.sina.com.cn/m/carol", L"carol", articles, options);
    EXPECT_EQ(base, L"http://blog.sina.com.cn/m/carol");
    EXPECT_EQ(queriesOf("blog.sina.com.cn", "/sns/service.php"),
              (std::vector<std::string>{"m=feeds&uid=777&page=1", "m=feeds&uid=777&page=2",
                                        "m=feeds&uid=777&page=3", "m=feeds&uid=777&page=4"}));
    // Each of the 4 pages adds its channel entry and one item, giving 1 + 4 * 2 entries.
    ASSERT_EQ(articles.size(), 1u + 4u * 2u);
    EXPECT_EQ(articles.back(), (ArticleLink{L"http://blog.sina.com.cn/s/blog_4.html", L"文章 4"}));
}

TEST_F(EnumerationTest, SinaPageCountIsBounded) {
    serveSinaStart(server);
    // A count far larger than any int still ends at maxListPages, here 3 requests.
    server.serve("blog.sina.com.cn/sns/service.php", sinaFeed(1, L"99999999999999"),
                 "text/xml; charset=utf-8");
    options.maxListPages = 3;
    SinaProvider().enumerate(L"http://blog.sina.com.cn/m/carol", L"carol", articles, options);
    EXPECT_EQ(queriesOf("blog.sina.com.cn", "/sns/service.php").size(), 3u);
}

// BlogCN: the file list of the user; the first anchor of each page is not an article.
std::string blogCnList(const std::wstring& pageLinks, int number) {
    // The first anchor links to the site index and is skipped. Two article anchors follow, one of
    // them single-quoted, and then the page links given.
    const std::wstring n = std::to_wstring(number);
    return page(L"<a href=\"/index.html\">首页</a>\n<a href='/user/frank/index.html?id=" + n + L"'>文章 " +
                n + L"-1</a>\n<a href=\"diary" + n + L".html\">文章 " + n + L"-2</a>\n" + pageLinks);
}

TEST_F(EnumerationTest, BlogCnPageCountIsTheLargestPageLink) {
    // Three page-link forms appear: one with "&amp;", one with a broken "&a|b;" separator, and one
    // with a plain "&". The largest fpage, 5, comes from the broken form and is still taken as the
    // count.
    const std::wstring pageLinks =
        L"<span>index.html?filelist=1&amp;fpage=2 index.html?filelist=1&a|b;fpage=5 "
        L"index.html?filelist=1&fpage=3</span>";
    server.handle("www.blogcn.com/blog/filelist.asp",
                  [pageLinks](const httplib::Request& request, httplib::Response& response) {
                      const int number = std::stoi(queryValue(request, "fpage"));
                      // Only page 1 carries the page links, so the count comes from the first page
                      // alone.
                      response.set_content(blogCnList(number == 1 ? pageLinks : L"", number), "text/html");
                  });
    const std::wstring directory =
        BlogCnProvider().enumerate(L"http://frank.blogcn.com/", L"frank", articles, options);
    // The returned directory is the user's folder, and the relative "diaryN.html" anchors are
    // resolved against it.
    EXPECT_EQ(directory, L"http://www.blogcn.com/user/frank/");
    EXPECT_EQ(queriesOf("www.blogcn.com", "/blog/filelist.asp"),
              (std::vector<std::string>{"blogname=frank&fpage=1", "blogname=frank&fpage=2",
                                        "blogname=frank&fpage=3", "blogname=frank&fpage=4",
                                        "blogname=frank&fpage=5"}));
    // Five pages of two articles each follow the pre-filled entry; index 10 is the second article
    // of page 5.
    ASSERT_EQ(articles.size(), 1u + 5u * 2u);
    EXPECT_EQ(articles[1], (ArticleLink{L"http://www.blogcn.com/user/frank/index.html?id=1", L"文章 1-1"}));
    EXPECT_EQ(articles[2], (ArticleLink{L"http://www.blogcn.com/user/frank/diary1.html", L"文章 1-2"}));
    EXPECT_EQ(articles[10], (ArticleLink{L"http://www.blogcn.com/user/frank/diary5.html", L"文章 5-2"}));
}

TEST_F(EnumerationTest, BlogCnWithoutPageLinksReadsOnePage) {
    // With no page links, only one page is read, giving its two articles.
    server.serve("www.blogcn.com/blog/filelist.asp", blogCnList(L"", 1));
    BlogCnProvider().enumerate(L"http://frank.blogcn.com/", L"frank", articles, options);
    EXPECT_EQ(queriesOf("www.blogcn.com", "/blog/filelist.asp").size(), 1u);
    EXPECT_EQ(articles.size(), 1u + 2u);
}

TEST_F(EnumerationTest, BlogCnWithASingleAnchorCannotFindTheUserDirectory) {
    // Only the skipped first anchor is present, so nothing yields the user folder: enumerate
    // throws an Application error with code 0 and appends nothing.
    server.serve("www.blogcn.com/blog/filelist.asp", page(L"<a href=\"/index.html\">首页</a>"));
    try {
        BlogCnProvider().enumerate(L"http://frank.blogcn.com/", L"frank", articles, options);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), L"解析用户目录错误，无法正常备份。");
        EXPECT_EQ(e.kind(), ErrorKind::Application);
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_EQ(articles.size(), 1u);
}

// Tianya: the start page names the blog id; archive pages link to the next one.
TEST_F(EnumerationTest, TianyaListsEachArchivePageThenItsAnchors) {
    // BlogID=9 is read from a link on the start page, and the first archive request carries no
    // page parameter.
    server.serve("jack.tianyablog.com/", page(L"<a href=\"/blogger/post_show.asp?BlogID=9&PostID=1\">x</a>"));
    server.handle("blog.tianya.cn/blogger/archives.asp",
                  [](const httplib::Request& request, httplib::Response& response) {
                      const std::string number = queryValue(request, "page");
                      // The article id echoes the page number, or 1 when there is none, and only
                      // the first page links to page 2.
                      std::wstring body = L"<a href=\"post_show.asp?id=" +
                                          fromUtf8(number.empty() ? "1" : number) + L"\">文章</a>";
                      if (number.empty()) body += L"<a href=\"archives.asp?BlogID=9&page=2\">下一页</a>";
                      response.set_content(page(body), "text/html; charset=utf-8");
                  });
    const std::wstring base =
        TianyaProvider().enumerate(L"http://jack.tianyablog.com/", L"jack", articles, options);
    EXPECT_EQ(base, L"http://blog.tianya.cn/blogger/");
    // The provider builds the first archive address itself; the second is taken from the next-page
    // link.
    const std::wstring first = L"http://blog.tianya.cn/blogger/archives.asp?idWriter=0&Key=0&BlogID=9";
    const std::wstring second = L"http://blog.tianya.cn/blogger/archives.asp?BlogID=9&page=2";
    // Each archive page is listed as an entry under a page-number name before its anchors, and the
    // next-page anchor is also kept as an ordinary link.
    EXPECT_EQ(articles,
              (std::vector<ArticleLink>{{L"http://earlier/", L"kept"},
                                        {first, L"第 1 页"},
                                        {L"http://blog.tianya.cn/blogger/post_show.asp?id=1", L"文章"},
                                        {second, L"下一页"},
                                        {second, L"第 2 页"},
                                        {L"http://blog.tianya.cn/blogger/post_show.asp?id=2", L"文章"}}));
}

TEST_F(EnumerationTest, TianyaStopsWhenAnArchivePageRepeats) {
    // Here the BlogID comes from an image address instead of an anchor.
    server.serve("jack.tianyablog.com/", page(L"<img src=\"x.gif?BlogID=9\">"));
    // The last page links to the first again.
    server.handle("blog.tianya.cn/blogger/archives.asp", [](const httplib::Request& request,
                                                            httplib::Response& response) {
        const std::wstring next = queryValue(request, "page") == "2"
                                      ? L"archives.asp?idWriter=0&Key=0&BlogID=9"
                                      : L"archives.asp?BlogID=9&page=2";
        response.set_content(page(L"<a href=\"" + next + L"\">下一页</a>"), "text/html; charset=utf-8");
    });
    TianyaProvider().enumerate(L"http://jack.tianyablog.com/", L"jack", articles, options);
    // Page 2 links back to the first address, which is already listed, so only two archive
    // requests are made.
    EXPECT_EQ(queriesOf("blog.tianya.cn", "/blogger/archives.asp").size(), 2u);
    EXPECT_EQ(articles[1].name, L"第 1 页");
    EXPECT_EQ(articles[3].name, L"第 2 页");
    // The two page entries and the two next-page anchors follow the pre-filled entry.
    EXPECT_EQ(articles.size(), 1u + 4u);
}

TEST_F(EnumerationTest, AFailedListPageEndsTheEnumerationAndKeepsWhatWasFound) {
    server.serve("jack.tianyablog.com/", page(L"<img src=\"x.gif?BlogID=9\">"));
    server.handle("blog.tianya.cn/blogger/archives.asp", [](const httplib::Request& request,
                                                            httplib::Response& response) {
        // Page 2 answers 404 with no body.
        if (queryValue(request, "page") == "2") {
            response.status = 404;
            return;
        }
        response.set_content(page(L"<a href=\"archives.asp?BlogID=9&page=2\">下一页</a>"), "text/html");
    });
    // The failure propagates as an Exception, but entries gathered before it stay in the caller's
    // vector.
    EXPECT_THROW(TianyaProvider().enumerate(L"http://jack.tianyablog.com/", L"jack", articles, options),
                 Exception);
    // The entries are page 1, its next-page anchor, and page 2, which was listed before the fetch
    // failed.
    ASSERT_EQ(articles.size(), 1u + 3u);
    EXPECT_EQ(articles[3].name, L"第 2 页");  // listed before it was fetched
}

// Thousands of anchors that are never closed would keep the anchor expression
// busy for minutes; the search gives up with a clear error instead.
TEST_F(EnumerationTest, AHostileListPageEndsTheEnumerationWithAClearError) {
    server.serve("jack.tianyablog.com/", page(L"<img src=\"x.gif?BlogID=9\">"));
    std::wstring hostile;
    // 5000 anchors opened and never closed.
    for (int i = 0; i < 5000; ++i) hostile += L"<a href=\"p" + std::to_wstring(i) + L".html\">x ";
    server.serve("blog.tianya.cn/blogger/archives.asp", page(hostile));
    try {
        TianyaProvider().enumerate(L"http://jack.tianyablog.com/", L"jack", articles, options);
        FAIL() << "a hostile page must end the enumeration";
    } catch (const Exception& e) {
        // The search reports PageTooComplex with the shared TooComplexMessage, not a generic
        // failure.
        EXPECT_EQ(e.kind(), ErrorKind::PageTooComplex);
        EXPECT_EQ(e.message(), TooComplexMessage);
    }
    EXPECT_EQ(articles.size(), 1u + 1u);  // the archive page listed before it was read
}

TEST_F(EnumerationTest, AStoppedRunFetchesNothingMore) {
    server.serve("jack.tianyablog.com/", page(L"<img src=\"x.gif?BlogID=9\">"));
    // A control aborted before enumerate makes it throw DownloadAborted before any request,
    // including the one for the start page.
    options.http.control = std::make_shared<http::TransferControl>();
    options.http.control->abort();
    EXPECT_THROW(TianyaProvider().enumerate(L"http://jack.tianyablog.com/", L"jack", articles, options),
                 http::DownloadAborted);
    EXPECT_TRUE(server.requests().empty());
}

// The living services are reached over https: the test authority vouches for
// the test server under the services' names, behind a tunnelling proxy.
class SecureEnumerationTest : public testing::Test {
protected:
    SecureEnumerationTest() {
        // Requests go through the tunnel proxy, and the test authority's CA file lets the https
        // connections to the secure server be verified.
        options.http.proxy = proxy.address();
        options.http.caFile = fromFsPath(authority.caFile());
        options.http.connectTimeout = 2s;
        options.http.receiveTimeout = 2s;
        options.http.retryDelay = 10ms;
        // Providers report problems they recover from through note; the fixture collects each one.
        options.note = [this](const std::wstring& note) { notes.push_back(note); };
    }

    // The paths requested from `host` over https, in order.
    std::vector<std::string> securePaths(const std::string& host) const {
        // Only requests made to the https server, kept in order.
        std::vector<std::string> paths;
        for (const test::RecordedRequest& request : secure.requests())
            if (request.host == host) paths.push_back(request.path);
        return paths;
    }

    test::TestAuthority authority;
    // The secure server's certificate is issued for both service host names.
    TestServer secure{authority.issue({"blog.csdn.net", "blog.sina.com.cn"})};
    TestServer plain;
    // The proxy leads https requests to the secure server and plain ones to the plain server.
    test::TunnelProxy proxy{secure.port(), plain.port()};
    EnumerationOptions options;
    std::vector<std::wstring> notes;
};

// A CSDN list page: the user's articles, one of another user, a link to the next page.
std::string csdnList(const std::vector<std::pair<std::string, std::string>>& articles) {
    // Each article is an anchor inside an article-item box; another user's anchor and a next-page
    // anchor follow outside the list.
    std::string body = "<div class=\"article-list\">\n";
    for (const auto& [address, title] : articles)
        body += "<div class=\"article-item-box csdn-tracking-statistics\"><h4 class=\"\"><a href=\"" + address +
                "\" data-report-click='{\"spm\":\"1001.2014.3001.5190\"}' target=\"_blank\">" + title + "</a></h4></div>\n";
    body += "</div><aside><a href=\"https://blog.csdn.net/bob/article/details/900\">别人的文章</a></aside>\n"
            "<a href=\"https://blog.csdn.net/alice/article/list/2\">下一页</a>";
    return page(fromUtf8(body));
}

TEST_F(SecureEnumerationTest, CsdnReadsTheUsersListPagesUntilOneAddsNoArticle) {
    const std::string first = "https://blog.csdn.net/alice/article/details/101";
    // This article sits on a user subdomain and carries a tracking query, which the expected link
    // drops.
    const std::string second = "https://alice.blog.csdn.net/article/details/102?spm=1001.2014.3001.5190";
    const std::string third = "https://blog.csdn.net/alice/article/details/103";
    secure.serve("blog.csdn.net/alice/article/list/1", csdnList({{first, "第一篇"}, {second, "第二篇"}}));
    secure.serve("blog.csdn.net/alice/article/list/2", csdnList({{third, "第三篇"}, {first, "第一篇"}}));
    secure.serve("blog.csdn.net/alice/article/list/3", csdnList({{first, "第一篇"}}));
    // Page 4 exists but is never read, because page 3 adds nothing new and that ends the run.
    secure.serve("blog.csdn.net/alice/article/list/4", csdnList({{"https://blog.csdn.net/alice/article/details/104", "x"}}));

    std::vector<ArticleLink> articles;
    // The run starts from an article address with a query; the returned home is the user's folder
    // on the blog host.
    const std::wstring home = CsdnProvider().enumerate(
        L"https://blog.csdn.net/alice/article/details/101?spm=1001.2014", L"alice", articles, options);
    EXPECT_EQ(home, L"https://blog.csdn.net/alice/");
    const std::wstring list1 = L"https://blog.csdn.net/alice/article/list/1";
    const std::wstring list2 = L"https://blog.csdn.net/alice/article/list/2";
    // Each entry after the home carries the list page it came from as a third field. An article
    // repeated on a later page appears once, and the other user's article is never taken.
    EXPECT_EQ(articles, (std::vector<ArticleLink>{
                            {home, L"首页"},
                            {L"https://blog.csdn.net/alice/article/details/101", L"第一篇", list1},
                            {L"https://alice.blog.csdn.net/article/details/102", L"第二篇", list1},
                            {L"https://blog.csdn.net/alice/article/details/103", L"第三篇", list2},
                        }));
    // Three list pages are fetched; page 4 is never asked for.
    EXPECT_EQ(securePaths("blog.csdn.net"),
              (std::vector<std::string>{"/alice/article/list/1", "/alice/article/list/2", "/alice/article/list/3"}));
    EXPECT_TRUE(notes.empty());
}

// Where the list pages do not exist the blog is its home page, as it always was.
TEST_F(SecureEnumerationTest, CsdnWithoutListPagesIsItsHomePage) {
    const struct {
        int status;
        bool noted;
    } cases[] = {{404, false}, {500, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The plain server answers, because an address typed without a scheme is fetched over
        // http, as the expected http home shows.
        plain.status("blog.csdn.net/dave/article/list/1", c.status);
        notes.clear();
        std::vector<ArticleLink> articles;
        EXPECT_EQ(CsdnProvider().enumerate(L"blog.csdn.net/dave", L"dave", articles, options),
                  L"http://blog.csdn.net/dave/");
        EXPECT_EQ(articles, (std::vector<ArticleLink>{{L"http://blog.csdn.net/dave/", L"首页"}}));
        EXPECT_EQ(notes.size(), c.noted ? 1u : 0u);
    }
}

// A Sina article list page: "atc_title" anchors to the articles.
std::string sinaList(const std::vector<std::string>& ids, int next) {
    // Each id gives an atc_title anchor to blog_<id>.html, and a positive next adds a link to that
    // list page.
    std::string body = "<div class=\"articleList\">\n";
    for (const std::string& id : ids)
        body += "<div class=\"articleCell SG_j_linedot1\"><p class=\"atc_main SG_dot\"><span class=\"atc_title\">"
                "<a title=\"\" target=\"_blank\" href=\"http://blog.sina.com.cn/s/blog_" + id + ".html\">文章" + id +
                "</a></span></p></div>\n";
    if (next > 0)
        body += "<a href=\"http://blog.sina.com.cn/s/articlelist_1234567_0_" + std::to_string(next) + ".html\">下一页&gt;</a>";
    return page(fromUtf8(body + "</div>"));
}

TEST_F(SecureEnumerationTest, SinaReadsTheArticleListPagesOfEveryAddressForm) {
    secure.serve("blog.sina.com.cn/s/articlelist_1234567_0_1.html", sinaList({"12d6870010aaa", "12d6870010bbb"}, 2));
    // Page 2 repeats the first id, which must not be listed twice, and has no next-page link.
    secure.serve("blog.sina.com.cn/s/articlelist_1234567_0_2.html", sinaList({"12d6870010ccc", "12d6870010aaa"}, 0));
    // Three address forms: a uid address whose page says nothing of the uid, a named blog whose
    // script gives $uid, and an article page that links to the list. All three must reach the same
    // list pages.
    const struct {
        std::wstring address;
        std::wstring userName;
        std::string route;
        std::wstring page;  // what the start page says of the uid
    } cases[] = {
        {L"https://blog.sina.com.cn/u/1234567", L"1234567", "blog.sina.com.cn/u/1234567", L"<p>没有 uid</p>"},
        {L"https://blog.sina.com.cn/twocold", L"twocold", "blog.sina.com.cn/twocold",
         L"<script>var scope = {$uid : \"1234567\", $PRODUCT_NAME : \"blog7\"};</script>"},
        {L"https://blog.sina.com.cn/s/blog_12d6870010aaa.html", L"12d6870010aaa",
         "blog.sina.com.cn/s/blog_12d6870010aaa.html",
         L"<a href=\"http://blog.sina.com.cn/s/articlelist_1234567_0_1.html\">博文目录</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.address));
        secure.serve(c.route, page(c.page));
        std::vector<ArticleLink> articles;
        // The returned base is the typed address in every case.
        EXPECT_EQ(SinaProvider().enumerate(c.address, c.userName, articles, options), c.address);
        const std::wstring list1 = L"https://blog.sina.com.cn/s/articlelist_1234567_0_1.html";
        const std::wstring list2 = L"https://blog.sina.com.cn/s/articlelist_1234567_0_2.html";
        // Article links keep http as written, while the list page recorded with each entry is
        // https.
        EXPECT_EQ(articles, (std::vector<ArticleLink>{
                                {c.address, L"首页"},
                                {L"http://blog.sina.com.cn/s/blog_12d6870010aaa.html", L"文章12d6870010aaa", list1},
                                {L"http://blog.sina.com.cn/s/blog_12d6870010bbb.html", L"文章12d6870010bbb", list1},
                                {L"http://blog.sina.com.cn/s/blog_12d6870010ccc.html", L"文章12d6870010ccc", list2},
                            }));
    }
    // Page 3 is missing: the list ends there, quietly, and the feed is never read.
    EXPECT_EQ(secure.hits("blog.sina.com.cn/s/articlelist_1234567_0_3.html"), 3);
    // Page 3 is asked for once in each of the three cases and answers nothing. The feed service is
    // not asked on either server.
    EXPECT_EQ(secure.hits("blog.sina.com.cn/sns/service.php") + plain.hits("blog.sina.com.cn/sns/service.php"), 0);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace qk::providers
