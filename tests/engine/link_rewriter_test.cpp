#include "engine/link_rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/task_table.h"
#include "platform/text.h"

namespace qk::engine {
namespace {

// One page of a run, rewritten as a worker would: the table decides every link.
class LinkRewriterTest : public ::testing::Test {
protected:
    void begin(EngineSettings settings = {}, bool followPageLinks = true) {
        table.begin(L"http://example.com/blog/", followPageLinks, settings);
        // The run's first article names "index".
        (void)table.localPathFor(TaskKind::Html, L"http://example.com/blog/post.html");
    }

    std::wstring rewrite(std::wstring text, const std::wstring& pageUrl = L"http://example.com/blog/post.html",
                         TaskKind pageKind = TaskKind::Html, const std::wstring& pagePath = L"index.html") {
        rewriteLinks(text, pageUrl, pageKind,
                     [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                         return table.mapLink(base, pageKind, pageUrl, pagePath, kind, link, name);
                     });
        return text;
    }

    [[nodiscard]] std::vector<std::wstring> taskUrls() const {
        std::vector<std::wstring> urls;
        for (const auto& task : table.knownTasks()) urls.push_back(task.url);
        return urls;
    }

    TaskTable table;
};

TEST_F(LinkRewriterTest, wholePage) {
    begin();
    const std::wstring page =
        L"<link rel='stylesheet' type='text/css' href='/css/s.css'>\n"
        L"<img src='pic/a.gif'>\n"
        L"<a href='p2.html'>Next</a>\n"
        L"<a href='http://other.example.org/'>x</a>\n";
    EXPECT_EQ(L"<link rel='stylesheet' type='text/css' href='other/22281.css'>\n"
              L"<img src='other/22294.gif'>\n"
              L"<a href='22300.html'>Next</a>\n"
              L"<a href='http://other.example.org/'>x</a>\n",
              rewrite(page));
    const std::vector<std::wstring> expected = {L"http://example.com/css/s.css", L"http://example.com/blog/pic/a.gif",
                                                L"http://example.com/blog/p2.html"};
    EXPECT_EQ(expected, taskUrls());
    const auto& tasks = table.knownTasks();
    EXPECT_EQ(TaskKind::Css, tasks[0].kind);
    EXPECT_EQ(L"other/22281.css", tasks[0].localPath);
    EXPECT_EQ(L"http://example.com/blog/post.html", tasks[0].referrer);
    EXPECT_EQ(TaskKind::Html, tasks[0].parentKind);
}

TEST_F(LinkRewriterTest, linksLeftAsTheyAre) {
    begin();
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"<a href='http://other.example.org/x.html'>x</a>", L"<a href='http://other.example.org/x.html'>x</a>"},
        {L"<a href='list.asp?page='>1</a>", L"<a href='http://example.com/blog/list.asp?page='>1</a>"},
        {L"<a href='#top'>t</a>", L"<a href='#top'>t</a>"},
        {L"<a href=''>e</a>", L"<a href=''>e</a>"},
        {L"<a href='javascript:go()'>j</a>", L"<a href='javascript:go()'>j</a>"},
        {L"<a href='mailto:someone'>m</a>", L"<a href='mailto:someone'>m</a>"},
        {L"<a href='https://example.com/blog/s.html'>s</a>", L"<a href='https://example.com/blog/s.html'>s</a>"},
        // Outside the blog's directory: the absolute address.
        {L"<a href='../other/x.html'>o</a>", L"<a href='http://example.com/other/x.html'>o</a>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, rewrite(in));
    EXPECT_TRUE(table.knownTasks().empty());
}

TEST_F(LinkRewriterTest, pageLinkNamesAreCleanedWhenSaved) {
    begin();
    EXPECT_EQ(L"<a href='22280.html'>Next <b>page</b></a>", rewrite(L"<a href='p2.html'>Next <b>page</b></a>"));
    ASSERT_EQ(1u, table.knownTasks().size());
    EXPECT_EQ(L"Next <b>page</b>", table.knownTasks()[0].name);
    table.recordSavedPage(table.knownTasks()[0]);
    EXPECT_EQ(L"Next page", table.savedPages()[0].name);

    DownloadTask quoted;
    quoted.name = L"<i>\"A&nbsp;B\"</i>";
    table.recordSavedPage(quoted);
    quoted.name = L"<br>&NBSP;";
    table.recordSavedPage(quoted);
    EXPECT_EQ(L"'AB'", table.savedPages()[1].name);
    EXPECT_EQ(L"空", table.savedPages()[2].name);
}

TEST_F(LinkRewriterTest, imagesFollowTheirSettingAndAreFetchedOnce) {
    begin();
    EXPECT_EQ(L"<img src='other/22284.gif'><img src=\"other/22284.gif\">",
              rewrite(L"<img src='../img/a.gif'><img src=\"../img/a.gif\">"));
    EXPECT_EQ(L"<img src='other/22284.gif'>", rewrite(L"<img src='http://EXAMPLE.com/img/A.GIF'>"));
    EXPECT_EQ(std::vector<std::wstring>{L"http://example.com/img/a.gif"}, taskUrls());

    EngineSettings noImages;
    noImages.downloadImages = false;
    noImages.downloadMultimedia = false;
    begin(noImages);
    EXPECT_EQ(L"<img src='http://example.com/img/a.gif'><embed src='http://example.com/blog/m.swf'>",
              rewrite(L"<img src='../img/a.gif'><embed src='m.swf'>"));
    EXPECT_TRUE(table.knownTasks().empty());
}

TEST_F(LinkRewriterTest, baseHrefResolvesAndIsBlanked) {
    struct Case {
        std::wstring base;
        std::wstring task;  // where the page's link "a.html" leads
    };
    const std::vector<Case> cases = {
        {L"http://example.com/blog/x/", L"http://example.com/blog/x/a.html"},
        // A relative or empty base is taken relative to the page, as a browser does.
        {L"x/", L"http://example.com/blog/x/a.html"},
        {L"/blog/y/", L"http://example.com/blog/y/a.html"},
        {L"", L"http://example.com/blog/a.html"},
        {L"#top", L"http://example.com/blog/a.html"},
    };
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(L"<base href=''><a href='22280.html'>a</a>",
                  rewrite(L"<base href='" + c.base + L"'><a href='a.html'>a</a>"));
        EXPECT_EQ(std::vector<std::wstring>{c.task}, taskUrls()) << toUtf8(c.base);
    }
}

TEST_F(LinkRewriterTest, linkTagKindComesFromItsType) {
    begin();
    EXPECT_EQ(L"<link rel='stylesheet' type='text/css' href='other/22281.css'>"
              L"<link type='application/rss+xml' href='other/22293.xml'>"
              L"<link rel='icon' href='22300.html'>",
              rewrite(L"<link rel='stylesheet' type='text/css' href='s.css'>"
                      L"<link type='application/rss+xml' href='rss.xml'>"
                      L"<link rel='icon' href='favicon.ico'>"));
    // Neither type: a page link, named as a page.
    const auto& tasks = table.knownTasks();
    ASSERT_EQ(3u, tasks.size());
    EXPECT_EQ(TaskKind::Css, tasks[0].kind);
    EXPECT_EQ(TaskKind::Rss, tasks[1].kind);
    EXPECT_EQ(TaskKind::Html, tasks[2].kind);
}

TEST_F(LinkRewriterTest, escapedQuotesInScriptsKeepTheirEscape) {
    begin();
    EXPECT_EQ(L"document.write(\"<a href=\\\"22280.html\\\">x</a>\");",
              rewrite(L"document.write(\"<a href=\\\"p3.html\\\">x</a>\");"));
    EXPECT_EQ(std::vector<std::wstring>{L"http://example.com/blog/p3.html"}, taskUrls());
}

TEST_F(LinkRewriterTest, styleSheetLinksAreRelativeToTheSheet) {
    begin();
    const std::wstring sheetUrl = L"http://example.com/blog/s.css";
    const std::wstring sheetPath = table.localPathFor(TaskKind::Css, sheetUrl);
    ASSERT_EQ(L"other/22281.css", sheetPath);
    EXPECT_EQ(L"body { background: url(22294.gif) }",
              rewrite(L"body { background: url(bg.gif) }", sheetUrl, TaskKind::Css, sheetPath));
    // A page under layout 0 names it from the output folder.
    EXPECT_EQ(L"<img src='other/22294.gif'>", rewrite(L"<img src='bg.gif'>"));
}

TEST_F(LinkRewriterTest, pageLinksNotFollowed) {
    begin({}, false);
    table.addTask(TaskKind::Html, L"http://example.com/blog/post.html", TaskKind::Html,
                  L"http://example.com/blog/post.html", L"index.html", L"post");
    EXPECT_EQ(L"<a href='http://example.com/blog/p2.html'>n</a><a href='index.html'>p</a>",
              rewrite(L"<a href='p2.html'>n</a><a href='post.html'>p</a>"));
    EXPECT_EQ(1u, table.knownTasks().size());
}

TEST_F(LinkRewriterTest, laterEntriesSeeEarlierRewrites) {
    begin();
    // The image is rewritten first; the page link then takes the rewritten tag as its text.
    EXPECT_EQ(L"<a href='22290.jpg'><img src='other/22284.jpg'></a>",
              rewrite(L"<a href='big.jpg'><img src='small.jpg'></a>"));
    EXPECT_EQ(L"<img src='other/22284.jpg'>", table.knownTasks()[1].name);
}

TEST_F(LinkRewriterTest, styleSheetImportsInEveryQuoting) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const std::vector<Case> sheet = {
        {L"@import url(x.css);", L"@import url(22281.css);"},
        {L"@import \"x.css\";", L"@import \"22281.css\";"},
        {L"@import 'x.css';", L"@import '22281.css';"},
    };
    const std::vector<Case> styleBlock = {
        {L"<style>@import url(x.css);</style>", L"<style>@import url(other/22281.css);</style>"},
        {L"<style>@import \"x.css\";</style>", L"<style>@import \"other/22281.css\";</style>"},
        {L"<style>\n@import 'x.css';\n</style>", L"<style>\n@import 'other/22281.css';\n</style>"},
    };
    for (const auto& c : sheet) {
        begin();
        const std::wstring sheetUrl = L"http://example.com/blog/main.css";
        const std::wstring sheetPath = table.localPathFor(TaskKind::Css, sheetUrl);  // other/22281.css
        // The imported sheet is named next: 22291 under "other/", beside the importing sheet.
        std::wstring expected = c.out;
        expected.replace(expected.find(L"22281"), 5, L"22291");
        EXPECT_EQ(expected, rewrite(c.in, sheetUrl, TaskKind::Css, sheetPath));
        ASSERT_EQ(1u, table.knownTasks().size());
        EXPECT_EQ(L"http://example.com/blog/x.css", table.knownTasks()[0].url);
        EXPECT_EQ(TaskKind::Css, table.knownTasks()[0].kind);
    }
    for (const auto& c : styleBlock) {
        begin();
        EXPECT_EQ(c.out, rewrite(c.in));
        ASSERT_EQ(1u, table.knownTasks().size());
        EXPECT_EQ(TaskKind::Css, table.knownTasks()[0].kind);
    }
}

TEST_F(LinkRewriterTest, layoutTwoLinksAreRelativeToThePage) {
    EngineSettings settings;
    settings.layout = 2;
    begin(settings);
    EXPECT_EQ(L"<img src='../img/22284.gif'><a href='2006/22290.html'>a</a><a href='22300.html'>b</a>",
              rewrite(L"<img src='/img/a.gif'><a href='2006/a.html'>a</a><a href='b.html'>b</a>",
                      L"http://example.com/blog/post.html", TaskKind::Html, L"example.com/blog/index.html"));
}

TEST_F(LinkRewriterTest, layoutTwoLinksAreEncodedSoThatTheyOpen) {
    struct Case {
        std::wstring pageUrl;
        std::wstring pagePath;
        std::wstring in;
        std::wstring out;  // each case is the first link of a fresh run
    };
    const std::wstring post = L"http://example.com/blog/post.html";
    const std::wstring index = L"example.com/blog/index.html";
    const std::wstring zhPost = L"http://example.com/blog/%E4%B8%AD/post.html";
    const std::wstring zhIndex = L"example.com/blog/中/index.html";
    const std::vector<Case> cases = {
        {post, index, L"<a href='%E4%B8%AD/a.html'>a</a>", L"<a href='%E4%B8%AD/22280.html'>a</a>"},
        {post, index, L"<a href='中/a.html'>a</a>", L"<a href='%E4%B8%AD/22280.html'>a</a>"},
        {post, index, L"<img src='a%20b/p.gif'>", L"<img src='a%20b/22284.gif'>"},
        {post, index, L"<a href='%D6%D0/a.html'>a</a>", L"<a href='%25D6%25D0/22280.html'>a</a>"},
        {post, index, L"<a href='a%2Fb/%2E%2E/a.html'>a</a>", L"<a href='a_b/__/22280.html'>a</a>"},
        {post, index, L"<a href='a%27b/a.html'>a</a>", L"<a href='a%27b/22280.html'>a</a>"},
        // From a page inside such a folder.
        {zhPost, zhIndex, L"<a href='../x/a.html'>a</a>", L"<a href='../x/22280.html'>a</a>"},
        {zhPost, zhIndex, L"<a href='文/a.html'>a</a>", L"<a href='%E6%96%87/22280.html'>a</a>"},
        {zhPost, zhIndex, L"<img src='/img/a.gif'>", L"<img src='../../img/22284.gif'>"},
        // Another host with a port: the path climbs to it, no scheme can be read.
        {post, index, L"<img src='http://img.example.com:81/p.gif'>",
         L"<img src='../../img.example.com:81/22284.gif'>"},
    };
    EngineSettings settings;
    settings.layout = 2;
    for (const auto& c : cases) {
        begin(settings);
        EXPECT_EQ(c.out, rewrite(c.in, c.pageUrl, TaskKind::Html, c.pagePath)) << toUtf8(c.in);
    }
}

TEST_F(LinkRewriterTest, styleAndScriptLinksStartAtAWord) {
    struct Case {
        std::wstring in;
        std::wstring out;  // each case is the first link of a fresh run
    };
    const std::vector<Case> cases = {
        {L"<td background=\"bg.gif\">", L"<td background=\"other/22284.gif\">"},
        {L"li { list-style-image: url(dot.gif) }", L"li { list-style-image: url(other/22284.gif) }"},
        {L"div{BACKGROUND-IMAGE:URL('a.png')}", L"div{BACKGROUND-IMAGE:URL('other/22284.png')}"},
        {L"p:after { content: url(x.gif) }", L"p:after { content: url(other/22284.gif) }"},
        {L"x{background: #fff url(\"b.gif\")}", L"x{background: #fff url(\"other/22284.gif\")}"},
        {L"location.href = 'p.html';", L"location.href = '22280.html';"},
        {L"window.open(\"p.html\", \"w\");", L"window.open(\"22280.html\", \"w\");"},
        {L"top.location.replace('p.html');", L"top.location.replace('22280.html');"},
        // Not at the start of a word: no link.
        {L"mybackground=\"bg.gif\" reopen('p.html') x_content:url(c.gif)",
         L"mybackground=\"bg.gif\" reopen('p.html') x_content:url(c.gif)"},
    };
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(c.out, rewrite(c.in));
    }
}

TEST_F(LinkRewriterTest, hostilePageThrowsInsteadOfHanging) {
    begin();
    std::wstring page = L"<html><body>\n";
    for (int i = 0; i < 30000; ++i) page += L"<a ";
    page += L"</a>\n";
    EXPECT_THROW(rewrite(page), std::runtime_error);
}

TEST_F(LinkRewriterTest, rssAndBinaryKindsAreNotScanned) {
    begin();
    const std::wstring feed = L"<a href='p2.html'>x</a>";
    EXPECT_EQ(feed, rewrite(feed, L"http://example.com/blog/rss.xml", TaskKind::Rss, L"other/22283.xml"));
    EXPECT_TRUE(table.knownTasks().empty());
}

}  // namespace
}  // namespace qk::engine
