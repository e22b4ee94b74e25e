/*
 * Checks the link rewriter against a real TaskTable. Each test starts a fresh run with begin, then
 * feeds page, style sheet or script text to rewriteLinks through rewrite, and checks both the
 * rewritten text and the tasks the table recorded. The fixture's mapper sends every found link to
 * TaskTable::mapLink along with the page's URL, kind and local path. Local names therefore depend
 * on the table's state and on the order in which links are mapped. Later tests call rewriteLinks
 * directly with their own mappers to check stop requests, batch mapping and the replaced spans
 * used to write a page back from its original bytes.
 */
#include "engine/link_rewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/task_table.h"
#include "http/page_text.h"
#include "platform/counting_iterator.h"
#include "platform/text.h"

namespace qk::engine {
namespace {

// One page of a run, rewritten as a worker would: the table decides every link.
class LinkRewriterTest : public ::testing::Test {
protected:
    // Must run before any rewrite. Calling it again starts a new run, which is why the looping
    // tests call it for every case and expect the same local names each time. With followPageLinks
    // false, page links the table does not already know are written as absolute addresses rather
    // than queued.
    void begin(EngineSettings settings = {}, bool followPageLinks = true) {
        table.begin(L"http://example.com/blog/", followPageLinks, settings);
        // The run's first article names "index".
        (void)table.localPathFor(TaskKind::Html, L"http://example.com/blog/post.html");
    }

    // Rewrites a copy of the text and returns it. The defaults describe the blog post saved as
    // index.html. The mapper adds the page's kind, URL and path to what the rewriter supplies: the
    // current base, which a base tag can change, the link's kind, the link, and its name.
    std::wstring rewrite(std::wstring text, const std::wstring& pageUrl = L"http://example.com/blog/post.html",
                         TaskKind pageKind = TaskKind::Html, const std::wstring& pagePath = L"index.html") {
        rewriteLinks(text, pageUrl, pageKind,
                     [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                         // The page's kind and URL are passed as the parent, so each task records
                         // its referrer and parent kind (checked in wholePage).
                         return table.mapLink(base, pageKind, pageUrl, pagePath, kind, link, name);
                     });
        return text;
    }

    // Lists URLs in the table's order, not the text's order. The rewriter runs one pattern at a
    // time, so images can come before page links that appear earlier in the text.
    [[nodiscard]] std::vector<std::wstring> taskUrls() const {
        std::vector<std::wstring> urls;
        for (const auto& task : table.knownTasks()) urls.push_back(task.url);
        return urls;
    }

    TaskTable table;
};

// A page with one link of each sort: a style sheet and an image, which are saved under "other/"; a
// page link, which is saved beside the page; and an off-site link, which is left exactly as
// written.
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
    // The style sheet's root-relative href resolves from the host root. The image and the page
    // link resolve from the blog's directory.
    const std::vector<std::wstring> expected = {L"http://example.com/css/s.css", L"http://example.com/blog/pic/a.gif",
                                                L"http://example.com/blog/p2.html"};
    EXPECT_EQ(expected, taskUrls());
    // The first task is the style sheet, because patterns run in their own order and link tags
    // come first here.
    const auto& tasks = table.knownTasks();
    EXPECT_EQ(TaskKind::Css, tasks[0].kind);
    EXPECT_EQ(L"other/22281.css", tasks[0].localPath);
    EXPECT_EQ(L"http://example.com/blog/post.html", tasks[0].referrer);
    EXPECT_EQ(TaskKind::Html, tasks[0].parentKind);
}

TEST_F(LinkRewriterTest, linksLeftAsTheyAre) {
    begin();
    // None of these cases may create a task. The query link sits inside the blog's directory, yet
    // it is written as an absolute address rather than fetched. Fragments, empty values, and
    // javascript, mailto and ftp links are kept byte for byte.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"<a href='http://other.example.org/x.html'>x</a>", L"<a href='http://other.example.org/x.html'>x</a>"},
        {L"<a href='list.asp?page='>1</a>", L"<a href='http://example.com/blog/list.asp?page='>1</a>"},
        {L"<a href='#top'>t</a>", L"<a href='#top'>t</a>"},
        {L"<a href=''>e</a>", L"<a href=''>e</a>"},
        {L"<a href='javascript:go()'>j</a>", L"<a href='javascript:go()'>j</a>"},
        {L"<a href='mailto:someone'>m</a>", L"<a href='mailto:someone'>m</a>"},
        {L"<a href='ftp://example.com/blog/s.html'>s</a>", L"<a href='ftp://example.com/blog/s.html'>s</a>"},
        {L"<a href='http://other.example.org/x.html#top'>x</a>", L"<a href='http://other.example.org/x.html#top'>x</a>"},
        // Outside the blog's directory: the absolute address.
        {L"<a href='../other/x.html'>o</a>", L"<a href='http://example.com/other/x.html'>o</a>"},
    };
    // All cases share one run, so the empty check below covers every case together.
    for (const auto& [in, out] : cases) EXPECT_EQ(out, rewrite(in));
    EXPECT_TRUE(table.knownTasks().empty());
}

// A task keeps its link text as raw markup. Only recordSavedPage cleans it, for the list of saved
// pages.
TEST_F(LinkRewriterTest, pageLinkNamesAreCleanedWhenSaved) {
    begin();
    EXPECT_EQ(L"<a href='22280.html'>Next <b>page</b></a>", rewrite(L"<a href='p2.html'>Next <b>page</b></a>"));
    ASSERT_EQ(1u, table.knownTasks().size());
    EXPECT_EQ(L"Next <b>page</b>", table.knownTasks()[0].name);
    table.recordSavedPage(table.knownTasks()[0]);
    EXPECT_EQ(L"Next page", table.savedPages()[0].name);

    // Names added straight through addTask. The first loses its tags, its non-breaking space
    // entity and its spaces, and its double quotes become single quotes. The second has nothing
    // left after cleaning, so a fixed placeholder is stored instead.
    for (const auto* name : {L"<i>\"A&nbsp;B\"</i>", L"<br>&NBSP;"}) {
        // The URL is built from the current task count, so each added page is distinct.
        const std::wstring url = L"http://example.com/blog/" + std::to_wstring(table.knownTasks().size()) + L".html";
        table.addTask(TaskKind::Html, url, TaskKind::Html, url, L"x.html", name);
        table.recordSavedPage(table.knownTasks().back());
    }
    EXPECT_EQ(L"'AB'", table.savedPages()[1].name);
    EXPECT_EQ(L"空", table.savedPages()[2].name);
}

// Two quoting styles, and an absolute address that differs only in host and path letter case, all
// lead to one task and one local name. The URL of the first sighting is the one stored.
TEST_F(LinkRewriterTest, imagesFollowTheirSettingAndAreFetchedOnce) {
    begin();
    EXPECT_EQ(L"<img src='other/22284.gif'><img src=\"other/22284.gif\">",
              rewrite(L"<img src='../img/a.gif'><img src=\"../img/a.gif\">"));
    EXPECT_EQ(L"<img src='other/22284.gif'>", rewrite(L"<img src='http://EXAMPLE.com/img/A.GIF'>"));
    EXPECT_EQ(std::vector<std::wstring>{L"http://example.com/img/a.gif"}, taskUrls());

    // With images and multimedia both off, such links are made absolute against the page and
    // nothing is queued.
    EngineSettings noImages;
    noImages.downloadImages = false;
    noImages.downloadMultimedia = false;
    begin(noImages);
    EXPECT_EQ(L"<img src='http://example.com/img/a.gif'><embed src='http://example.com/blog/m.swf'>",
              rewrite(L"<img src='../img/a.gif'><embed src='m.swf'>"));
    EXPECT_TRUE(table.knownTasks().empty());
}

// The base tag's value is blanked in the output, but it still decides how the later "a.html"
// resolves. An empty or fragment-only base falls back to the page's own directory.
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
        // The base value is printed in UTF-8 so a failure shows which case it was.
        EXPECT_EQ(std::vector<std::wstring>{c.task}, taskUrls()) << toUtf8(c.base);
    }
}

// Each case is a fresh run with a single link tag. A type that names no known kind, such as
// text/html, leaves rel to decide. With neither type nor rel, the link is a page. For preload, the
// "as" attribute picks the kind wherever it stands relative to href.
TEST_F(LinkRewriterTest, linkTagKindComesFromItsTypeThenItsRel) {
    const std::vector<std::pair<std::wstring, TaskKind>> cases = {
        {L"<link rel='stylesheet' type='text/css' href='s.css'>", TaskKind::Css},
        {L"<link type='application/rss+xml' href='rss.xml'>", TaskKind::Rss},
        {L"<link rel=stylesheet href='s.css'>", TaskKind::Css},
        {L"<link rel='alternate stylesheet' href='s.css'>", TaskKind::Css},
        {L"<link rel='icon' href='favicon.ico'>", TaskKind::Image},
        {L"<link rel=\"shortcut icon\" href='favicon.ico'>", TaskKind::Image},
        {L"<link rel='apple-touch-icon' href='touch.png'>", TaskKind::Image},
        {L"<link rel='preload' as='image' href='hero.jpg'>", TaskKind::Image},
        {L"<link rel='preload' href='f.woff2' as='font' crossorigin>", TaskKind::Font},
        {L"<link rel='alternate' type='application/atom+xml' href='atom.xml'>", TaskKind::Rss},
        {L"<link rel='next' href='p2.html'>", TaskKind::Html},
        {L"<link href='x.html'>", TaskKind::Html},
        // Any letter case, spaces around "=", no quotes.
        {L"<LINK TYPE = \"Text/CSS\" HREF='s.css'>", TaskKind::Css},
        {L"<link type=application/rss+xml href=rss.xml>", TaskKind::Rss},
        {L"<link REL = 'Shortcut  Icon' href=i.ico>", TaskKind::Image},
        {L"<link type='text/html' rel='stylesheet' href='s.css'>", TaskKind::Css},
    };
    for (const auto& [markup, kind] : cases) {
        begin();
        rewrite(markup);
        ASSERT_EQ(1u, table.knownTasks().size()) << toUtf8(markup);
        EXPECT_EQ(kind, table.knownTasks()[0].kind) << toUtf8(markup);
    }
}

// The data: source stays as written while data-src beside it is rewritten. Each srcset candidate
// becomes its own task and keeps its width or density descriptor. Spaces inside a quoted value
// survive. The refresh URL is rewritten. url() in visible text is not.
TEST_F(LinkRewriterTest, presentDayMarkupAndItsMedia) {
    begin();
    const std::wstring page =
        L"<picture><source srcset=\"a-480.webp 480w, /img/a-800.webp 800w\" type='image/webp'>"
        L"<img src='a.jpg' srcset='a@2x.jpg 2x,a@3x.jpg 3x' alt='A'></picture>\n"
        L"<img src='data:image/gif;base64,R0lGOD' data-src='lazy.jpg' class='lazyload'>\n"
        L"<img data-original='orig.jpg'><img data-lazy-src=\" spaced.jpg \">\n"
        L"<video src='clip.mp4' poster='poster.jpg'><source src='clip.webm'><track src='subs.vtt'></video>\n"
        L"<audio src='song.mp3'></audio><object data='anim.swf'></object><iframe src='embed.html'></iframe>\n"
        L"<meta http-equiv='refresh' content='0; url=moved.html'>\n"
        L"<style>@font-face { src: url(f/face.woff2) format('woff2'); } .a { border-image: url('b.png') }</style>\n"
        L"<div style=\"mask: url(m.svg)\">See url(not-a-link.png) in text</div>\n"
        L"<a href='post2.html#comments'>c</a><a href='#top'>t</a>\n";
    const std::wstring expected =
        L"<picture><source srcset=\"other/22324.webp 480w, other/22334.webp 800w\" type='image/webp'>"
        L"<img src='other/22284.jpg' srcset='other/22344.jpg 2x,other/22354.jpg 3x' alt='A'></picture>\n"
        L"<img src='data:image/gif;base64,R0lGOD' data-src='other/22294.jpg' class='lazyload'>\n"
        L"<img data-original='other/22364.jpg'><img data-lazy-src=\" other/22304.jpg \">\n"
        L"<video src='other/22385.mp4' poster='other/22374.jpg'><source src='other/22395.webm'>"
        L"<track src='other/22405.vtt'></video>\n"
        L"<audio src='other/22415.mp3'></audio><object data='other/22425.swf'></object>"
        L"<iframe src='22430.html'></iframe>\n"
        L"<meta http-equiv='refresh' content='0; url=22440.html'>\n"
        L"<style>@font-face { src: url(other/22456.woff2) format('woff2'); } .a { border-image: url('other/22464.png') }"
        L"</style>\n"
        L"<div style=\"mask: url(other/22474.svg)\">See url(not-a-link.png) in text</div>\n"
        L"<a href='22310.html#comments'>c</a><a href='#top'>t</a>\n";
    EXPECT_EQ(expected, rewrite(page));
    const std::vector<std::wstring> urls = taskUrls();
    // The url() in the div's text must not become a task. The font, named once in a style block
    // next to format(), must become exactly one task.
    EXPECT_EQ(std::count(urls.begin(), urls.end(), L"http://example.com/blog/not-a-link.png"), 0);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), L"http://example.com/blog/f/face.woff2"), 1);
    const std::vector<std::pair<std::wstring, TaskKind>> kinds = {
        {L".woff2", TaskKind::Font}, {L"poster.jpg", TaskKind::Image}, {L".vtt", TaskKind::Media},
        {L"embed.html", TaskKind::Html}};
    // Kinds follow the element and attribute, not the file extension: a video poster is an image,
    // a track is media, and an iframe is a page.
    for (const auto& task : table.knownTasks()) {
        for (const auto& [ending, kind] : kinds) {
            if (task.url.ends_with(ending)) {
                EXPECT_EQ(kind, task.kind) << toUtf8(task.url);
            }
        }
    }
}

// Both download options are off, yet the fonts are still fetched. The sheet's image is only made
// absolute, against the sheet's own directory. linear-gradient's parentheses do not confuse the
// url() that follows.
TEST_F(LinkRewriterTest, fontsAreFetchedWhateverTheOptionsAndStyleSheetsRewriteEveryUrl) {
    EngineSettings nothingExtra;
    nothingExtra.downloadImages = false;
    nothingExtra.downloadMultimedia = false;
    begin(nothingExtra);
    const std::wstring sheet =
        L"@font-face{font-family:F;src:url(\"../fonts/f.woff2?v=3\") format(\"woff2\"),url(../fonts/f.ttf)}\n"
        L".hero{background:linear-gradient(#000,#fff),url(hero.png)}\n";
    // The sheet sits under "other/", so fonts saved beside it are named without that folder.
    EXPECT_EQ(L"@font-face{font-family:F;src:url(\"22286.woff2\") format(\"woff2\"),url(22296.ttf)}\n"
              L".hero{background:linear-gradient(#000,#fff),url(http://example.com/blog/css/hero.png)}\n",
              rewrite(sheet, L"http://example.com/blog/css/site.css", TaskKind::Css, L"other/22281.css"));
    // The query is kept in the task URL.
    EXPECT_EQ((std::vector<std::wstring>{L"http://example.com/blog/fonts/f.woff2?v=3", L"http://example.com/blog/fonts/f.ttf"}),
              taskUrls());
}

// The quoted "<" inside alt does not end the tag early, so srcset after it is still found.
TEST_F(LinkRewriterTest, anAttributeAfterAQuotedLessThanSignIsStillFound) {
    begin();
    EXPECT_EQ(L"<img alt='1<2' srcset='other/22284.jpg 1x'>", rewrite(L"<img alt='1<2' srcset='x.jpg 1x'>"));
}

TEST_F(LinkRewriterTest, aRewrittenLinkIsNeverTakenAgain) {
    begin();
    // The image pattern takes the last "src=" of the tag (data-src); the one
    // before it is still rewritten, and neither is read a second time.
    EXPECT_EQ(L"<img src='other/22294.gif' data-src='other/22284.jpg'>",
              rewrite(L"<img src='a.gif' data-src='lazy.jpg'>"));
    // Exactly two tasks, showing that neither value was mapped twice.
    EXPECT_EQ(2u, table.knownTasks().size());
}

TEST_F(LinkRewriterTest, aQuotedLinkThatRunsPastItsTagTakesInWhatItCovers) {
    begin();
    // The blanked value takes in the start of the next tag, which is gone
    // with it, and a whole script value, which is then empty.
    EXPECT_EQ(L"<base =href=' 'xxxxxxxxx src=y.swf>\n",
              rewrite(L"<base =href='a>\u4e2d\u4e2d<embed 'xxxxxxxxx src=y.swf>\n"));
    // Here the base value is unquoted. Blanking it removes the rest of the tag's attributes up to
    // ">", including the onclick value.
    EXPECT_EQ(L"<base title=href= >xxxxxxxxxx\n", rewrite(L"<base title=href= onclick=x>xxxxxxxxxx\n"));
    // Neither input queues anything, because both links are base values.
    EXPECT_TRUE(table.knownTasks().empty());
}

TEST_F(LinkRewriterTest, patternsLookOnlyWhereTheirKindOfLinkStands) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const std::vector<Case> cases = {
        // Visible text, comments and raw text are never changed.
        {L"<pre>exec(open('.pythonrc.py').read())</pre>", L"<pre>exec(open('.pythonrc.py').read())</pre>"},
        {L"<p>background: url(x.png); location.href='y.html'; img.src='z.gif'</p>",
         L"<p>background: url(x.png); location.href='y.html'; img.src='z.gif'</p>"},
        {L"<!-- <img src=\"old.gif\"> <a href=\"old.html\">old</a> -->",
         L"<!-- <img src=\"old.gif\"> <a href=\"old.html\">old</a> -->"},
        {L"<textarea><img src=\"t.gif\"></textarea>", L"<textarea><img src=\"t.gif\"></textarea>"},
        {L"<script>document.write('<img src=\"w.gif\">')</script>",
         L"<script>document.write('<img src=\"w.gif\">')</script>"},
        // Script patterns in scripts, event handlers and javascript: links.
        {L"<script>location.href='p.html';</script>", L"<script>location.href='22280.html';</script>"},
        {L"<a href=\"#\" onclick=\"location.href='p.html'\">x</a>",
         L"<a href=\"#\" onclick=\"location.href='22280.html'\">x</a>"},
        {L"<a href=\"javascript:window.open('p.html')\">x</a>", L"<a href=\"javascript:window.open('22280.html')\">x</a>"},
        // Style patterns in style elements and style attributes.
        {L"<style>body { background: url(b.gif) }</style>", L"<style>body { background: url(other/22284.gif) }</style>"},
        {L"<div style=\"background:url(b.gif)\">", L"<div style=\"background:url(other/22284.gif)\">"},
        // A string that is only part of an address is no link.
        {L"<a href=\"#\" onclick=\"location.href='mai'+'lto:'+'x'+'@'+'example.com'\">mail</a>",
         L"<a href=\"#\" onclick=\"location.href='mai'+'lto:'+'x'+'@'+'example.com'\">mail</a>"},
    };
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(c.out, rewrite(c.in)) << toUtf8(c.in);
        // Only the unchanged cases must leave the table empty. Each rewritten case adds one task.
        if (c.in == c.out) {
            EXPECT_TRUE(table.knownTasks().empty()) << toUtf8(c.in);
        }
    }
}

// A quoted value is taken whole, spaces included, while an unquoted one ends at whitespace. A
// fragment is kept on the rewritten link but dropped from the task URL.
TEST_F(LinkRewriterTest, quotedValuesAreTakenWholeAndUnfetchedLinksLeadToTheLiveAddress) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const std::vector<Case> cases = {
        {L"<a href=\"ch09.zh-cn.html#_customizing_vim_with internal_features\">v</a>",
         L"<a href=\"22280.html#_customizing_vim_with internal_features\">v</a>"},
        {L"<a href=' my page.html '>m</a>", L"<a href=' 22280.html '>m</a>"},
        {L"<a href=a.html title=x>a</a>", L"<a href=22280.html title=x>a</a>"},
        // Leaving the blog: written absolute, kept exactly; relative, made absolute with query and fragment.
        {L"<a href=\"http://www.debian.org\">d</a>", L"<a href=\"http://www.debian.org\">d</a>"},
        {L"<a href=\"http://nfs.sourceforge.net/#section_d\">n</a>", L"<a href=\"http://nfs.sourceforge.net/#section_d\">n</a>"},
        {L"<a href=\"HTTP://Other.example.org/a?x=1&amp;y=2\">o</a>", L"<a href=\"HTTP://Other.example.org/a?x=1&amp;y=2\">o</a>"},
        {L"<a href=\"../other/x.html?a=1#s\">r</a>", L"<a href=\"http://example.com/other/x.html?a=1#s\">r</a>"},
    };
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(c.out, rewrite(c.in)) << toUtf8(c.in);
    }
    // A separate run per input, so each task list holds just that link.
    begin();
    rewrite(L"<a href=\"ch09.zh-cn.html#_customizing_vim_with internal_features\">v</a>");
    EXPECT_EQ(taskUrls(), std::vector<std::wstring>{L"http://example.com/blog/ch09.zh-cn.html"});
    begin();
    rewrite(L"<a href=' my page.html '>m</a>");
    // The spaces around the quoted value stay in the output but are trimmed from the task URL.
    EXPECT_EQ(taskUrls(), std::vector<std::wstring>{L"http://example.com/blog/my page.html"});
}

// https, http with an upper-case host, and a scheme-relative address all name one task. The task
// keeps the URL first mapped. Images are mapped before page links, so both images come first in
// the list even though the page links come first in the text.
TEST_F(LinkRewriterTest, bothSchemesOfOneAddressAreOneTask) {
    begin();
    EXPECT_EQ(L"<a href='22290.html'>a</a><a href='22290.html'>b</a><img src='other/22284.gif'><img src='other/22284.gif'>",
              rewrite(L"<a href='https://example.com/blog/s.html'>a</a><a href='http://EXAMPLE.com/blog/s.html'>b</a>"
                      L"<img src='https://example.com/p.gif'><img src='//example.com/p.gif'>"));
    EXPECT_EQ((std::vector<std::wstring>{L"https://example.com/p.gif", L"https://example.com/blog/s.html"}), taskUrls());
}

// Script text with no tags: the backslash escapes around the attribute value are left in place,
// and only the address between them changes.
TEST_F(LinkRewriterTest, escapedQuotesInScriptsKeepTheirEscape) {
    begin();
    EXPECT_EQ(L"document.write(\"<a href=\\\"22280.html\\\">x</a>\");",
              rewrite(L"document.write(\"<a href=\\\"p3.html\\\">x</a>\");"));
    EXPECT_EQ(std::vector<std::wstring>{L"http://example.com/blog/p3.html"}, taskUrls());
}

// Links in a sheet are named relative to the sheet's local path. The same image is named without
// "other/" from the sheet and with it from index.html.
TEST_F(LinkRewriterTest, styleSheetLinksAreRelativeToTheSheet) {
    begin();
    const std::wstring sheetUrl = L"http://example.com/blog/s.css";
    // localPathFor names the sheet before any rewrite, so the image it links to gets the next
    // name.
    const std::wstring sheetPath = table.localPathFor(TaskKind::Css, sheetUrl);
    ASSERT_EQ(L"other/22281.css", sheetPath);
    EXPECT_EQ(L"body { background: url(22294.gif) }",
              rewrite(L"body { background: url(bg.gif) }", sheetUrl, TaskKind::Css, sheetPath));
    // A page under layout 0 names it from the output folder.
    EXPECT_EQ(L"<img src='other/22294.gif'>", rewrite(L"<img src='bg.gif'>"));
}

// The known post is linked to its local path. The unknown p2.html is made absolute and adds no
// task, so the count stays at the one added here.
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
    // The page link is the second task, and its name holds the rewritten img tag rather than the
    // original.
    EXPECT_EQ(L"<img src='other/22284.jpg'>", table.knownTasks()[1].name);
}

// Each quoting of @import is tried both in a stand-alone sheet and in a style block. The kind is
// Css in every case.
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
        // Only the single occurrence in the expected text is replaced.
        expected.replace(expected.find(L"22281"), 5, L"22291");
        EXPECT_EQ(expected, rewrite(c.in, sheetUrl, TaskKind::Css, sheetPath));
        // Calling localPathFor alone adds no known task, so the import is the only task.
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

// Under layout 2, local paths mirror host and directories. Links are written relative to the
// page's own path, so the root-relative image climbs one level out of "blog".
TEST_F(LinkRewriterTest, layoutTwoLinksAreRelativeToThePage) {
    EngineSettings settings;
    settings.layout = 2;
    begin(settings);
    EXPECT_EQ(L"<img src='../img/22284.gif'><a href='2006/22290.html'>a</a><a href='22300.html'>b</a>",
              rewrite(L"<img src='/img/a.gif'><a href='2006/a.html'>a</a><a href='b.html'>b</a>",
                      L"http://example.com/blog/post.html", TaskKind::Html, L"example.com/blog/index.html"));
}

// Layout 2 names must open from disk. UTF-8 that is already percent-encoded stays encoded, raw
// non-ASCII text is encoded as UTF-8, and %20 and %27 stay as written. Escapes that are not valid
// UTF-8 have their "%" written as %25. An encoded slash or dot becomes "_", so it cannot act as a
// separator or a ".." step. A page inside an encoded folder climbs out of it correctly.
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

// Each case is a fresh run. Style patterns only match a property or attribute name standing at a
// word start, and script patterns only match a call name standing at a word start.
TEST_F(LinkRewriterTest, styleAndScriptLinksStartAtAWord) {
    struct Case {
        std::wstring in;
        std::wstring out;  // each case is the first link of a fresh run
        TaskKind page;     // a page, a style sheet or a script
    };
    const std::vector<Case> cases = {
        {L"<td background=\"bg.gif\">", L"<td background=\"other/22284.gif\">", TaskKind::Html},
        {L"li { list-style-image: url(dot.gif) }", L"li { list-style-image: url(22284.gif) }", TaskKind::Css},
        {L"div{BACKGROUND-IMAGE:URL('a.png')}", L"div{BACKGROUND-IMAGE:URL('22284.png')}", TaskKind::Css},
        {L"p:after { content: url(x.gif) }", L"p:after { content: url(22284.gif) }", TaskKind::Css},
        {L"x{background: #fff url(\"b.gif\")}", L"x{background: #fff url(\"22284.gif\")}", TaskKind::Css},
        {L"location.href = 'p.html';", L"location.href = '22280.html';", TaskKind::Js},
        {L"window.open(\"p.html\", \"w\");", L"window.open(\"22280.html\", \"w\");", TaskKind::Js},
        {L"top.location.replace('p.html');", L"top.location.replace('22280.html');", TaskKind::Js},
        // Not at the start of a word: no link.
        {L"<p mybackground=\"bg.gif\">", L"<p mybackground=\"bg.gif\">", TaskKind::Html},
        {L"reopen('p.html')", L"reopen('p.html')", TaskKind::Js},
    };
    for (const auto& c : cases) {
        begin();
        // Sheets and scripts get a path under "other/", so links from them are named beside it,
        // without that folder.
        EXPECT_EQ(c.out, rewrite(c.in, L"http://example.com/blog/post.html", c.page,
                                 c.page == TaskKind::Html ? L"index.html" : L"other/1.x"));
    }
}

// Each unclosed call scans to the end of the page, so work grows with the square of the number of
// calls. The rewrite must throw runtime_error rather than run that long.
TEST_F(LinkRewriterTest, hostilePageThrowsInsteadOfHanging) {
    begin();
    // No call in the script is ever closed: each try reads the rest of the
    // page for its ")", more work in all than any page is allowed.
    std::wstring page = L"<html><body><script>\n";
    for (int i = 0; i < 30000; ++i) page += L"open(\"x\" ";
    page += L"</script>\n";
    EXPECT_THROW(rewrite(page), std::runtime_error);
}

// A stopped run does not finish the page it is rewriting: the rewrite ends
// at once with SearchStopped and leaves the text as it was.
TEST_F(LinkRewriterTest, stopRequestEndsTheRewrite) {
    begin();
    // Four stop-check intervals of spaces between links make sure the stop token is checked
    // between one link and the next.
    const std::wstring filler(4 * StopCheckInterval, L' ');
    const std::wstring page = L"<img src='a.gif'>" + filler + L"<img src='b.gif'>" + filler + L"<a href='c.html'>c</a>";
    const struct {
        const char* what;
        bool stopBefore;  // otherwise while the first link is mapped
        int calls;
    } cases[] = {{"stopped before", true, 0}, {"stopped on the first link", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::stop_source stop;
        if (c.stopBefore) stop.request_stop();
        std::wstring text = page;
        int calls = 0;
        EXPECT_THROW(rewriteLinks(
                         text, L"http://example.com/blog/post.html", TaskKind::Html,
                         [&](const std::wstring&, TaskKind, const std::wstring& link, const std::wstring&) {
                             ++calls;
                             stop.request_stop();
                             return link + L"-mapped";
                         },
                         stop.get_token()),
                     SearchStopped);
        EXPECT_EQ(c.calls, calls);
        // Even the link already mapped is not written back: a stopped rewrite changes nothing.
        EXPECT_EQ(page, text);
    }
}

// Each pattern hands all its links to a batch mapper in one call, in page
// order, an image candidate list as one link for each of its addresses; the
// page comes out as when the links are mapped one by one.
TEST_F(LinkRewriterTest, aBatchMapperIsAskedOncePerPatternInPageOrder) {
    // The expected batches show three patterns in this order: src values in page order, then
    // anchors with their text as the name, then srcset candidates. The mailto link still reaches
    // the mapper. Deciding which links to leave alone is the mapper's job.
    const std::wstring page =
        L"<img src='a.gif'><img srcset='b.jpg 1x, c.jpg 2x' src='d.gif'>\n"
        L"<a href='p2.html'>Two</a><a href='mailto:x@example.com'>mail</a><img src='e.gif'>\n";
    std::vector<std::vector<std::wstring>> batches;
    std::wstring batched = page;
    rewriteLinks(batched, L"http://example.com/blog/post.html", TaskKind::Html,
                 LinkBatchMapper([&](const std::wstring&, std::span<FoundLink> links) {
                     std::vector<std::wstring>& batch = batches.emplace_back();
                     for (FoundLink& link : links) {
                         batch.push_back(link.link + L"|" + link.name);
                         link.replacement = L"<" + link.link + L">";
                     }
                 }));
    const std::vector<std::vector<std::wstring>> expected = {{L"a.gif|", L"d.gif|", L"e.gif|"},
                                                             {L"p2.html|Two", L"mailto:x@example.com|mail"},
                                                             {L"b.jpg|", L"c.jpg|"}};
    EXPECT_EQ(expected, batches);
    std::wstring oneByOne = page;
    rewriteLinks(oneByOne, L"http://example.com/blog/post.html", TaskKind::Html,
                 [](const std::wstring&, TaskKind, const std::wstring& link, const std::wstring&) {
                     return L"<" + link + L">";
                 });
    // The per-link mapper must produce the same text as the batch mapper.
    EXPECT_EQ(oneByOne, batched);
    EXPECT_EQ(
        L"<img src='<a.gif>'><img srcset='<b.jpg> 1x, <c.jpg> 2x' src='<d.gif>'>\n"
        L"<a href='<p2.html>'>Two</a><a href='<mailto:x@example.com>'>mail</a><img src='<e.gif>'>\n",
        batched);
}

// A feed is not scanned, even when it holds markup, and nothing is queued.
TEST_F(LinkRewriterTest, rssAndBinaryKindsAreNotScanned) {
    begin();
    const std::wstring feed = L"<a href='p2.html'>x</a>";
    EXPECT_EQ(feed, rewrite(feed, L"http://example.com/blog/rss.xml", TaskKind::Rss, L"other/22283.xml"));
    EXPECT_TRUE(table.knownTasks().empty());
}

// A rewritten page is written as the bytes it came as, but for its links:
// written from the parts the rewrite replaced, it is the same as written
// whole from its text, whatever the page's bytes and encoding.
TEST_F(LinkRewriterTest, rewrittenPageWrittenFromItsBytesIsThePageWrittenWhole) {
    begin();
    // Builds a byte string by repeating a piece count times. A count of zero or less gives an
    // empty string.
    const auto times = [](std::string_view piece, int count) {
        std::string repeated;
        while (count-- > 0) repeated += piece;
        return repeated;
    };
    // Runs of multi-byte characters placed so that links end partway through a run, text with no
    // final line end, several encodings, invalid bytes, and an empty page.
    const std::string pages[] = {
        // Long runs around the links, which end in the middle of a run.
        times("\xe4\xb8\xad", 21) + std::string(19, 'x') + "<a href='p2.html'>" + times("\xe6\x96\x87", 11) +
            "</a><img src='pic/a.gif'>" + times("y\xc3\xa9", 17) + "\n",
        "<p>\xe6\x98\xa5\xe5\xa4\xa9 \xf0\x9f\x98\x80 caf\xc3\xa9</p><a href='p2.html'>\xe4\xb8\x8b</a> "
        "<img src=\"pic/\xe5\x9b\xbe.gif\"><a href='http://other.example.org/'>x</a>",  // no last line end
        "<a href='p2.html'>x</a>\n<img src='pic/a.gif'>\n",
        "\xef\xbb\xbf<img src='pic/a.gif'>\xe4\xb8\xad\n",       // byte-order mark
        "<base href='/blog/x/'><a href='p3.html'>y</a>\n",       // blanked base
        "<a href='p2.html'>x</a>\r\n<img src='pic/a.gif'>\r",    // carriage returns
        "<a href='p2.html'>\xd6\xd0\xce\xc4</a>\n",              // GBK
        "<a href='p2.html'>\xff\xfe broken \xed\xa0\x80</a>\n",  // not UTF-8
        "",
    };
    // Replacements outside ASCII too.
    const LinkMapper mapLink = [&](const std::wstring& base, TaskKind kind, const std::wstring& link,
                                   const std::wstring& name) {
        // The non-ASCII prefix makes the replacements themselves need encoding, not just the text
        // around them.
        return L"\u672c/" + table.mapLink(base, TaskKind::Html, L"http://example.com/blog/post.html", L"index.html",
                                          kind, link, name);
    };
    for (const std::string& bytes : pages) {
        std::wstring text;
        // decodeText reports the encoding it found, and writing back uses that same encoding.
        const http::TextEncoding encoding = http::decodeText(bytes, text);
        std::vector<TextReplacement> replaced;
        // No stop token is given. The spans replaced in the text are collected into replaced.
        rewriteLinks(text, L"http://example.com/blog/post.html", TaskKind::Html, mapLink, {}, &replaced);
        // Writing from the original bytes plus the replaced spans must equal encoding the whole
        // rewritten text, for every page including the empty one.
        EXPECT_EQ(http::encodeText(text, encoding), http::encodeText(bytes, text, encoding, replaced)) << bytes;
        // Parts that do not add up to the text: it is written whole.
        replaced.push_back({text.size() + 1, text.size() + 2, 1});
        // With a span lying past the end of the text, the result must still match the whole-text
        // encoding.
        EXPECT_EQ(http::encodeText(text, encoding), http::encodeText(bytes, text, encoding, replaced)) << bytes;
    }
}

}  // namespace
}  // namespace qk::engine
