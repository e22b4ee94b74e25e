/*
 * Exercises the download engine end to end. A local test server answers every request through a
 * proxy, and each test starts a DownloadManager run into a temporary folder of its own. The test
 * then drains the EngineMessages the manager posts to the shared channel until RunEnded arrives,
 * and checks the saved files, rewritten links, reported events, failures and counts. Helper
 * functions describe the fixture blog and the file names expected under each layout, and scan
 * saved pages for links that lead nowhere. Later tests drive pause and stop with hanging or
 * trickled responses, then check looksBinary, folder creation, over-complex pages, escaped folder
 * names and addresses that climb above the host.
 */
#include "engine/download_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_server.h"

namespace qk::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every server route below is Host plus a path; StartUrl is the wide-string address of the
// fixture's start page on that host.
const std::string Host = "blog.example.com";
const std::wstring StartUrl = L"http://blog.example.com/blog/index.html";
// The length is passed explicitly because the literal holds NUL bytes, which would otherwise cut
// the string short; this is also the expected content of every served image.
const std::string Binary("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);

// A small blog: pages, a style sheet with url() and @import, a script, images,
// a feed, a redirect, a 404, a GBK page and a UTF-16 page.
void serveFixtureBlog(test::TestServer& server) {
    // Serves a path below the blog's folder, as HTML unless another content type is given.
    auto page = [&](const std::string& path, std::string body, std::string type = "text/html") {
        server.serve(Host + "/blog/" + path, std::move(body), std::move(type));
    };
    // The start page reaches every other fixture file, directly or through its style sheet and
    // script, and also links to an address on another host.
    page("index.html",
         "<html><head>\n"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"css/main.css\">\n"
         "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"feed.xml\">\n"
         "<script type=\"text/javascript\" src=\"js/app.js\"></script>\n"
         "</head><body>\n"
         "<img src=\"img/logo.gif\">\n"
         "<a href=\"2006/01/a.html\">Article one</a>\n"
         "<a href=\"p2.html\">Page <b>two</b></a>\n"
         "<a href=\"old.html\">Moved</a>\n"
         "<a href=\"missing.html\">Missing</a>\n"
         "<a href=\"gbk.html\">GBK</a>\n"
         "<a href=\"utf16.html\">Wide</a>\n"
         "<a href=\"http://other.example.org/\">elsewhere</a>\n"
         "</body></html>\n");
    // Relative links with ../../ and a root-based link here must resolve to the same addresses the
    // start page uses, so they add no second task for the logo.
    page("2006/01/a.html",
         "<html><body>\n"
         "<img src=\"../../img/logo.gif\">\n"
         "<img src=\"/blog/img/photo.jpg\">\n"
         "<a href=\"../../p2.html\">Page two</a>\n"
         "<a href=\"../../index.html\">Home</a>\n"
         "</body></html>\n");
    // Upper-case references to the logo and the article; the test later expects each address
    // fetched only once per run, so these must fold into the existing tasks.
    page("p2.html",
         "<html><body>\n"
         "<embed src=\"media/clip.swf\">\n"
         "<img src=\"IMG/LOGO.GIF\">\n"
         "<a href=\"index.html\">Home</a>\n"
         "<a href=\"2006/01/A.HTML\">Article one again</a>\n"
         "</body></html>\n");
    // old.html answers with a redirect; moved.html's relative pic.gif must then resolve against
    // 2006/02/, not against the redirecting address.
    server.redirect(Host + "/blog/old.html", "http://blog.example.com/blog/2006/02/moved.html");
    page("2006/02/moved.html",
         "<html><body>\n"
         "<img src=\"pic.gif\">\n"
         "<a href=\"../../p2.html\">Page two</a>\n"
         "</body></html>\n");
    // The only failing address of the fixture, giving one failure and one missing file.
    server.status(Host + "/blog/missing.html", 404, "not here");
    // The charset is declared both in the page and in the Content-Type, and the body bytes are not
    // UTF-8, so saving it back must keep them unchanged.
    page("gbk.html",
         "<html><head><meta charset=\"gbk\"></head><body>\n"
         "<p>\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd6\xd0\xce\xc4\xb5\xc4\xcd\xf8\xd2\xb3\xa1\xa3</p>\n"
         "<a href=\"gbk2.html\">\xc4\xe3\xba\xc3</a>\n"
         "</body></html>\n",
         "text/html; charset=gbk");
    page("gbk2.html", "<html><body>ok</body></html>\n");
    // A byte-order-marked wide page of 34 bytes, length given explicitly because of its NULs; its
    // n.html link is never requested.
    page("utf16.html", std::string("\xff\xfe<\0a\0 \0h\0r\0e\0f\0=\0'\0n\0.\0h\0t\0m\0l\0'\0>\0", 34));
    // Both the @import and the background link are relative to css/, so they resolve to
    // css/print.css and img/bg.gif.
    page("css/main.css",
         "@import url(print.css);\n"
         "body { background: url(../img/bg.gif) }\n",
         "text/css");
    page("css/print.css", "h1 { color: red }\n", "text/css");
    // The image address inside the script text is a task too, resolved against js/.
    page("js/app.js", "var i = new Image();\ni.src = \"../img/js.gif\";\n", "application/javascript");
    // A feed is saved but its links are not followed: never.html gets no hits.
    page("feed.xml", "<rss><a href=\"never.html\">x</a></rss>\n", "application/rss+xml");
    // All images share the Binary body so byte-for-byte checks can compare against one value.
    for (const char* image : {"img/logo.gif", "img/bg.gif", "img/js.gif", "img/photo.jpg", "2006/02/pic.gif"}) {
        page(image, Binary, "image/gif");
    }
    page("media/clip.swf", Binary, "application/x-shockwave-flash");
}

// Two start pages with display names; the second name's markup is stripped in savedPages.
std::vector<StartPage> fixtureArticles() {
    return {{StartUrl, L"首页"}, {L"http://blog.example.com/blog/2006/01/a.html", L"Article <i>one</i>"}};
}

// Reads the whole file in binary mode, so no line endings are translated before byte comparisons.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Returns paths relative to the folder with forward slashes, in sorted order, so comparisons do
// not depend on the platform's separator or directory order.
std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return files;
}

// A relative link as a browser turns it into a file path: escapes decoded as bytes.
std::string decodedLink(const std::string& link) {
    std::string bytes;
    for (std::size_t i = 0; i < link.size(); ++i) {
        // Only a '%' with two characters after it is decoded; for example "a%20b/c.html" becomes
        // "a b/c.html".
        if (link[i] == '%' && i + 2 < link.size()) {
            bytes += static_cast<char>(std::stoi(link.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            bytes += link[i];
        }
    }
    return bytes;
}

// Every relative link of the saved pages and style sheets names an existing
// file, except links to the local paths in `failed` (tasks that failed).
void expectLocalLinksResolve(const fs::path& folder, const std::set<std::string>& failed = {}) {
    // Three alternatives: group 1 is a quoted href or src value, group 2 the inside of url(...)
    // (quotes not allowed), group 3 a quoted @import; "url(print.css)" gives "print.css" in group
    // 2.
    static const std::regex linkPattern(R"re((?:href|src)\s*=\s*["']([^"']*)["']|url\(([^)]*)\)|@import\s*"([^"]*)")re");
    // Any value beginning with a scheme and a colon, such as http:, is a live address and is not
    // checked.
    static const std::regex absolute("^[A-Za-z][A-Za-z0-9+.-]*:.*");
    for (const auto& file : filesUnder(folder)) {
        // Only saved pages and style sheets are scanned; script text is not.
        if (!file.ends_with(".html") && !file.ends_with(".css")) continue;
        const std::string text = readFile(folder / file);
        for (std::sregex_iterator it(text.begin(), text.end(), linkPattern), end; it != end; ++it) {
            const auto& m = *it;
            const std::string link = m[1].matched ? m[1].str() : m[2].matched ? m[2].str() : m[3].str();
            // Empty links, live addresses and fragment-only links name no local file.
            if (link.empty() || std::regex_match(link, absolute) || link[0] == '#') continue;
            // Resolves against the folder of the file holding the link, and lexically_normal folds
            // the ../ steps so the target can be compared and looked up.
            const fs::path target = ((folder / file).parent_path() / decodedLink(link)).lexically_normal();
            // The excused set holds paths relative to the output folder, so the target is turned
            // back into that form before the lookup.
            if (failed.contains(fs::relative(target, folder).generic_string())) continue;
            EXPECT_TRUE(fs::is_regular_file(target)) << file << " links to missing " << link;
        }
    }
}

// The files of the fixture blog after a run with one worker: name, and folder
// below the blog's directory under layout 2.
struct FixtureFile {
    std::string name;
    std::string folder;
};
// One entry per file left by the single-worker run; the order here does not matter because the
// expectations are built as sets.
const std::vector<FixtureFile> FixtureFiles = {
    {"index.html", ""},  {"26940.html", "2006/01/"}, {"26951.css", "css/"},   {"26963.xml", ""},
    {"26972.js", "js/"}, {"26984.gif", "img/"},      {"26990.html", ""},      {"27000.html", ""},
    {"27020.html", ""},  {"27030.html", ""},         {"27044.jpg", "img/"},   {"27051.css", "css/"},
    {"27064.gif", "img/"}, {"27074.gif", "img/"},    {"27085.swf", "media/"}, {"27094.gif", "2006/02/"},
    {"27100.html", ""},
};

// Layout 2 mirrors the host and path, layout 0 keeps pages at the top and puts everything else in
// other/, layout 1 puts every file at the top. For {"26984.gif", "img/"} that gives
// "other/26984.gif", "26984.gif" and "blog.example.com/blog/img/26984.gif".
std::string localPath(const FixtureFile& file, int layout) {
    if (layout == 2) return "blog.example.com/blog/" + file.folder + file.name;
    if (layout == 0 && !file.name.ends_with(".html")) return "other/" + file.name;
    return file.name;
}

// The start page as saved under each layout.
std::string savedIndexPage(int layout) {
    // `at` gives the folder of a non-page file relative to the start page, and `page` that of a
    // page; under layouts 0 and 1 all pages sit beside the start page. The link to the failed page
    // is rewritten to its live address.
    const std::string other = layout == 0 ? "other/" : "";
    auto at = [&](const std::string& folder) { return layout == 2 ? folder : other; };
    auto page = [&](const std::string& folder) { return layout == 2 ? folder : std::string(); };
    return "<html><head>\n"
           "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + at("css/") + "26951.css\">\n"
           "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + at("") + "26963.xml\">\n"
           "<script type=\"text/javascript\" src=\"" + at("js/") + "26972.js\"></script>\n"
           "</head><body>\n"
           "<img src=\"" + at("img/") + "26984.gif\">\n"
           "<a href=\"" + page("2006/01/") + "26940.html\">Article one</a>\n"
           "<a href=\"26990.html\">Page <b>two</b></a>\n"
           "<a href=\"27000.html\">Moved</a>\n"
           "<a href=\"http://blog.example.com/blog/missing.html\">Missing</a>\n"
           "<a href=\"27020.html\">GBK</a>\n"
           "<a href=\"27030.html\">Wide</a>\n"
           "<a href=\"http://other.example.org/\">elsewhere</a>\n"
           "</body></html>\n";
}

// The style sheet: its links are relative to its own folder.
std::string savedStyleSheet(int layout) {
    // The imported sheet sits beside this sheet under every layout, so its link is bare; only
    // layout 2 keeps the css/ and img/ folders apart, which needs ../img/.
    return "@import url(27051.css);\n"
           "body { background: url(" + std::string(layout == 2 ? "../img/" : "") + "27064.gif) }\n";
}

class DownloadManagerTest : public ::testing::Test {
protected:
    // The folder name includes the process id and the test name so parallel processes and tests do
    // not share it; it is removed first to clear anything left behind.
    DownloadManagerTest() {
        destination = fs::temp_directory_path() /
                      ("qk-engine-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(destination);
        http::HttpOptions options;
        // All requests go through the test server's proxy, which lets it answer for
        // blog.example.com and the other hosts used here.
        options.proxy = server.proxy();
        options.connectTimeout = 2s;
        options.receiveTimeout = 5s;
        // No connection retries, so the failing and stopped cases end quickly and each request is
        // counted once in server.hits.
        options.connectRetries = 0;
        manager.setHttpOptions(options);
    }
    ~DownloadManagerTest() override { fs::remove_all(destination); }

    // followPageLinks defaults to true; every test passes StartUrl as the run's start address,
    // whatever pages are seeded.
    void start(std::vector<StartPage> articles, EngineSettings settings = {}, bool followPageLinks = true) {
        manager.start(StartUrl, articles, followPageLinks, fromFsPath(destination), settings);
    }

    // Every message up to and including RunEnded; fails after 20 s.
    std::vector<EngineMessage> waitForFinish() {
        // Drains in 100 ms slices until RunEnded; any messages after RunEnded in the same batch
        // are dropped by the early return.
        std::vector<EngineMessage> all;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& message : channel.waitAndDrain(100ms)) {
                const bool finished = std::holds_alternative<RunEnded>(message);
                all.push_back(std::move(message));
                if (finished) return all;
            }
        }
        ADD_FAILURE() << "the run did not finish";
        return all;
    }

    template <typename Event>
    static std::vector<Event> eventsOf(const std::vector<EngineMessage>& messages) {
        std::vector<Event> events;
        for (const auto& message : messages) {
            if (const auto* event = std::get_if<Event>(&message)) events.push_back(*event);
        }
        return events;
    }

    static std::vector<std::wstring> finishedUrls(const std::vector<EngineMessage>& messages) {
        std::vector<std::wstring> urls;
        for (const auto& event : eventsOf<TaskFinished>(messages)) urls.push_back(event.url);
        return urls;
    }

    // One TasksAdded event may carry several tasks, so the counts are summed rather than the
    // events counted.
    static int tasksAdded(const std::vector<EngineMessage>& messages) {
        int count = 0;
        for (const auto& event : eventsOf<TasksAdded>(messages)) count += event.count;
        return count;
    }

    // The run ended exactly once, as the last message; its `stopped` flag.
    static bool endedStopped(const std::vector<EngineMessage>& messages) {
        // Checks are recorded as expectation failures, and a value is still returned so the
        // caller's own checks run.
        const auto ended = eventsOf<RunEnded>(messages);
        EXPECT_EQ(1u, ended.size());
        EXPECT_TRUE(!messages.empty() && std::holds_alternative<RunEnded>(messages.back()));
        return !ended.empty() && ended.back().stopped;
    }

    // The run's output folder is a new folder inside destination, as the folder test further down
    // checks.
    fs::path output() const { return toFsPath(manager.getOutputFolder()); }

    test::TestServer server;
    EngineChannel channel;
    DownloadManager manager{channel};
    fs::path destination;
};

TEST_F(DownloadManagerTest, oneWorkerUnderEachLayout) {
    serveFixtureBlog(server);
    // The same manager runs three times, once per layout, with reset after each; server hit counts
    // add up across the runs.
    for (int layout = 0; layout <= 2; ++layout) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        EngineSettings settings;
        settings.threadCount = 1;
        settings.layout = layout;
        start(fixtureArticles(), settings);
        const auto messages = waitForFinish();
        EXPECT_FALSE(endedStopped(messages));
        // One worker takes the tasks in the order they were added, and posts
        // each one when it is over, with the size of the file it left.
        std::vector<std::wstring> addedUrls;
        // knownTasks is in the order tasks were added, which with one worker must equal the order
        // of TaskFinished events.
        for (const auto& task : manager.knownTasks()) addedUrls.push_back(task.url);
        EXPECT_EQ(addedUrls, finishedUrls(messages));
        EXPECT_EQ(static_cast<int>(addedUrls.size()), tasksAdded(messages));
        for (const auto& finished : eventsOf<TaskFinished>(messages)) {
            const fs::path file = output() / toFsPath(finished.localPath);
            // Only the 404 page is reported as failed.
            EXPECT_EQ(finished.failed, finished.url.ends_with(L"missing.html")) << toUtf8(finished.url);
            // The start page changes once more at the end: its link to the
            // missing page then leads to the live address.
            if (finished.url.ends_with(L"index.html")) continue;
            // A task that left no file reports 0 bytes; otherwise the reported size equals the
            // file's size on disk.
            EXPECT_EQ(fs::exists(file) ? fs::file_size(file) : 0u, finished.bytes) << toUtf8(finished.url);
        }
        // Every task but the 404 page succeeded.
        EXPECT_EQ(static_cast<int>(addedUrls.size()) - 1, manager.succeededCount());

        std::set<std::string> expected;
        for (const auto& file : FixtureFiles) expected.insert(localPath(file, layout));
        EXPECT_EQ(expected, filesUnder(output()));
        const std::string pages = layout == 2 ? "blog.example.com/blog/" : "";
        EXPECT_EQ(savedIndexPage(layout), readFile(output() / (pages + "index.html")));
        EXPECT_EQ(savedStyleSheet(layout), readFile(output() / localPath({"26951.css", "css/"}, layout)));
        // Images and the binary-looking page are kept byte for byte.
        EXPECT_EQ(Binary, readFile(output() / localPath({"26984.gif", "img/"}, layout)));
        // The wide page is left unchanged: its saved size equals the 34 bytes served.
        EXPECT_EQ(34u, readFile(output() / (pages + "27030.html")).size());
        // The GBK page is written back in GBK, only its link changed.
        EXPECT_EQ("<html><head><meta charset=\"gbk\"></head><body>\n"
                  "<p>\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd6\xd0\xce\xc4\xb5\xc4\xcd\xf8\xd2\xb3\xa1\xa3</p>\n"
                  "<a href=\"27100.html\">\xc4\xe3\xba\xc3</a>\n"
                  "</body></html>\n",
                  readFile(output() / (pages + "27020.html")));
        // The missing page's local path is excused, since its task failed and left no file.
        expectLocalLinksResolve(output(), {pages + "27010.html"});

        const auto failures = manager.failures();
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ(L"http://blog.example.com/blog/missing.html", failures[0].url);
        EXPECT_EQ(StartUrl, failures[0].referrer);
        // The failure message is the engine's own localized text with the HTTP status appended.
        EXPECT_EQ(L"访问指定 URL 出错。 (错误代码: 404)", failures[0].message);

        std::vector<std::wstring> saved;
        for (const auto& page : manager.savedPages()) saved.push_back(page.name);
        // Names have their markup stripped, the redirected page keeps its link text, the 404 page
        // has no entry, and the GBK page's link text is reported as wide text.
        const std::vector<std::wstring> expectedNames = {L"首页", L"Article one", L"Page two", L"Moved",
                                                         L"GBK", L"Wide", L"你好"};
        EXPECT_EQ(expectedNames, saved);
        EXPECT_EQ((KindCounts{8, 2, 1, 1, 5, 1}), manager.kindCounts());
        // The redirected page's links resolve against where it was fetched from,
        // which is their referrer; that address itself is neither a task nor named.
        for (const auto& task : manager.knownTasks()) {
            EXPECT_EQ(std::wstring::npos, task.url.find(L"moved.html"));
            if (task.url.ends_with(L"/2006/02/pic.gif")) {
                EXPECT_EQ(L"http://blog.example.com/blog/2006/02/moved.html", task.referrer);
            }
        }
        EXPECT_EQ(layout, manager.layout());
        // The site name joins the host and the path's folder with an underscore.
        EXPECT_EQ(L"blog.example.com_blog", manager.getSiteName());
        manager.reset();
        EXPECT_TRUE(manager.knownTasks().empty());
    }
    // Every address was fetched once per run, whatever the letter case of its references.
    EXPECT_EQ(3, server.hits(Host + "/blog/img/logo.gif"));
    EXPECT_EQ(3, server.hits(Host + "/blog/2006/01/a.html"));
    EXPECT_EQ(0, server.hits(Host + "/blog/never.html"));
    // Neither the feed's link nor the wide page's link was ever followed.
    EXPECT_EQ(0, server.hits(Host + "/blog/n.html"));
}

TEST_F(DownloadManagerTest, tenWorkersFetchEveryAddressOnce) {
    serveFixtureBlog(server);
    EngineSettings settings;
    settings.threadCount = 10;
    start(fixtureArticles(), settings);
    const auto messages = waitForFinish();
    EXPECT_FALSE(endedStopped(messages));
    // However the workers interleave, no task is reported done before it was
    // reported added.
    int added = 0;
    int finished = 0;
    // A running count: at each TaskFinished the number finished so far must not exceed the number
    // announced so far.
    for (const auto& message : messages) {
        if (const auto* event = std::get_if<TasksAdded>(&message)) added += event->count;
        if (std::holds_alternative<TaskFinished>(message)) {
            EXPECT_LE(++finished, added);
        }
    }
    // 18 tasks: the 17 saved files plus the 404 page, which leaves none.
    EXPECT_EQ(18, finished);

    std::set<std::wstring> urls;
    std::string failedPath;
    for (const auto& task : manager.knownTasks()) {
        urls.insert(task.url);
        if (task.url.ends_with(L"missing.html")) failedPath = toUtf8(task.localPath);
    }
    EXPECT_EQ(18u, urls.size());
    EXPECT_EQ(17u, filesUnder(output()).size());
    for (const auto& url : urls) {
        const std::string route = toUtf8(url.substr(7));
        // With ten workers each address is still requested exactly once, so no two workers took
        // the same task.
        EXPECT_EQ(1, server.hits(route)) << route;
    }
    expectLocalLinksResolve(output(), {failedPath});
    EXPECT_EQ(1u, manager.failures().size());
    EXPECT_EQ(7u, manager.savedPages().size());
}

TEST_F(DownloadManagerTest, pauseHoldsTransfersUntilResumed) {
    // 60 * 512 = 30720 bytes, trickled at 512 bytes every 20 ms: 60 chunks, about 1.2 s.
    const std::string body = std::string(60 * 512 - 1, 'x') + "\n";
    server.trickle(Host + "/blog/slow.html", body, 512, 20ms);  // about 1.2 s
    EngineSettings settings;
    settings.threadCount = 2;
    start({{L"http://blog.example.com/blog/slow.html", L"slow"}}, settings);
    // Pausing only after the request has reached the server makes the pause land on a transfer
    // already in progress.
    ASSERT_TRUE(server.waitForHit(Host + "/blog/slow.html"));
    manager.pause();
    // Held: the transfer cannot end while paused, however long it would take.
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& message : channel.waitAndDrain(100ms)) {
            EXPECT_FALSE(std::holds_alternative<RunEnded>(message));
        }
    }
    manager.resume();
    EXPECT_FALSE(endedStopped(waitForFinish()));
    EXPECT_TRUE(manager.failures().empty());
    // The single seeded page is saved as index.html even though its address is slow.html, and its
    // bytes arrive whole after the pause.
    EXPECT_TRUE(body == readFile(output() / "index.html"));
}

TEST_F(DownloadManagerTest, stopEndsTransfersInProgressWithoutFailures) {
    // a.html never answers and b.html takes 1000 chunks of 100 bytes at 20 ms, 20 s; with two
    // workers busy on them, c.html stays queued.
    server.hang(Host + "/blog/a.html");
    server.trickle(Host + "/blog/b.html", std::string(1000 * 100, 'x'), 100, 20ms);  // 20 s
    server.serve(Host + "/blog/c.html", "<html></html>\n");
    EngineSettings settings;
    settings.threadCount = 2;
    start({{L"http://blog.example.com/blog/a.html", L"a"},
                       {L"http://blog.example.com/blog/b.html", L"b"},
                       {L"http://blog.example.com/blog/c.html", L"c"}},
                      settings);
    ASSERT_TRUE(server.waitForHit(Host + "/blog/a.html"));
    ASSERT_TRUE(server.waitForHit(Host + "/blog/b.html"));
    manager.stop();

    // The interrupted transfers are not reported as finished; the queued
    // task is dropped. The end says the run was stopped.
    const auto messages = waitForFinish();
    EXPECT_TRUE(endedStopped(messages));
    EXPECT_TRUE(eventsOf<TaskFinished>(messages).empty());
    EXPECT_EQ(3, tasksAdded(messages));
    EXPECT_TRUE(manager.failures().empty());
    EXPECT_TRUE(manager.savedPages().empty());
    EXPECT_EQ(0, manager.succeededCount());
    EXPECT_EQ(0, server.hits(Host + "/blog/c.html"));
    EXPECT_EQ(3u, manager.knownTasks().size());

    // A second stop and a wait on a finished run post nothing more.
    manager.stop();  // nothing left to stop
    manager.wait();
    EXPECT_TRUE(channel.tryDrain().empty());
}

// After a stop, a saved page's links to what was never fetched lead to the
// live addresses; its links to saved files stay local.
TEST_F(DownloadManagerTest, stoppedRunLeavesNoLinkToAFileThatIsNotThere) {
    // With one worker the image is fetched before slow.html, so it is saved when the stop comes.
    server.serve(Host + "/blog/index.html",
                 "<html><body><img src=\"pic.gif\"> <a href=\"slow.html#top\">slow</a></body></html>\n");
    server.serve(Host + "/blog/pic.gif", "GIF89a");
    server.hang(Host + "/blog/slow.html");
    EngineSettings settings;
    settings.threadCount = 1;
    start({{StartUrl, L"index"}}, settings);
    ASSERT_TRUE(server.waitForHit(Host + "/blog/slow.html"));
    manager.stop();
    EXPECT_TRUE(endedStopped(waitForFinish()));
    // Under the default layout the image lives in other/; the link to the unfetched page becomes
    // its live address with the fragment kept.
    EXPECT_EQ(readFile(output() / "index.html"),
              "<html><body><img src=\"other/26944.gif\"> "
              "<a href=\"http://blog.example.com/blog/slow.html#top\">slow</a></body></html>\n");
}

TEST_F(DownloadManagerTest, stopWhilePaused) {
    server.trickle(Host + "/blog/slow.html", std::string(1000 * 100, 'x'), 100, 20ms);
    // Default settings here; the single seeded page is all that runs.
    start({{L"http://blog.example.com/blog/slow.html", L"slow"}});
    ASSERT_TRUE(server.waitForHit(Host + "/blog/slow.html"));
    manager.pause();
    manager.stop();
    const auto messages = waitForFinish();
    EXPECT_TRUE(endedStopped(messages));
    EXPECT_TRUE(eventsOf<TaskFinished>(messages).empty());
    EXPECT_TRUE(manager.failures().empty());
}

// Stop only asks: it returns while a worker is still busy somewhere it
// cannot be interrupted (here a credentials question nobody answers), and
// the end of the run comes as RunEnded once that worker has let go.
TEST_F(DownloadManagerTest, stopReturnsWithoutWaitingAndTheRunEndedEventFollows) {
    // The credentials callback blocks the worker until `answer` is set, and sets `asked` so the
    // test knows the worker is inside it.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answer = false;
    http::HttpOptions options;
    options.proxy = server.proxy();
    options.connectRetries = 0;
    options.credentials = [&](const std::wstring&) -> std::optional<http::Credentials> {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        return http::Credentials{L"alice", L"s3cret"};
    };
    manager.setHttpOptions(options);
    server.requireBasicAuth(Host + "/blog/a.html", "alice", "s3cret", "<html></html>\n");
    server.serve(Host + "/blog/b.html", "<html></html>\n");
    EngineSettings settings;
    settings.threadCount = 1;
    start({{L"http://blog.example.com/blog/a.html", L"a"}, {L"http://blog.example.com/blog/b.html", L"b"}}, settings);
    {
        std::unique_lock lock(mutex);
        // Waits until the worker is blocked in the callback before stopping.
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return asked; }));
    }

    // stop runs on another thread so a stop that blocked on the worker is caught by the 20 s bound
    // instead of hanging the test.
    auto stopping = std::async(std::launch::async, [&] { manager.stop(); });
    const bool returned = stopping.wait_for(20s) == std::future_status::ready;
    // The worker is still in the question: the run cannot have ended yet.
    const auto early = channel.tryDrain();
    {
        // The worker is released before the ASSERT below, so a failed assertion does not leave it
        // blocked in the callback.
        std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    ASSERT_TRUE(returned) << "stop waited for the worker";
    EXPECT_TRUE(eventsOf<RunEnded>(early).empty());

    const auto messages = waitForFinish();
    EXPECT_TRUE(endedStopped(messages));
    // The answered transfer ends as stopped, not as a failure.
    EXPECT_TRUE(eventsOf<TaskFinished>(messages).empty());
    EXPECT_TRUE(manager.failures().empty());
    // The second seeded page was never requested after the stop.
    EXPECT_EQ(0, server.hits(Host + "/blog/b.html"));
}

// A Stop that comes when the last task is ending, before the front end has
// seen the end of the run, leaves nothing unfetched: the run has completed.
TEST_F(DownloadManagerTest, stopRacingTheNaturalEndReportsACompletedRun) {
    server.serve(Host + "/blog/index.html", "<html></html>\n");
    EngineSettings settings;
    settings.threadCount = 1;
    start({{StartUrl, L"首页"}}, settings);
    std::vector<EngineMessage> messages;
    // Collects messages until the start page's TaskFinished; RunEnded may already be in the same
    // batch.
    while (eventsOf<TaskFinished>(messages).empty()) {
        for (auto& message : channel.waitAndDrain(20s)) messages.push_back(std::move(message));
    }
    manager.stop();
    // waitForFinish is needed only if the run's end was not already drained.
    if (eventsOf<RunEnded>(messages).empty()) {
        for (auto& message : waitForFinish()) messages.push_back(std::move(message));
    }
    // The stop came after the last task had ended, so the run is reported as completed, not
    // stopped.
    EXPECT_FALSE(endedStopped(messages));
    EXPECT_EQ(1, manager.succeededCount());
}

// An address linked both as a page and as an image (layouts 1 and 2), or as
// an image and as a multimedia file (every layout), gives two tasks with one
// local file. The file is fetched once; the second task takes the saved
// copy, so a second transfer that would break off cannot spoil it.
TEST_F(DownloadManagerTest, twoKindsOfOneAddressShareOneDownloadOfTheirFile) {
    // Each case links one address twice with different kinds; `served` is the route below the
    // blog's folder and `file` the shared saved file.
    const struct {
        int layout;
        std::string links;
        std::string served;  // below the blog's folder
        std::string file;    // in the output folder
    } cases[] = {
        {1, "<a href=\"x.jpg\">x</a><img src=\"x.jpg\">", "x.jpg", "26944.jpg"},
        {2, "<a href=\"x.jpg\">x</a><img src=\"x.jpg\">", "x.jpg", "blog.example.com/blog/26944.jpg"},
        {0, "<embed src=\"x.swf\"><img src=\"x.swf\">", "x.swf", "other/26944.swf"},
    };
    // The Binary header followed by 20000 filler bytes, large enough to tell a whole file from a
    // partial one.
    const std::string good = Binary + std::string(20000, 'g');
    for (const auto& c : cases) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        server.serve(Host + "/blog/index.html", "<html><body>" + c.links + "</body></html>\n");
        // The first answer is whole, after a pause that lets another worker
        // take the second task meanwhile; any later answer is an error.
        const std::string route = Host + "/blog/" + c.served;
        // Hits are counted from this value because the server keeps counts across the cases.
        const int hitsBefore = server.hits(route);
        // The counter lives in a shared_ptr made per case, so every copy of the handler shares it;
        // only the first request gets the good body after a pause, later ones get a 500.
        server.handle(route, [&, hits = std::make_shared<std::atomic<int>>(0)](const httplib::Request&, httplib::Response& response) {
            if ((*hits)++ == 0) {
                server.waitForStop(100ms);
                response.set_content(good, "image/jpeg");
            } else {
                response.status = 500;
            }
        });
        EngineSettings settings;
        // Three workers, so the second kind of the same address can be taken while the first
        // transfer is still paused.
        settings.threadCount = 3;
        settings.layout = c.layout;
        start({{StartUrl, L"首页"}}, settings);
        const auto messages = waitForFinish();

        EXPECT_FALSE(endedStopped(messages));
        // Three tasks: the start page and the two kinds of the one address.
        EXPECT_EQ(3u, eventsOf<TaskFinished>(messages).size());
        EXPECT_TRUE(manager.failures().empty());
        EXPECT_EQ(3, manager.succeededCount());
        // One more hit than before this case: the shared file was transferred once.
        EXPECT_EQ(hitsBefore + 1, server.hits(route));
        EXPECT_TRUE(good == readFile(output() / c.file));
        std::uint64_t bytes = 0;
        for (const auto& finished : eventsOf<TaskFinished>(messages)) bytes += finished.bytes;
        const fs::path index = output() / (c.layout == 2 ? "blog.example.com/blog/index.html" : "index.html");
        // The three tasks' byte counts add up to the shared file once plus the start page, so the
        // sharing task does not count a second transfer.
        EXPECT_EQ(fs::file_size(output() / c.file) + fs::file_size(index), bytes);
        manager.reset();
    }
}

TEST_F(DownloadManagerTest, seedsOneTaskPerArticleAddressIgnoringLetterCase) {
    server.serve(Host + "/blog/index.html", "<html></html>\n");
    server.serve(Host + "/blog/a.html", "<html></html>\n");
    const std::wstring a = L"http://blog.example.com/blog/a.html";
    EngineSettings settings;
    settings.threadCount = 1;
    // The upper-case address and the exact repeat of StartUrl are dropped; the first name given
    // for an address is the one kept.
    start({{StartUrl, L"首页"},
                       {a, L"<b>A</b>"},
                       {L"HTTP://BLOG.EXAMPLE.COM/BLOG/INDEX.HTML", L"again"},
                       {StartUrl, L"twice"}},
                      settings);
    const auto messages = waitForFinish();
    EXPECT_EQ((std::vector<std::wstring>{StartUrl, a}), finishedUrls(messages));
    EXPECT_EQ(2, tasksAdded(messages));
    // Local names are asked for the kept addresses only, in list order.
    TaskTable naming;
    naming.begin(L"http://blog.example.com/blog/", true, settings);
    const std::wstring startPath = naming.localPathFor(TaskKind::Html, StartUrl);
    const std::wstring aPath = naming.localPathFor(TaskKind::Html, a);
    EXPECT_EQ((std::vector<DownloadTask>{{TaskKind::Html, StartUrl, TaskKind::Html, StartUrl, startPath, L"首页"},
                                         {TaskKind::Html, a, TaskKind::Html, a, aPath, L"<b>A</b>"}}),
              manager.knownTasks());
    const auto saved = manager.savedPages();
    ASSERT_EQ(2u, saved.size());
    // The task keeps the name with markup, but savedPages reports it stripped.
    EXPECT_EQ(L"A", saved[1].name);
    EXPECT_EQ((KindCounts{2, 0, 0, 0, 0, 0}), manager.kindCounts());
    EXPECT_EQ(1, server.hits(Host + "/blog/index.html"));
}

TEST(LooksBinaryTest, controlBytesInTheFirst512Bytes) {
    // One temporary file is rewritten for each case.
    const fs::path file = fs::temp_directory_path() / ("qk-looks-binary-" + std::to_string(::getpid()));
    const struct {
        std::string bytes;
        bool binary;
    } cases[] = {
        {"", false},
        {"<html>\t\r\n\b\v\f</html>", false},  // 8 to 13 are text
        {std::string("a\0b", 3), true},
        {"a\x07", true},
        {"a\x0e", true},
        {"a\x10", true},
        {"a\x11\x1b\x7f\xff\xfe", false},           // 17 and up are text
        {std::string(511, 'x') + '\x01', true},
        {std::string(512, 'x') + '\x01', false},      // only 512 bytes are read
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before looksBinary reads the file.
        std::ofstream(file, std::ios::binary) << c.bytes;
        EXPECT_EQ(c.binary, looksBinary(fromFsPath(file))) << testing::PrintToString(c.bytes.substr(0, 16));
    }
    fs::remove(file);
    // Once the file is removed, looksBinary throws rather than returning a verdict.
    EXPECT_THROW((void)looksBinary(fromFsPath(file)), Exception);
}

TEST_F(DownloadManagerTest, emptyStartListEndsAtOnce) {
    // An empty start list ends inside start: RunEnded is already on the channel when it returns,
    // so tryDrain without waiting sees it.
    start({});
    const auto messages = channel.tryDrain();
    ASSERT_EQ(1u, messages.size());
    EXPECT_FALSE(endedStopped(messages));
    EXPECT_EQ(KindCounts{}, manager.kindCounts());
    // The output folder is created even though nothing is fetched.
    EXPECT_TRUE(fs::is_directory(output()));
    EXPECT_TRUE(server.requests().empty());
    manager.stop();
    EXPECT_TRUE(channel.tryDrain().empty());
}

TEST_F(DownloadManagerTest, everyRunGetsAFolderOfItsOwn) {
    std::set<std::wstring> folders;
    // Three empty runs, each reset, must give three different folders, all directly inside
    // destination.
    for (int run = 0; run < 3; ++run) {
        start({});
        folders.insert(manager.getOutputFolder());
        manager.reset();
    }
    EXPECT_EQ(3u, folders.size());
    for (const auto& folder : folders) {
        EXPECT_TRUE(fs::is_directory(toFsPath(folder)));
        EXPECT_EQ(destination, toFsPath(folder).parent_path());
    }
}

TEST_F(DownloadManagerTest, aFolderThatCannotBeCreatedFailsTheStartWithTheSystemsReason) {
    // A regular file in place of a folder makes creating "file/backups" fail with ENOTDIR.
    fs::create_directories(destination);
    std::ofstream(destination / "file") << "not a folder";
    const std::wstring below = fromFsPath(destination / "file" / "backups");
    try {
        // start is called directly with the bad folder; it must throw before any request is made.
        manager.start(StartUrl, {{StartUrl, L"首页"}}, true, below, {});
        FAIL() << "no failure";
    } catch (const IOException& e) {
        EXPECT_EQ(ErrorKind::System, e.kind());
        EXPECT_EQ(ENOTDIR, e.code());
        EXPECT_TRUE(e.message().starts_with(L"无法创建文件夹“" + below + L"”：")) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadManagerTest, pageTooComplexToSearchIsAFailureKeptAsDownloaded) {
    std::string hostile = "<html><body><script>\n";
    // 30000 unclosed call openings make the page too complex for the link search, which gives up
    // instead of finishing.
    for (int i = 0; i < 30000; ++i) hostile += "open(\"x\" ";
    hostile += "</script>\n";
    server.serve(Host + "/blog/index.html", hostile);
    EngineSettings settings;
    settings.threadCount = 1;
    start({{StartUrl, L"hostile"}}, settings);
    const auto messages = waitForFinish();
    EXPECT_FALSE(endedStopped(messages));
    // The page is a failure, and its file is there as it was downloaded.
    const auto finished = eventsOf<TaskFinished>(messages);
    ASSERT_EQ(1u, finished.size());
    EXPECT_TRUE(finished[0].failed);
    // The failed task still reports the full downloaded size, and its file is left exactly as
    // received.
    EXPECT_EQ(hostile.size(), finished[0].bytes);
    const auto failures = manager.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(StartUrl, failures[0].url);
    EXPECT_EQ(L"分析网页中的链接时出错：网页过于复杂，无法找出其中的链接。", failures[0].message);
    EXPECT_EQ(hostile, readFile(output() / "index.html"));
    EXPECT_TRUE(manager.savedPages().empty());
}

TEST_F(DownloadManagerTest, layoutTwoLinksIntoEscapedAndNonAsciiFoldersOpen) {
    // Requests arrive percent-encoded: "中" is "%E4%B8%AD".
    const std::string zh = Host + "/blog/%E4%B8%AD/";
    server.serve(Host + "/blog/index.html",
                 "<html><head><meta charset=\"utf-8\"></head><body>\n"
                 "<a href=\"%E4%B8%AD/a.html\">a</a>\n"
                 "<a href=\"\xe4\xb8\xad/b.html\">b</a>\n"
                 "<a href=\"a%20b/c.html\">c</a>\n"
                 "<a href=\"%D6%D0/d.html\">d</a>\n"
                 "</body></html>\n");
    server.serve(zh + "a.html", "<html><img src=\"p.gif\"><a href=\"../a%20b/c.html\">c</a></html>\n");
    server.serve(zh + "b.html", "<html><a href=\"../index.html\">home</a></html>\n");
    server.serve(zh + "p.gif", Binary, "image/gif");
    server.serve(Host + "/blog/a%20b/c.html", "<html><a href=\"../%E4%B8%AD/b.html\">b</a></html>\n");
    server.serve(Host + "/blog/%D6%D0/d.html", "<html></html>\n");
    EngineSettings settings;
    settings.threadCount = 1;
    settings.layout = 2;
    start({{StartUrl, L"home"}}, settings);
    waitForFinish();

    EXPECT_TRUE(manager.failures().empty());
    // Under layout 2 folder escapes are decoded when they form UTF-8 text, while %D6%D0 stays as
    // written; the raw and escaped forms of b.html give two tasks and two files.
    EXPECT_EQ((std::set<std::string>{"blog.example.com/blog/index.html", "blog.example.com/blog/中/26940.html",
                                     "blog.example.com/blog/中/26950.html", "blog.example.com/blog/a b/26960.html",
                                     "blog.example.com/blog/%D6%D0/26970.html", "blog.example.com/blog/中/26984.gif",
                                     // b.html again, named by its escaped address
                                     "blog.example.com/blog/中/26990.html"}),
              filesUnder(output()));
    // The rewritten link keeps the escaped form, which decodedLink turns back into the folder on
    // disk.
    EXPECT_NE(std::string::npos,
              readFile(output() / "blog.example.com/blog/index.html").find("<a href=\"%E4%B8%AD/26950.html\">b</a>"));
    expectLocalLinksResolve(output());
}

TEST_F(DownloadManagerTest, addressesClimbingAboveTheHostStayInsideTheOutputFolder) {
    server.serve(Host + "/escape.html", "<html><img src=\"../../../up.gif\"></html>\n");
    // The image's relative path climbs past the host, and this route serves it.
    server.serve("../up.gif", Binary, "image/gif");
    EngineSettings settings;
    settings.threadCount = 1;
    settings.layout = 2;
    start({{L"http://blog.example.com/../../escape.html", L"up"}}, settings);
    waitForFinish();
    // Only the run's folder lies in the destination; everything is under it.
    ASSERT_EQ(1, std::distance(fs::directory_iterator(destination), fs::directory_iterator()));
    // Under layout 2 the ".." steps of the start address become "__" folders, so the start page
    // lands below the host folder.
    EXPECT_TRUE(fs::is_regular_file(output() / "blog.example.com/__/__/index.html"));
    for (const auto& file : filesUnder(output())) EXPECT_EQ(std::string::npos, file.find("..")) << file;
}

}  // namespace
}  // namespace qk::engine
