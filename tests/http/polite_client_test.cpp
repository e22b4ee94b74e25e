// What makes the client one that servers accept: its name, patience with a
// busy server, a pause between requests to one host, bounded bodies, and
// robots.txt for those who obey it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http/robots_txt.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_server.h"

namespace qk::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// Each test gets its own empty temp folder, a TestServer reached through its proxy, and options
// whose busy callback records every ServerBusy report in `told`, so a test can compare the waits
// the client announced with the ones it expected.
class PoliteClientTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name in the folder name keep concurrent test processes and
        // successive tests from sharing a download target.
        m_folder = std::filesystem::temp_directory_path() /
                   ("qk_polite_client_" + std::to_string(::getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        // Sending every request through the server's proxy lets tests download from any host name,
        // such as blog.example.com, and still reach the local server.
        options.proxy = server.proxy();
        // Two-second timeouts bound how long a case whose server never answers can hold up the
        // suite.
        options.connectTimeout = 2s;
        options.receiveTimeout = 2s;
        // Tests that need the client to act on a report replace this callback; the default only
        // records it.
        options.onServerBusy = [this](const ServerBusy& busy) { told.push_back(busy); };
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Every download in a test writes this one file, so targetBytes is read right after the
    // download it should show.
    std::wstring target() const { return fromFsPath(m_folder / "out.bin"); }
    std::string targetBytes() const {
        std::ifstream in(m_folder / "out.bin", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // Turns a thrown Exception into a value, so table-driven cases can compare its kind and code;
    // nullopt means the download succeeded, and exceptions of other types still propagate.
    std::optional<Exception> failureOf(const std::wstring& url) {
        try {
            downloadToFile(url, target(), options);
        } catch (const Exception& e) {
            return e;
        }
        return std::nullopt;
    }

    // `route` answers `status` with `headers` the first `busyAnswers` times, then "served".
    void serveBusy(const std::string& route, int busyAnswers, int status,
                   std::vector<std::pair<std::string, std::string>> headers) {
        // The counter is held by shared_ptr because the handler captures it by value and is kept
        // by the server after this call returns; it is atomic because the server runs handlers on
        // its own threads.
        auto calls = std::make_shared<std::atomic<int>>(0);
        server.handle(route, [=](const httplib::Request&, httplib::Response& response) {
            // With busyAnswers 2, calls 1 and 2 get `status` and `headers`, and call 3 onward gets
            // "served"; the return just ends the handler after setting the content.
            if (++*calls > busyAnswers) return response.set_content("served", "text/html");
            response.status = status;
            for (const auto& [name, value] : headers) response.set_header(name, value);
        });
    }

    TestServer server;
    HttpOptions options;
    std::vector<ServerBusy> told;

private:
    std::filesystem::path m_folder;
};

TEST_F(PoliteClientTest, NamesItselfWithItsVersionOrAsTold) {
    server.serve("/a.html", "a");
    downloadToFile(server.url("/a.html"), target(), options);
    // With no userAgent set, the client sends the program's name, a slash and QK_VERSION.
    EXPECT_EQ(server.requests().back().header("User-Agent"), std::string("Quillkeep/") + QK_VERSION);
    // A userAgent that is set replaces the default word for word.
    options.userAgent = "Mozilla/5.0 (X11; Linux x86_64) personal-backup";
    downloadToFile(server.url("/a.html"), target(), options);
    EXPECT_EQ(server.requests().back().header("User-Agent"), options.userAgent);
}

// Retry-After: 1, twice: the client says so before each wait (cut to the
// cap, which the test sets low) and then gets the page.
TEST_F(PoliteClientTest, ATooManyRequestsAnswerIsAskedAgainAfterTheWaitItNames) {
    // Requests 1 and 2 get 429 with a one-second Retry-After; request 3 is served.
    serveBusy("/busy.html", 2, 429, {{"Retry-After", "1"}});
    // The cap cuts each one-second wait to 10ms, which is also the wait the reports carry, and
    // keeps the test fast.
    options.maxRetryAfter = 10ms;
    const std::wstring url = server.url("/busy.html");
    EXPECT_EQ(downloadToFile(url, target(), options), url);
    EXPECT_EQ(targetBytes(), "served");
    // One report before each of the two waits, with the same capped wait and a count that rises
    // from 1 to 2.
    EXPECT_EQ(told, (std::vector<ServerBusy>{{url, 429, 10ms, 1}, {url, 429, 10ms, 2}}));
    // Two busy answers plus the one that served the page.
    EXPECT_EQ(server.hits("/busy.html"), 3);
}

TEST_F(PoliteClientTest, OnlyBusyAnswersAreRetriedAndOnlyAsOftenAsAllowed) {
    options.maxRetryAfter = 20ms;  // the cap on every wait
    options.busyRetries = 2;
    // Each row has its route answer `status` with `headers` for busyAnswers requests; 503 with a
    // 120-second Retry-After waits only the 20ms cap, a Retry-After date in the past waits 0ms,
    // and a server busy for good gets the first request plus busyRetries (2) retries, three hits
    // in all, before the download fails with 429.
    const struct {
        const char* what;
        int busyAnswers;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        int hits;            // requests the server saw
        long failure;        // the status the download failed with; 0: it got the page
        // The wait named by each ServerBusy report, in order; empty where the answer is not
        // retried.
        std::vector<std::chrono::milliseconds> waits;
    } cases[] = {
        {"503 with Retry-After", 1, 503, {{"Retry-After", "120"}}, 2, 0, {20ms}},
        {"503 without Retry-After is an error", 1, 503, {}, 1, 503, {}},
        {"429 without Retry-After waits all the same", 1, 429, {}, 2, 0, {20ms}},
        {"Retry-After as a date gone by", 1, 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 2, 0, {0ms}},
        {"a server busy for good", 100, 429, {{"Retry-After", "1"}}, 3, 429, {20ms, 20ms}},
        {"500 is no busy server", 1, 500, {{"Retry-After", "1"}}, 1, 500, {}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh route per case gives each case its own busy counter and its own hit count.
        const std::string route = "/case" + std::to_string(++serial);
        serveBusy(route, c.busyAnswers, c.status, c.headers);
        // Cleared so that `waits` holds only this case's reports.
        told.clear();
        const auto failure = failureOf(server.url(route));
        // A success maps to 0 so that it compares with the table's `failure` column.
        EXPECT_EQ(failure ? failure->code() : 0, c.failure);
        if (failure) {
            EXPECT_EQ(failure->kind(), ErrorKind::HttpStatus);
        }
        EXPECT_EQ(server.hits(route), c.hits);
        std::vector<std::chrono::milliseconds> waits;
        for (const ServerBusy& busy : told) waits.push_back(busy.wait);
        EXPECT_EQ(waits, c.waits);
    }
}

TEST_F(PoliteClientTest, StopEndsTheWaitForABusyServer) {
    serveBusy("/busy.html", 1, 429, {{"Retry-After", "3600"}});
    // The two-hour cap is above the 3600-second Retry-After, so the report names the full hour.
    options.maxRetryAfter = 2h;
    options.control = std::make_shared<TransferControl>();
    options.onServerBusy = [this](const ServerBusy& busy) {
        told.push_back(busy);
        // The stop comes inside the callback, before the wait starts; the test can only finish,
        // with one hit and a Stopped failure, if the wait ends on the stop instead of running its
        // hour.
        options.control->abort();  // Stop, pressed while the client is about to wait an hour
    };
    const auto failure = failureOf(server.url("/busy.html"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::Stopped);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].wait, 3600s);
    EXPECT_EQ(server.hits("/busy.html"), 1);
}

TEST(RequestPacer, EachHostHasItsOwnTurns) {
    // Each reserve returns how long to wait before that host's next turn; with a one-hour interval
    // the first turn is free and every later one lies further out.
    RequestPacer pacer(1h);
    EXPECT_EQ(pacer.reserve("blog.example.com"), 0ms);
    // Host names are matched without case: the upper-case spelling shares the turns of
    // blog.example.com.
    const auto second = pacer.reserve("BLOG.example.com");
    EXPECT_GT(second, 0ms);
    EXPECT_LE(second, 1h);
    EXPECT_GT(pacer.reserve("blog.example.com"), second);  // the turn after that
    // A host with no turns reserved yet goes at once, whatever other hosts have reserved.
    EXPECT_EQ(pacer.reserve("other.example.com"), 0ms);
}

TEST_F(PoliteClientTest, ThePauseBetweenRequestsToAHostHoldsOnlyThatHostAndEndsOnStop) {
    server.serve("blog.example.com/a.html", "a");
    server.serve("blog.example.com/b.html", "b");
    server.serve("other.example.com/c.html", "c");
    // A one-hour pause makes any second request to blog.example.com wait far longer than the test
    // runs.
    options.pacer = std::make_shared<RequestPacer>(1h);
    options.control = std::make_shared<TransferControl>();
    downloadToFile(L"http://blog.example.com/a.html", target(), options);
    downloadToFile(L"http://other.example.com/c.html", target(), options);  // another host: no pause
    EXPECT_EQ(targetBytes(), "c");

    // The b.html download runs on another thread because it sits in the one-hour pause; this
    // thread stops it.
    auto held = std::async(std::launch::async, [this] { return failureOf(L"http://blog.example.com/b.html"); });
    // The stop may come before the pause starts or during it; either way the download must fail as
    // Stopped.
    options.control->abort();
    const auto failure = held.get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::Stopped);
    // No hit shows that the pause comes before the request, and that the stop ended it without one
    // being sent.
    EXPECT_EQ(server.hits("blog.example.com/b.html"), 0);
}

TEST_F(PoliteClientTest, ABodyLargerThanAllowedFailsAsTooLarge) {
    // A body of exactly maxBodyBytes (100) is allowed: only more than the limit fails.
    server.serve("/exact.xml", std::string(100, 'x'), "text/xml");
    // Served whole, so the response states its length of 1000 bytes before any body arrives.
    server.serve("/announced.xml", std::string(1000, 'x'), "text/xml");
    server.handle("/chunked.xml", [](const httplib::Request&, httplib::Response& response) {
        // Chunked, with no length known in advance: the provider gets the offset of the bytes sent
        // so far and writes 50 more until it reaches 1000, so the limit must be caught while
        // reading.
        response.set_chunked_content_provider("text/xml", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 1000) {
                sink.done();
                return true;
            }
            return sink.write(std::string(50, 'x').data(), 50);
        });
    });
    options.maxBodyBytes = 100;
    EXPECT_FALSE(failureOf(server.url("/exact.xml")));
    for (const char* path : {"/announced.xml", "/chunked.xml"}) {
        SCOPED_TRACE(path);
        const auto failure = failureOf(server.url(path));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), ErrorKind::TooLarge);
        // code() holds the limit, not the size of the body.
        EXPECT_EQ(failure->code(), 100);
        EXPECT_EQ(failure->message(), L"文件超过了大小上限（100 字节），没有下载完");
    }
}

TEST(RobotsTxt, TheGroupOfThisAgentOrOfEveryoneDecides) {
    const std::wstring text =
        L"# a comment\n"
        L"User-agent: Googlebot\n"
        L"Disallow: /\n"
        L"\n"
        L"User-agent: quillkeep/0.1\n"
        L"User-agent: OtherBot\n"
        L"Disallow: /private/   # trailing comment\n"
        L"Allow: /private/open\n"
        L"Disallow: /*.pdf$\n"
        L"Disallow: /tmp*/x\n"
        L"Disallow:\n"
        L"Sitemap: https://example.com/sitemap.xml\n"
        L"\n"
        L"User-agent: *\n"
        L"Disallow: /everyone-else/\n"
        L"Sitemap: /relative.xml\n";
    const RobotsTxt ours = RobotsTxt::parse(text, L"Quillkeep");
    const struct {
        const wchar_t* path;
        bool allowed;
    } cases[] = {
        {L"/", true},
        {L"/private/", false},
        {L"/private/secret.html", false},
        {L"/private/open.html", true},     // the longer rule wins
        {L"/files/report.pdf", false},     // "*" and "$"
        {L"/files/report.pdf?x=1", true},  // "$" is the end of the path
        {L"/tmp1/x/y", false},
        {L"/tmp/y", true},
        {L"/everyone-else/a", true},  // the group of "*" is not ours
        {L"/PRIVATE/", true},         // paths keep their case
    };
    // The path is streamed with a failed check so the case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(ours.allows(c.path), c.allowed) << toUtf8(c.path);
    // Sitemap lines are gathered from all groups in file order, and a relative one is kept as
    // written.
    EXPECT_EQ(ours.sitemaps(), (std::vector<std::wstring>{L"https://example.com/sitemap.xml", L"/relative.xml"}));

    // An agent with no group of its own falls back to the group of "*".
    const RobotsTxt someone = RobotsTxt::parse(text, L"SomeoneElse");
    EXPECT_FALSE(someone.allows(L"/everyone-else/a"));
    EXPECT_TRUE(someone.allows(L"/private/"));
    // Allow wins a tie; no group at all allows everything.
    EXPECT_TRUE(RobotsTxt::parse(L"User-agent: *\nDisallow: /a\nAllow: /a\n", L"Quillkeep").allows(L"/a"));
    // A Disallow line before any User-agent line belongs to no group, so nothing is refused.
    EXPECT_TRUE(RobotsTxt::parse(L"Disallow: /\n", L"Quillkeep").allows(L"/x"));
    // disallowAll refuses every path, even "/".
    EXPECT_FALSE(RobotsTxt::disallowAll().allows(L"/"));
}

TEST_F(PoliteClientTest, ObeyedRobotsTxtRefusesItsAddressesAndIsReadOncePerSite) {
    server.serve("blog.example.com/robots.txt", "User-agent: *\nDisallow: /private/\n", "text/plain");
    server.serve("blog.example.com/private/a.html", "secret");
    server.serve("blog.example.com/public.html", "public");
    server.status("down.example.com/robots.txt", 503);
    server.serve("down.example.com/a.html", "a");
    server.serve("open.example.com/a.html", "a");  // no robots.txt at all
    // A RobotsPolicy in the options turns robots checks on and reads each site's robots.txt once
    // for all of that site's downloads.
    options.robots = std::make_shared<RobotsPolicy>();

    const auto refused = failureOf(L"http://blog.example.com/private/a.html");
    ASSERT_TRUE(refused);
    // A refusal is an Application error, not an HttpStatus one, and the refused page is never
    // requested.
    EXPECT_EQ(refused->kind(), ErrorKind::Application);
    EXPECT_EQ(refused->message(), L"网站的 robots.txt 不允许下载这个地址");
    EXPECT_FALSE(failureOf(L"http://blog.example.com/public.html"));
    EXPECT_EQ(targetBytes(), "public");
    // Downloading robots.txt itself is allowed, and it is requested again rather than taken from
    // the rules already read.
    EXPECT_FALSE(failureOf(L"http://blog.example.com/robots.txt"));  // the file itself
    EXPECT_EQ(server.hits("blog.example.com/private/a.html"), 0);
    EXPECT_EQ(server.hits("blog.example.com/robots.txt"), 2);  // once for the rules, once asked for

    // A server error on robots.txt refuses every address of that site, where a site with no
    // robots.txt at all allows them.
    EXPECT_TRUE(failureOf(L"http://down.example.com/a.html"));  // a server error there: nothing allowed
    EXPECT_EQ(server.hits("down.example.com/a.html"), 0);
    EXPECT_FALSE(failureOf(L"http://open.example.com/a.html"));

    // Without a policy nothing is refused.
    options.robots = nullptr;
    // Without a policy the private page downloads.
    EXPECT_FALSE(failureOf(L"http://blog.example.com/private/a.html"));
}

}  // namespace
}  // namespace qk::http
