#pragma once

// An HTTP server on 127.0.0.1 for tests, running in its own thread.
//
// Routes are written "host/path" ("blog.163.com/index.html") or "/path" for the
// default host, which answers plain requests to 127.0.0.1:PORT. The server
// also answers proxy requests ("GET http://blog.163.com/x HTTP/1.1") and
// dispatches them on the host of the target, so a client configured with
// proxy() reaches any host name here. A route ending in "*" matches every path
// that starts with what comes before it. Paths are matched as sent (still
// percent-encoded) and without the query. Unknown routes answer 404.
//
// Stalled, hanging and slow routes release as soon as the server stops; the
// destructor stops the server, closes open connections and joins its thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_tls.h"

namespace qk::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string host;   // lower case, without port; "" for the default host
    std::string path;   // as sent, without the query
    std::string query;  // without "?"
    bool proxied = false;  // the target was in absolute form
    int remotePort = 0;    // the client's port: one per connection
    httplib::Headers headers;

    [[nodiscard]] std::string header(const std::string& name) const;
};

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestServer();
    // The same server over TLS, presenting `identity`: url() gives https addresses.
    explicit TestServer(const TlsIdentity& identity);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    // "http://127.0.0.1:PORT": the server as a proxy (HttpOptions::proxy).
    [[nodiscard]] std::string proxy() const;
    // Address of `path` on the default host: L"http://127.0.0.1:PORT/path"
    // (https for a TLS server).
    [[nodiscard]] std::wstring url(std::string_view path = "/") const;

    // Any answer: the handler fills the response.
    void handle(std::string_view route, Handler handler);
    // A fixed body.
    void serve(std::string_view route, std::string body, std::string contentType = "text/html",
               int status = 200);
    // A status with a short body ("" for none).
    void status(std::string_view route, int status, std::string body = {});
    // A redirect; an empty location sends no Location header at all.
    void redirect(std::string_view route, std::string location, int status = 302);
    // The files under `folder`, for every path below `route` ("host/prefix/" or
    // "/"); a folder's index.html answers for the folder.
    void serveFolder(std::string_view route, std::filesystem::path folder);
    // Reads the request and never answers (until the server stops).
    void hang(std::string_view route);
    // Answers `body` once open(route) was called; until then (or until the
    // server stops) the request waits.
    void gate(std::string_view route, std::string body);
    void open(std::string_view route);
    // Announces `declaredLength` bytes, sends `head`, then sends nothing more.
    void stallBody(std::string_view route, std::string head, std::size_t declaredLength);
    // Announces `declaredLength` bytes, sends `head`, then closes the connection.
    void dropBody(std::string_view route, std::string head, std::size_t declaredLength);
    // Sends `body` in pieces of `chunk` bytes, waiting `interval` before each.
    void trickle(std::string_view route, std::string body, std::size_t chunk,
                 std::chrono::milliseconds interval);
    // 401 with a Basic challenge unless the request carries these credentials.
    void requireBasicAuth(std::string_view route, std::string user, std::string password,
                          std::string body);
    // 401 with a Digest challenge (MD5, qop=auth) unless the request carries a
    // valid answer for these credentials.
    void requireDigestAuth(std::string_view route, std::string user, std::string password,
                           std::string body);

    // Every request received so far, in order.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // How many requests reached `route` ("host/path" or "/path", exact path).
    [[nodiscard]] int hits(std::string_view route) const;
    // How many answers with `status` were given so far, on any route.
    [[nodiscard]] int answers(int status) const;
    // Blocks until a request reaches `route`, or `timeout` passes; true when one did.
    bool waitForHit(std::string_view route, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until `count` requests have reached `route`, or `timeout` passes.
    bool waitForHits(std::string_view route, int count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until `count` requests have arrived in all, or `timeout` passes.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits up to `timeout` unless the server is stopping; true when stopping.
    // For handlers that pause.
    bool waitForStop(std::chrono::milliseconds timeout) const;

private:
    struct Route {
        std::string host;
        std::string path;
        bool prefix = false;
        Handler handler;
    };

    TestServer(std::unique_ptr<httplib::Server> server, std::string scheme);
    void dispatch(const httplib::Request& request, httplib::Response& response);
    [[nodiscard]] int countHits(std::string_view route) const;  // under m_mutex
    void closeConnections() const;

    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme;  // of url(): "http" or "https"
    int m_port = 0;
    std::thread m_thread;
    bool m_listenEnded = false;  // guarded by m_mutex

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;  // stopping, listening ended, a request arrived
    bool m_stopping = false;
    std::vector<Route> m_routes;  // later registrations win
    std::set<std::string> m_openGates;
    std::vector<RecordedRequest> m_requests;
    std::map<int, int> m_answers;  // by status
};

}  // namespace qk::test
