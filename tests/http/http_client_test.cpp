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

#include <curl/curl.h>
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
    // The failure of downloading `url`, if any.
    std::optional<Exception> failureOf(const std::wstring& url) {
        try {
            downloadToFile(url, target(), options);
        } catch (const Exception& e) {
            return e;
        }
        return std::nullopt;
    }
    // Its message.
    std::wstring failure(const std::wstring& url) {
        const auto error = failureOf(url);
        if (!error) return L"no failure";
        return error->kind() == ErrorKind::Stopped ? L"aborted" : error->message();
    }

    TestServer server;
    HttpOptions options;

private:
    std::filesystem::path m_folder;
};

// libcurl's codes for the failures provoked here.
constexpr long CurlCouldntConnect = 7;
constexpr long CurlPartialFile = 18;
constexpr long CurlTimedOut = 28;
constexpr long CurlSslConnectError = 35;

// A network failure: its kind, libcurl's code, and the sentence in front
// saying what failed, followed by libcurl's own text and the code.
void expectNetworkFailure(const std::optional<Exception>& error, long code, const std::wstring& sentence) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Network) << error->what();
    EXPECT_EQ(error->code(), code) << error->what();
    const std::wstring message = error->message();
    EXPECT_TRUE(message.starts_with(sentence)) << error->what();
    EXPECT_GT(message.size(), sentence.size() + 1) << "libcurl's own text follows";
    EXPECT_TRUE(message.ends_with(L" (错误代码: " + std::to_wstring(code) + L")")) << error->what();
}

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

    std::uint64_t written = 1;
    EXPECT_EQ(downloadToFile(L"http://blog.163.com/big.bin", target(), options, &written),
              L"http://blog.163.com/big.bin");
    EXPECT_TRUE(targetBytes() == large);
    EXPECT_EQ(large.size(), written);
    EXPECT_EQ(downloadToFile(L"http://blog.163.com/empty.html", target(), options, &written),
              L"http://blog.163.com/empty.html");
    EXPECT_TRUE(targetExists());
    EXPECT_EQ(targetBytes(), "");
    EXPECT_EQ(0u, written);

    auto request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), std::string("Quillkeep/") + QK_VERSION);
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
        std::uint64_t written = 0;
        EXPECT_EQ(downloadToFile(L"http://blog.163.com/old.html", target(), options, &written),
                  L"http" + c.location.substr(4));
        EXPECT_EQ(targetBytes(), c.body) << c.status;
        EXPECT_EQ(c.body.size(), written) << c.status;  // the redirect's own body is not counted
    }
}

TEST_F(HttpClientTest, FailsWithTheSystemsMessagesAndCreatesNoFile) {
    server.redirect("blog.163.com/relative", "/new.html", 302);
    server.redirect("blog.163.com/nolocation", "", 301);
    server.redirect("blog.163.com/ftp", "ftp://blog.163.com/new.html", 302);
    server.redirect("blog.163.com/badport", "http://blog.163.com:abc/new.html", 301);
    server.redirect("blog.163.com/twice", "http://blog.sina.com.cn/again", 301);
    server.redirect("blog.sina.com.cn/again", "http://blog.163.com/new.html", 302);
    server.redirect("blog.163.com/to404", "http://blog.163.com/missing", 303);
    server.redirect("blog.163.com/temporary", "http://blog.163.com/new.html", 307);
    server.status("blog.163.com/notmodified", 304);
    server.serve("blog.163.com/missing", "not here", "text/html", 404);
    server.serve("blog.163.com/new.html", "new");

    // The system's own refusals carry code 0; a status other than 200 is
    // told apart by its kind and carries the status as the code.
    constexpr auto Own = ErrorKind::Application;
    constexpr auto Status = ErrorKind::HttpStatus;
    struct Case {
        std::wstring url;
        ErrorKind kind;
        long code;
        std::wstring message;
    };
    const Case cases[] = {
        {L"http://blog.163.com/relative", Own, 0,
         L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：blog.163.com，新地址：/new.html"},
        {L"http://blog.163.com/badport", Own, 0,
         L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：blog.163.com，新地址：http://blog.163.com:abc/new.html"},
        {L"http://blog.163.com/nolocation", Own, 0, L"访问地址被重定向到其它地址，却没有新的地置信息。"},
        {L"http://blog.163.com/ftp", Own, 0, L"访问地址被重定向到其它地址，新的 URL 地址不属于 HTTP 资源。"},
        {L"http://blog.163.com/twice", Status, 302, L"访问地址被重定向到其它地址，连接新地址时发生错误。 (错误代码: 302)"},
        {L"http://blog.163.com/to404", Status, 404, L"访问地址被重定向到其它地址，连接新地址时发生错误。 (错误代码: 404)"},
        {L"http://blog.163.com/temporary", Status, 307, L"访问指定 URL 出错。 (错误代码: 307)"},
        {L"http://blog.163.com/notmodified", Status, 304, L"访问指定 URL 出错。 (错误代码: 304)"},
        {L"http://blog.163.com/missing", Status, 404, L"访问指定 URL 出错。 (错误代码: 404)"},
        {L"ftp://blog.163.com/new.html", Own, 0, L"url 错误，只能使用 http:// 或 https:// 开头的 url, ftp://blog.163.com/new.html"},
        {L"blog.163.com/new.html", Own, 0, L"url 错误，只能使用 http:// 或 https:// 开头的 url, blog.163.com/new.html"},
        {L"http:///new.html", Own, 0, L"url 错误，只能使用 http:// 或 https:// 开头的 url, http:///new.html"},
        {L"http://blog.163.com:abc/new.html", Own, 0, L"url 错误，只能使用 http:// 或 https:// 开头的 url, http://blog.163.com:abc/new.html"},
        {L"http://blog.163.com:99999/new.html", Own, 0, L"url 错误，只能使用 http:// 或 https:// 开头的 url, http://blog.163.com:99999/new.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.url));
        const auto error = failureOf(c.url);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->message(), c.message);
        EXPECT_FALSE(targetExists());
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
    const auto refused = failureOf(server.url("/basic"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ErrorKind::HttpStatus);
    EXPECT_EQ(refused->code(), 401);
    EXPECT_EQ(refused->message(), L"访问指定 URL 出错。 (错误代码: 401)");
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
    const auto refused = failureOf(server.url("/to-basic"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ErrorKind::HttpStatus);
    EXPECT_EQ(refused->code(), 401);
    EXPECT_EQ(refused->message(), L"访问地址被重定向到其它地址，连接新地址时发生错误。 (错误代码: 401)");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(targetExists());
    // A redirect after the retry with credentials is followed.
    EXPECT_EQ(downloadToFile(server.url("/moved-for-members"), target(), options), server.url("/new.html"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(targetBytes(), "new");
}

TEST_F(HttpClientTest, SendsBasicCredentialsASiteAcceptedAtOnce) {
    server.requireBasicAuth("/a", "user", "pw", "a");
    server.requireBasicAuth("/b", "user", "pw", "b");
    Credentials answer{L"user", L"pw"};
    int asked = 0;
    options.credentials = [&](const std::wstring&) {
        ++asked;
        return std::optional<Credentials>(answer);
    };
    options.siteCredentials = std::make_shared<SiteCredentials>();

    // The first request meets the 401; the retry goes with Basic at once.
    EXPECT_EQ(downloadToFile(server.url("/a"), target(), options), server.url("/a"));
    EXPECT_EQ(server.answers(401), 1);
    // Later requests to the site, on any path and from any thread, are not refused first.
    downloadToFile(server.url("/b"), target(), options);
    EXPECT_EQ(targetBytes(), "b");
    std::async(std::launch::async, [&] { downloadToFile(server.url("/a"), target(), options); }).get();
    EXPECT_EQ(targetBytes(), "a");
    // So is a redirected request to the site.
    server.redirect("blog.163.com/moved", toUtf8(server.url("/b")), 302);
    EXPECT_EQ(downloadToFile(L"http://blog.163.com/moved", target(), options), server.url("/b"));
    EXPECT_EQ(server.answers(401), 1);
    EXPECT_EQ(asked, 1);

    // The same host on another port is another site: the proxy takes that
    // request to the same routes, but without credentials.
    const auto otherPort = L"http://127.0.0.1:" + std::to_wstring(server.port() + 1) + L"/a";
    downloadToFile(otherPort, target(), options);
    EXPECT_FALSE(server.requests()[server.requests().size() - 2].headers.contains("Authorization"));
    EXPECT_EQ(server.answers(401), 2);

    // A password that is no longer accepted is asked for again and replaced.
    server.requireBasicAuth("/a", "user", "new", "a");
    answer.password = L"new";
    downloadToFile(server.url("/a"), target(), options);
    downloadToFile(server.url("/a"), target(), options);
    EXPECT_EQ(server.answers(401), 3);
    EXPECT_EQ(asked, 3);

    // Credentials answered with Digest are never sent unasked.
    server.requireDigestAuth("/digest", "user", "new", "digest");
    downloadToFile(server.url("/digest"), target(), options);
    const int afterFirst = server.answers(401);
    downloadToFile(server.url("/digest"), target(), options);
    EXPECT_GT(server.answers(401), afterFirst);
    EXPECT_EQ(targetBytes(), "digest");
}

TEST_F(HttpClientTest, ABrokenConnectionLeavesThePartialFile) {
    server.dropBody("/drop", "first part", 1000);
    expectNetworkFailure(failureOf(server.url("/drop")), CurlPartialFile, L"接收数据时连接中断：");
    EXPECT_EQ(targetBytes(), "first part");

    // Broken before the first byte of the body: the file is there, empty.
    std::filesystem::remove(toFsPath(target()));
    server.dropBody("/drop-at-once", "", 1000);
    expectNetworkFailure(failureOf(server.url("/drop-at-once")), CurlPartialFile, L"接收数据时连接中断：");
    EXPECT_TRUE(targetExists());
    EXPECT_EQ(targetBytes(), "");
}

// A held body comes back in memory and leaves the file to the caller; a held
// body that breaks off still ends up in the file.
TEST_F(HttpClientTest, AHeldBodyComesBackAndOnlyABrokenOneIsWritten) {
    auto large = randomBytes(1024 * 1024 + 3);
    server.serve("blog.163.com/big.html", large, "text/html");
    std::string body = "left from before";
    EXPECT_EQ(downloadHeld(L"http://blog.163.com/big.html", target(), body, options), L"http://blog.163.com/big.html");
    EXPECT_TRUE(body == large);
    EXPECT_FALSE(targetExists());

    server.dropBody("/drop", "first part", 1000);
    try {
        downloadHeld(server.url("/drop"), target(), body, options);
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(ErrorKind::Network, e.kind());
    }
    EXPECT_EQ(targetBytes(), "first part");

    // Broken before the first byte of the body: the file is there, empty.
    std::filesystem::remove(toFsPath(target()));
    server.dropBody("/drop-at-once", "", 1000);
    EXPECT_THROW(downloadHeld(server.url("/drop-at-once"), target(), body, options), Exception);
    EXPECT_TRUE(targetExists());
    EXPECT_EQ(targetBytes(), "");
}

TEST_F(HttpClientTest, GivesUpOnASilentServerAfterTheReceiveTimeout) {
    options.receiveTimeout = 200ms;
    server.hang("/hang");
    server.stallBody("/stall", "head", 100);
    for (auto path : {"/hang", "/stall"}) {
        SCOPED_TRACE(path);
        expectNetworkFailure(failureOf(server.url(path)), CurlTimedOut, L"服务器长时间没有发送数据：");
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
    expectNetworkFailure(failureOf(url), CurlCouldntConnect, L"无法连接到服务器：");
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
    const std::wstring path = target() + L".missing/file";
    try {
        downloadToFile(server.url("/a"), path, options);
        FAIL() << "no failure";
    } catch (const IOException& e) {
        EXPECT_EQ(e.kind(), ErrorKind::System);
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_TRUE(e.message().starts_with(L"无法创建文件“" + path + L"”：")) << e.what();
    }
}

// A secure connection that cannot be made (here to a proxy that speaks plain
// HTTP) is a failure of its own kind.
TEST_F(HttpClientTest, TellsAFailedSecureConnectionApart) {
    server.serve("blog.163.com/a.html", "a");
    options.proxy = "https://127.0.0.1:" + std::to_string(server.port());
    const auto error = failureOf(L"http://blog.163.com/a.html");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Tls) << error->what();
    EXPECT_EQ(error->code(), CurlSslConnectError);
    EXPECT_TRUE(error->message().starts_with(L"无法建立安全连接：")) << error->what();
    EXPECT_FALSE(targetExists());
}

// https: a server whose certificate comes from an authority made for the test.
class HttpsClientTest : public HttpClientTest {
protected:
    // A TLS server presenting a certificate for these names.
    std::unique_ptr<TestServer> secureServer(const test::TlsIdentity& identity) {
        auto secure = std::make_unique<TestServer>(identity);
        secure->serve("/a.html", "secret");
        return secure;
    }
    test::TestAuthority authority;
};

TEST_F(HttpsClientTest, FetchesOverTlsWithATrustedAuthority) {
    const auto secure = secureServer(authority.issue({"127.0.0.1"}));
    options.proxy = "";
    options.caFile = fromFsPath(authority.caFile());
    const std::wstring url = L"HTTPS" + secure->url("/a.html").substr(5);
    EXPECT_EQ(downloadToFile(url, target(), options), secure->url("/a.html"));
    EXPECT_EQ(targetBytes(), "secret");

    // An http address that moved to https is followed like any redirect.
    server.redirect("/old.html", toUtf8(secure->url("/a.html")), 301);
    EXPECT_EQ(downloadToFile(server.url("/old.html"), target(), options), secure->url("/a.html"));
}

TEST_F(HttpsClientTest, RefusedCertificatesNameTheirCauseUnlessChecksAreOff) {
    struct Case {
        test::TlsIdentity identity;
        bool trusted;  // the test's authority is given
        std::wstring cause;
    };
    const Case cases[] = {
        {authority.issue({"127.0.0.1"}), false, L"无法建立安全连接，网站证书的签发机构不受信任"},
        {authority.issue({"127.0.0.1"}, true), true, L"无法建立安全连接，网站的证书已过期"},
        {authority.issue({"blog.example.com"}), true, L"无法建立安全连接，网站的证书与网站名称不符"},
        {authority.selfSigned({"127.0.0.1"}), true, L"无法建立安全连接，网站的证书是自己签发的，不受信任"},
    };
    options.proxy = "";
    for (const auto& c : cases) {
        const auto secure = secureServer(c.identity);
        SCOPED_TRACE(toUtf8(c.cause));
        options.caFile = c.trusted ? fromFsPath(authority.caFile()) : L"";
        options.verifyPeer = true;
        const auto error = failureOf(secure->url("/a.html"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::Tls);
        EXPECT_TRUE(error->message().starts_with(c.cause + L"：")) << error->what();
        EXPECT_FALSE(targetExists());
        EXPECT_EQ(secure->hits("/a.html"), 0);

        options.verifyPeer = false;
        EXPECT_EQ(downloadToFile(secure->url("/a.html"), target(), options), secure->url("/a.html"));
        EXPECT_EQ(targetBytes(), "secret");
        std::filesystem::remove(toFsPath(target()));
    }
}

TEST_F(HttpsClientTest, AProxyCarriesHttpsThroughConnect) {
    const auto secure = secureServer(authority.issue({"blog.example.com"}));
    secure->serve("blog.example.com/a.html", "secret");
    test::TunnelProxy proxy(secure->port(), server.port());
    server.serve("blog.example.com/plain.html", "plain");
    options.proxy = proxy.address();
    options.caFile = fromFsPath(authority.caFile());
    EXPECT_EQ(downloadToFile(L"https://blog.example.com/a.html", target(), options), L"https://blog.example.com/a.html");
    EXPECT_EQ(targetBytes(), "secret");
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{"blog.example.com:443"});
    EXPECT_EQ(secure->requests().at(0).host, "blog.example.com");
    // Plain http through the same proxy still goes as a proxy request.
    EXPECT_EQ(downloadToFile(L"http://blog.example.com/plain.html", target(), options),
              L"http://blog.example.com/plain.html");
    EXPECT_EQ(targetBytes(), "plain");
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

// What libcurl's own URL parser makes of `url`, less user name, password
// and fragment.
std::optional<std::string> parsedByLibcurl(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT})
        curl_url_set(handle.get(), part, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string written(text);
    curl_free(text);
    return written;
}

TEST(RequestAddress, IsWhatLibcurlsParserMakesOfTheAddress) {
    // Addresses put together from parts that libcurl keeps, rewrites or
    // refuses: letter case, IPv4 forms, default and odd ports, dot segments,
    // percent escapes, empty queries, fragments, user names.
    const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "Https://", "ftp://"};
    const std::vector<std::string> hosts = {"example.com", "Example.COM",    "127.0.0.1", "127.1",        "0x7f.0.0.1",
                                            "1.2.3.256",   "01.2.3.4",       "10.0.0.01", "a..b",         "-a.b",
                                            "a.b.",        "xn--fsq.com",    "a_b.com",   "user:pw@host", "h",
                                            "1host.net",   "255.255.255.255"};
    const std::vector<std::string> ports = {"",   "",       "",       ":80", ":443", ":8080",
                                            ":0", ":65535", ":65536", ":08", ":",    ":1x"};
    const std::vector<std::string> segments = {"",   ".", "..", "a", "%41", "%zz", "%", "%4", "b.html", "~x",
                                               "\"", "<", "{",  "|", "\\",  "^",   "`", "[",  "]",      "!$&'()*+,;=:@",
                                               ".a", "a."};
    const std::vector<std::string> queries = {"", "", "?", "?a=1", "?a?b/c", "?%2", "?x=%41&y=.", "?|"};
    const std::vector<std::string> fragments = {"", "", "#", "#f", "#a?b"};
    std::mt19937 generator(20261213);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(generator)];
    };
    for (int i = 0; i < 20000; ++i) {
        std::string url = pick(schemes) + pick(hosts) + pick(ports);
        const auto depth = std::uniform_int_distribution<int>(0, 3)(generator);
        for (int d = 0; d < depth; ++d) url += "/" + pick(segments);
        if (depth > 0 || generator() % 2) url += pick(queries);
        url += pick(fragments);
        EXPECT_EQ(requestAddress(fromUtf8(url)), parsedByLibcurl(url)) << url;
    }
}

}  // namespace
}  // namespace qk::http
