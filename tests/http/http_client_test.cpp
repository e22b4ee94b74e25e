#include "http/http_client.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/scoped_environment.h"
#include "support/test_server.h"

namespace qk::http {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnvironment;
using test::TestServer;

class HttpClientTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = std::filesystem::temp_directory_path() /
                   ("qk_http_client_" + std::to_string(::getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        options.proxy = server.proxy();
        options.connectTimeout = 2s;
        options.receiveTimeout = 2s;
        options.retryDelay = 10ms;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::wstring target() const { return fromFsPath(m_folder / "out.bin"); }
    bool targetExists() const { return std::filesystem::exists(m_folder / "out.bin"); }
    std::string targetBytes() const {
        std::ifstream in(m_folder / "out.bin", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // The message of the failure of downloading `url`.
    std::wstring failure(const std::wstring& url) {
        try {
            downloadToFile(url, target(), options);
        } catch (const DownloadAborted&) {
            return L"aborted";
        } catch (const Exception& e) {
            return e.message();
        }
        return L"no failure";
    }

    TestServer server;
    HttpOptions options;

private:
    std::filesystem::path m_folder;
};

std::string randomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

TEST_F(HttpClientTest, SavesBodiesByteForByteWithTheSystemsRequest) {
    auto large = randomBytes(3 * 1024 * 1024 + 17);
    server.serve("blog.163.com/big.bin", large, "application/octet-stream");
    server.serve("blog.163.com/empty.html", "");

    EXPECT_EQ(downloadToFile(L"http://blog.163.com/big.bin", target(), options), L"http://blog.163.com/big.bin");
    EXPECT_TRUE(targetBytes() == large);
    EXPECT_EQ(downloadToFile(L"http://blog.163.com/empty.html", target(), options),
              L"http://blog.163.com/empty.html");
    EXPECT_TRUE(targetExists());
    EXPECT_EQ(targetBytes(), "");

    auto request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "Quillkeep");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_FALSE(request.headers.contains("Accept-Encoding"));
    EXPECT_FALSE(request.headers.contains("Authorization"));

    // A user name and password written in the address are not sent either.
    downloadToFile(L"http://someone:secret@blog.163.com/empty.html", target(), options);
    EXPECT_FALSE(server.requests().back().headers.contains("Authorization"));
}

TEST_F(HttpClientTest, ConnectsDirectlyAndEncodesNonAsciiPaths) {
    options.proxy = "";
    server.serve("/%E4%B8%AD%E6%96%87.html?a=1", "x");
    server.serve("/%E4%B8%AD%E6%96%87.html", "chinese name");
    auto url = server.url("/") + L"中文.html?a=1";
    EXPECT_EQ(downloadToFile(url, target(), options), url);
    EXPECT_EQ(targetBytes(), "chinese name");
    EXPECT_FALSE(server.requests().front().proxied);

    // A Location in a local encoding (GBK) is followed with its bytes intact.
    server.redirect("/gbk", "http://127.0.0.1:" + std::to_string(server.port()) + "/\xD6\xD0.html", 302);
    server.serve("/%D6%D0.html", "gbk name");
    EXPECT_EQ(downloadToFile(server.url("/gbk"), target(), options), server.url("/%D6%D0.html"));
    EXPECT_EQ(targetBytes(), "gbk name");
}

TEST_F(HttpClientTest, KeepsTheConnectionAliveBetweenDownloadsOfAThread) {
    server.serve("/a", "a");
    for (bool reuse : {true, false}) {
        options.reuseConnection = reuse;
        downloadToFile(server.url("/a"), target(), options);
        downloadToFile(server.url("/a"), target(), options);
        auto requests = server.requests();
        auto last = requests.end() - 1;
        EXPECT_EQ(last->remotePort == (last - 1)->remotePort, reuse) << "reuse " << reuse;
    }
}

TEST_F(HttpClientTest, FollowsOneRedirectToAnyHost) {
    server.serve("blog.163.com/new.html", "same host");
    server.serve("blog.sina.com.cn/new.html", "other host");
    struct Case {
        int status;
        std::wstring location;
        std::string body;
    };
    for (const auto& c : {Case{301, L"http://blog.163.com/new.html", "same host"},
                          Case{302, L"http://blog.sina.com.cn/new.html", "other host"},
                          Case{303, L"HTTP://blog.sina.com.cn/new.html", "other host"}}) {
        server.redirect("blog.163.com/old.html", toUtf8(c.location), c.status);
        EXPECT_EQ(downloadToFile(L"http://blog.163.com/old.html", target(), options),
                  L"http" + c.location.substr(4));
        EXPECT_EQ(targetBytes(), c.body) << c.status;
    }
}

TEST_F(HttpClientTest, FailsWithTheSystemsMessagesAndCreatesNoFile) {
    server.redirect("blog.163.com/relative", "/new.html", 302);
    server.redirect("blog.163.com/nolocation", "", 301);
    server.redirect("blog.163.com/https", "https://blog.163.com/new.html", 302);
    server.redirect("blog.163.com/badport", "http://blog.163.com:abc/new.html", 301);
    server.redirect("blog.163.com/twice", "http://blog.sina.com.cn/again", 301);
    server.redirect("blog.sina.com.cn/again", "http://blog.163.com/new.html", 302);
    server.redirect("blog.163.com/to404", "http://blog.163.com/missing", 303);
    server.redirect("blog.163.com/temporary", "http://blog.163.com/new.html", 307);
    server.status("blog.163.com/notmodified", 304);
    server.serve("blog.163.com/missing", "not here", "text/html", 404);
    server.serve("blog.163.com/new.html", "new");

    struct Case {
        std::wstring url;
        std::wstring message;
    };
    const Case cases[] = {
        {L"http://blog.163.com/relative",
         L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：blog.163.com，新地址：/new.html"},
        {L"http://blog.163.com/badport",
         L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：blog.163.com，新地址：http://blog.163.com:abc/new.html"},
        {L"http://blog.163.com/nolocation", L"访问地址被重定向到其它地址，却没有新的地置信息。"},
        {L"http://blog.163.com/https", L"访问地址被重定向到其它地址，新的 URL 地址不属于 HTTP 资源。"},
        {L"http://blog.163.com/twice", systemErrorText(L"访问地址被重定向到其它地址，连接新地址时发生错误。", 302)},
        {L"http://blog.163.com/to404", systemErrorText(L"访问地址被重定向到其它地址，连接新地址时发生错误。", 404)},
        {L"http://blog.163.com/temporary", systemErrorText(L"访问指定 URL 出错。", 307)},
        {L"http://blog.163.com/notmodified", systemErrorText(L"访问指定 URL 出错。", 304)},
        {L"http://blog.163.com/missing", systemErrorText(L"访问指定 URL 出错。", 404)},
        {L"https://blog.163.com/new.html", L"url 错误，只能使用 http:// 开头的 url, https://blog.163.com/new.html"},
        {L"ftp://blog.163.com/new.html", L"url 错误，只能使用 http:// 开头的 url, ftp://blog.163.com/new.html"},
        {L"blog.163.com/new.html", L"url 错误，只能使用 http:// 开头的 url, blog.163.com/new.html"},
        {L"http:///new.html", L"url 错误，只能使用 http:// 开头的 url, http:///new.html"},
        {L"http://blog.163.com:abc/new.html", L"url 错误，只能使用 http:// 开头的 url, http://blog.163.com:abc/new.html"},
        {L"http://blog.163.com:99999/new.html", L"url 错误，只能使用 http:// 开头的 url, http://blog.163.com:99999/new.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.url), c.message) << toUtf8(c.url);
        EXPECT_FALSE(targetExists()) << toUtf8(c.url);
    }
    EXPECT_EQ(server.hits("blog.163.com/new.html"), 0);  // no refused address was fetched
}

TEST_F(HttpClientTest, AsksForCredentialsOnceOn401) {
    server.requireBasicAuth("/basic", "user", "秘密", "basic body");
    server.requireDigestAuth("/digest", "user", "pw", "digest body");
    std::vector<std::wstring> asked;
    std::optional<Credentials> answer;
    options.credentials = [&](const std::wstring& url) {
        asked.push_back(url);
        return answer;
    };

    answer = Credentials{L"user", L"秘密"};
    EXPECT_EQ(downloadToFile(server.url("/basic"), target(), options), server.url("/basic"));
    EXPECT_EQ(targetBytes(), "basic body");
    answer = Credentials{L"user", L"pw"};
    downloadToFile(server.url("/digest"), target(), options);
    EXPECT_EQ(targetBytes(), "digest body");
    std::filesystem::remove(toFsPath(target()));

    answer = Credentials{L"user", L"wrong"};
    EXPECT_EQ(failure(server.url("/basic")), systemErrorText(L"访问指定 URL 出错。", 401));
    answer.reset();
    EXPECT_EQ(failure(server.url("/digest")), L"访问失败，错误的密码。");
    EXPECT_EQ(asked, (std::vector<std::wstring>{server.url("/basic"), server.url("/digest"), server.url("/basic"),
                                                 server.url("/digest")}));
    options.credentials = nullptr;
    EXPECT_EQ(failure(server.url("/basic")), L"访问失败，错误的密码。");
    EXPECT_FALSE(targetExists());
}

TEST_F(HttpClientTest, MeetsRedirectsAndCredentialsInTheSystemsOrder) {
    server.requireBasicAuth("/basic", "user", "pw", "basic body");
    server.serve("/new.html", "new");
    server.redirect("/to-basic", toUtf8(server.url("/basic")), 302);
    // Moved, but only tells whoever has signed in.
    server.handle("/moved-for-members", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.has_header("Authorization")) {
            response.status = 301;
            response.set_header("Location", toUtf8(server.url("/new.html")));
        } else {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"quillkeep-test\"");
        }
    });
    int asked = 0;
    options.credentials = [&](const std::wstring&) {
        ++asked;
        return std::optional<Credentials>(Credentials{L"user", L"pw"});
    };

    // A 401 after the redirect gets no credentials.
    EXPECT_EQ(failure(server.url("/to-basic")),
              systemErrorText(L"访问地址被重定向到其它地址，连接新地址时发生错误。", 401));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(targetExists());
    // A redirect after the retry with credentials is followed.
    EXPECT_EQ(downloadToFile(server.url("/moved-for-members"), target(), options), server.url("/new.html"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(targetBytes(), "new");
}

TEST_F(HttpClientTest, ABrokenConnectionLeavesThePartialFile) {
    server.dropBody("/drop", "first part", 1000);
    auto message = failure(server.url("/drop"));
    EXPECT_TRUE(message.ends_with(L"(错误代码: 18)")) << toUtf8(message);
    EXPECT_EQ(targetBytes(), "first part");

    // Broken before the first byte of the body: the file is there, empty.
    std::filesystem::remove(toFsPath(target()));
    server.dropBody("/drop-at-once", "", 1000);
    message = failure(server.url("/drop-at-once"));
    EXPECT_TRUE(message.ends_with(L"(错误代码: 18)")) << toUtf8(message);
    EXPECT_TRUE(targetExists());
    EXPECT_EQ(targetBytes(), "");
}

TEST_F(HttpClientTest, GivesUpOnASilentServerAfterTheReceiveTimeout) {
    options.receiveTimeout = 200ms;
    server.hang("/hang");
    server.stallBody("/stall", "head", 100);
    for (auto path : {"/hang", "/stall"}) {
        auto message = failure(server.url(path));
        EXPECT_TRUE(message.ends_with(L"(错误代码: 28)")) << toUtf8(message);
    }
    EXPECT_EQ(targetBytes(), "head");

    // A slow but steady body is no silence, however long it takes in all.
    server.trickle("/steady", std::string(100, 'x'), 10, 60ms);
    EXPECT_EQ(failure(server.url("/steady")), L"no failure");
    EXPECT_EQ(targetBytes(), std::string(100, 'x'));
}

TEST_F(HttpClientTest, TakesTheProxyFromTheEnvironmentWhenNoneIsSet) {
    server.serve("blog.163.com/page.html", "through the proxy");
    server.serve("/direct", "direct");
    options.proxy.reset();
    std::wstring viaProxy, bypassed;
    {
        ScopedEnvironment proxy("http_proxy", server.proxy());
        ScopedEnvironment noProxy("no_proxy", "localhost");
        viaProxy = failure(L"http://blog.163.com/page.html");
        bypassed = failure(L"http://localhost:" + std::to_wstring(server.port()) + L"/direct");
    }
    EXPECT_EQ(viaProxy, L"no failure");
    EXPECT_EQ(bypassed, L"no failure");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].proxied);
    EXPECT_FALSE(requests[1].proxied);
}

TEST_F(HttpClientTest, FailsWithTheNetworkTextWhenNobodyListens) {
    options.proxy = "";
    options.connectRetries = 2;
    int port = 0;
    {
        TestServer gone;
        port = gone.port();
    }
    auto url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/x";
    auto message = failure(url);
    EXPECT_TRUE(message.ends_with(L"(错误代码: 7)")) << toUtf8(message);
    EXPECT_FALSE(targetExists());
}

// A SOCKS proxy on 127.0.0.1 that takes connections and never answers them:
// every connection through it fails while connecting, which the client
// retries. The test sees each attempt come and go.
class SilentProxy {
public:
    SilentProxy() {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_socket, 4) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent proxy: cannot listen on a loopback port");
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentProxy() { ::close(m_socket); }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    // The proxy resolves names itself ("socks5h"): the client looks nothing up.
    [[nodiscard]] std::string address() const { return "socks5h://127.0.0.1:" + std::to_string(m_port); }

    // Waits for the next connection, then until the client gives it up; false
    // when none came within ten seconds.
    bool nextAttemptGivenUp() {
        pollfd waiting{m_socket, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) != 1) return false;
        const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        const timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char greeting[64];
        ssize_t received = 0;
        while ((received = ::recv(connection, greeting, sizeof greeting, 0)) > 0) {
        }
        ::close(connection);
        return received == 0;  // closed by the client, not timed out here
    }

    // True when a connection waits to be taken.
    [[nodiscard]] bool hasWaitingConnection() const {
        pollfd waiting{m_socket, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    int m_socket = -1;
    int m_port = 0;
};

TEST_F(HttpClientTest, AnAbortEndsTheWaitBeforeARetry) {
    SilentProxy proxy;
    options.proxy = proxy.address();
    options.connectTimeout = 100ms;
    options.connectRetries = 1;
    options.retryDelay = std::chrono::hours(1);
    options.control = std::make_shared<TransferControl>();
    auto retrying = std::async(std::launch::async, [&] { return failure(L"http://blog.163.com/x.html"); });

    // The first attempt fails while connecting: the client now waits an hour to retry...
    ASSERT_TRUE(proxy.nextAttemptGivenUp());
    options.control->abort();
    // ...unless the abort ends that wait: the call returns as stopped, and never retries.
    EXPECT_EQ(retrying.get(), L"aborted");
    EXPECT_FALSE(proxy.hasWaitingConnection());
}

TEST_F(HttpClientTest, FailsWhenTheFileCannotBeCreated) {
    server.serve("/a", "a");
    EXPECT_THROW(downloadToFile(server.url("/a"), target() + L".missing/file", options), IOException);
}

TEST_F(HttpClientTest, PauseHoldsAndAbortEndsATransferPromptly) {
    options.control = std::make_shared<TransferControl>();
    server.trickle("/slow", std::string(100, 'x'), 10, 10ms);
    server.trickle("/slower", std::string(1000, 'x'), 10, 50ms);  // five seconds

    // Held before the request goes out; continues after resume.
    options.control->pause();
    auto held = std::async(std::launch::async, [&] { return downloadToFile(server.url("/slow"), target(), options); });
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(server.hits("/slow"), 0);
    options.control->resume();
    EXPECT_EQ(held.get(), server.url("/slow"));
    EXPECT_EQ(targetBytes(), std::string(100, 'x'));

    // Aborted mid-body: DownloadAborted, not a network failure.
    std::filesystem::remove(toFsPath(target()));
    auto aborted = std::async(std::launch::async, [&] { return failure(server.url("/slower")); });
    ASSERT_TRUE(server.waitForHit("/slower"));
    options.control->abort();
    // Not left to finish: the body is cut short.
    EXPECT_EQ(aborted.get(), L"aborted");
    EXPECT_LT(targetBytes().size(), 1000u);

    // A paused transfer can be aborted too.
    options.control->reset();
    options.control->pause();
    auto pausedThenAborted = std::async(std::launch::async, [&] { return failure(server.url("/slower")); });
    options.control->abort();
    EXPECT_EQ(pausedThenAborted.get(), L"aborted");
}

}  // namespace
}  // namespace qk::http
