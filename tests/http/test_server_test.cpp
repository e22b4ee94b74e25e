/*
 * Checks the TestServer that the HTTP tests run against, talking to it through a plain httplib
 * client on 127.0.0.1. Routes may name a host, matched without case, and may end in "*" to take
 * any path with that prefix; a request whose target is a full URL counts as proxied and is routed
 * by that host, while other requests go to routes without a host. The server records every request
 * and counts hits per route. It also serves redirects, bare statuses and folders, and can hang or
 * stall a response, yet its destructor must return while such requests are still open.
 */
#include "support/test_server.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace qk::test {
namespace {

using namespace std::chrono_literals;

// The five-second read timeout keeps a broken server from hanging a test.
httplib::Client clientFor(const TestServer& server) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(5s);
    return client;
}

TEST(TestServer, DispatchesPlainAndProxyRequestsOnTheirHost) {
    TestServer server;
    server.serve("/page", "default", "text/plain");
    server.serve("blog.163.com/page", "netease", "text/plain");
    server.serve("blog.sina.com.cn/list*", "sina list", "text/plain");

    auto client = clientFor(server);
    auto plain = client.Get("/page");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "default");
    // A proxy request names the host in its target.
    auto proxied = client.Get("http://blog.163.com/page?x=1");
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->body, "netease");
    // The upper-case host still reaches the lower-case route, and the "*" route takes
    // "list_2.html".
    auto prefixed = client.Get("http://BLOG.SINA.COM.CN/list_2.html");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->body, "sina list");
    auto missing = client.Get("http://blog.163.com/other");
    ASSERT_TRUE(missing);
    // A known host with an unknown path gets 404 rather than the route without a host.
    EXPECT_EQ(missing->status, 404);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].proxied);
    EXPECT_TRUE(requests[1].proxied);
    EXPECT_EQ(requests[1].host, "blog.163.com");
    // The query is kept without its "?".
    EXPECT_EQ(requests[1].query, "x=1");
    EXPECT_EQ(server.hits("blog.163.com/page"), 1);
}

TEST(TestServer, ServesRedirectsStatusesAndFolders) {
    auto folder = std::filesystem::temp_directory_path() / ("qk_test_server_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "index.html") << "root";
    std::ofstream(folder / "sub" / "a b.css") << "css";

    TestServer server;
    server.redirect("/moved", "http://example.com/new", 301);
    server.status("/gone", 410);
    server.serveFolder("example.com/site/", folder);

    auto client = clientFor(server);
    auto moved = client.Get("/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->get_header_value("Location"), "http://example.com/new");
    EXPECT_EQ(client.Get("/gone")->status, 410);
    EXPECT_EQ(client.Get("http://example.com/site/")->body, "root");
    // The path is percent-decoded to the file "a b.css", and its Content-Type follows its
    // extension.
    auto css = client.Get("http://example.com/site/sub/a%20b.css");
    EXPECT_EQ(css->body, "css");
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
    // A path that climbs out of the folder with ".." is refused with 403.
    EXPECT_EQ(client.Get("http://example.com/site/../x")->status, 403);
    std::filesystem::remove_all(folder);
}

TEST(TestServer, StopsWithRequestsHangingAndConnectionsOpen) {
    std::optional<httplib::Client> client;  // outlives the server, keeping its connection open
    std::future<bool> hanging;
    {
        TestServer server;
        server.hang("/hang");
        server.stallBody("/stall", "abc", 100);
        server.serve("/ok", "ok");
        client.emplace(clientFor(server));
        ASSERT_TRUE(client->Get("/ok"));
        // A short timeout makes /stall, whose body the server holds back, fail quickly; the next
        // /ok shows the server still answers.
        client->set_read_timeout(200ms);
        EXPECT_FALSE(client->Get("/stall"));
        ASSERT_TRUE(client->Get("/ok"));
        hanging = std::async(std::launch::async, [&server] { return bool(clientFor(server).Get("/hang")); });
        // Waiting for the hit makes sure the hanging request is inside the server when the block
        // ends and the destructor runs.
        ASSERT_TRUE(server.waitForHit("/hang"));
    }  // the destructor returns: it let the hanging request go, an hour early
    // Returns once the stopped server has let the hanging request go.
    hanging.wait();
}

}  // namespace
}  // namespace qk::test
