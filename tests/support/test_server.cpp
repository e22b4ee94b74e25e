/*
 * Runs a loopback HTTP or HTTPS server for tests, with routes added at run time that serve fixed
 * bodies, folders, redirects and authentication challenges, or bodies that are slow, stalled or
 * cut off. Every GET goes through dispatch, which records the request, picks the most recently
 * added matching route and counts the answer's status. One mutex and one condition variable guard
 * the request list, routes, answer counts, opened gates and stop flag. So the wait helpers wake
 * whenever a request arrives, a gate opens or the server starts stopping. Requests sent as to a
 * proxy are recorded under the host in their absolute target, so one server can answer for many
 * host names.
 */
#include "support/test_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/evp.h>

namespace qk::test {
namespace {

using namespace std::chrono_literals;

std::string toLower(std::string text) {
    // The lambda takes unsigned char so bytes above 127 reach tolower as non-negative values.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && toLower(std::string(text.substr(0, prefix.size()))) == prefix;
}

// "host:port" -> "host" (lower case); loopback names become the default host "".
std::string hostName(std::string_view authority) {
    auto host = std::string(authority);
    // The colon is cut only when no ']' follows it: "example.com:8080" gives "example.com" and
    // "[::1]:80" gives "[::1]", while a bare "[::1]" keeps its colons.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.resize(colon);
    host = toLower(host);
    // Loopback names map to "", the host that splitRoute gives for a route written as "/path", so
    // such routes match direct requests.
    if (host == "127.0.0.1" || host == "localhost") host.clear();
    return host;
}

// Host, path and query of a request, from an absolute-form target when the
// request came as to a proxy, otherwise from the Host header.
RecordedRequest describe(const httplib::Request& request) {
    RecordedRequest r;
    r.method = request.method;
    r.headers = request.headers;
    r.remotePort = request.remote_port;
    std::string_view target = request.target;
    if (startsWithNoCase(target, "http://")) {
        r.proxied = true;
        target.remove_prefix(7);
        auto end = target.find_first_of("/?");
        r.host = hostName(target.substr(0, end));
        target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    } else {
        r.host = hostName(request.get_header_value("Host"));
    }
    auto question = target.find('?');
    r.path = std::string(target.substr(0, question));
    // A path is made to start with '/', so routes, which always carry one, can compare with it.
    if (r.path.empty() || r.path.front() != '/') r.path.insert(0, "/");
    if (question != std::string_view::npos) r.query = std::string(target.substr(question + 1));
    return r;
}

// "host/path" or "/path" -> host and path.
std::pair<std::string, std::string> splitRoute(std::string_view route) {
    auto slash = route.find('/');
    // "example.com/a" gives {"example.com", "/a"}, "/a" gives {"", "/a"} and a bare "example.com"
    // gives {"example.com", "/"}; only the host is lowered.
    if (slash == std::string_view::npos) return {toLower(std::string(route)), "/"};
    return {toLower(std::string(route.substr(0, slash))), std::string(route.substr(slash))};
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits is copied as is; "a%20b" becomes "a b" and '+'
        // stays '+'.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string contentTypeOf(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".htm", "text/html"},       {".css", "text/css"},
        {".js", "application/javascript"}, {".xml", "text/xml"}, {".txt", "text/plain"},
        {".png", "image/png"},  {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},  {".swf", "application/x-shockwave-flash"},
        {".mp3", "audio/mpeg"}, {".wma", "audio/x-ms-wma"}};
    // The extension is lowered first, so ".PNG" still maps to image/png; unknown extensions fall
    // back to application/octet-stream.
    auto it = types.find(toLower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL; for 5 bytes the buffer is 4*((5+2)/3)+1 = 9 and the returned 8 trims the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string md5Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string hex;
    // Each digest byte becomes two lower-case hex digits, high nibble first.
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// The name="value" / name=value pairs after "Digest ".
std::map<std::string, std::string> digestFields(std::string_view header) {
    std::map<std::string, std::string> fields;
    // Names are lowered, values kept as sent; a quoted value may contain commas, and an
    // unterminated quote takes the rest of the header.
    if (!startsWithNoCase(header, "digest ")) return fields;
    header.remove_prefix(7);
    std::size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
        auto eq = header.find('=', i);
        // Text with no further '=' ends parsing; any pairs read so far are kept.
        if (eq == std::string_view::npos) break;
        auto name = toLower(std::string(header.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < header.size() && header[i] == '"') {
            auto close = header.find('"', i + 1);
            value = std::string(header.substr(i + 1, close - i - 1));
            i = close == std::string_view::npos ? header.size() : close + 1;
        } else {
            auto comma = header.find(',', i);
            value = std::string(header.substr(i, comma - i));
            i = comma == std::string_view::npos ? header.size() : comma;
        }
        fields[name] = value;
    }
    return fields;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    // Gives an empty string when no header of that name was received.
    return it == headers.end() ? std::string() : it->second;
}

TestServer::TestServer() : TestServer(std::make_unique<httplib::Server>(), "http") {}

// The certificate and key are handed to httplib::SSLServer, and the delegated constructor checks
// that they loaded.
TestServer::TestServer(const TlsIdentity& identity)
    : TestServer(std::make_unique<httplib::SSLServer>(identity.certificate.c_str(), identity.privateKey.c_str()),
                 "https") {}

TestServer::TestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : m_server(std::move(server)), m_scheme(std::move(scheme)) {
    if (!m_server->is_valid()) throw std::runtime_error("test server: cannot load its certificate");
    // The default pool has as few as eight threads; stalled routes and many
    // worker connections need more. The server takes ownership of the pool.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A kept-alive connection can then carry any number of requests a test makes without the
    // server closing it.
    m_server->set_keep_alive_max_count(100'000);
    m_server->set_tcp_nodelay(true);  // headers and body go out without waiting for an acknowledgement
    // Only GET requests are routed; the pattern ".*" sends each one to dispatch, which does all
    // matching itself.
    m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    });
    // bind_to_any_port picks a free port; a non-positive result means binding failed.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    // The listen loop runs on its own thread; m_listenEnded tells the constructor and destructor
    // when it has returned.
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        std::lock_guard lock(m_mutex);
        m_listenEnded = true;
        m_changed.notify_all();
    });
    // stop() only takes effect once the server runs.
    while (!m_server->is_running()) {
        std::unique_lock lock(m_mutex);
        // If listening already ended, for example after a failure, the loop stops instead of
        // waiting for a start that never comes.
        if (m_listenEnded) break;
        // is_running is not signalled through m_changed, so this polls every millisecond.
        m_changed.wait_for(lock, 1ms);
    }
}

TestServer::~TestServer() {
    {
        std::lock_guard lock(m_mutex);
        // Setting m_stopping first wakes handlers blocked in hang, gate, stallBody and trickle, so
        // their worker threads can finish.
        m_stopping = true;
    }
    m_changed.notify_all();
    // The server leaves a kept-alive connection only after its idle time-out;
    // closing the connections ends that wait at once.
    m_server->stop();
    // Connections can still be accepted while stopping, so they are closed again every 10 ms until
    // the listen loop has returned.
    for (;;) {
        closeConnections();
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, 10ms, [this] { return m_listenEnded; })) break;
    }
    m_thread.join();
}

void TestServer::closeConnections() const {
    // Sockets of this process accepted on our port: local port ours and a peer.
    std::error_code error;
    // This reads Linux's /proc; if the directory cannot be read, error is set and nothing is
    // closed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Entries that are not IPv4 sockets with our port as their local port are skipped; test
        // clients connecting to us have our port only as their peer port.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != m_port)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        // The listening socket has no peer, so it is left to stop().
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        // shutdown ends the connection but leaves the descriptor for the server to close itself.
        shutdown(fd, SHUT_RDWR);
    }
}

// Always plain http, the form a client uses as a proxy address even when this server speaks HTTPS.
std::string TestServer::proxy() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::wstring TestServer::url(std::string_view path) const {
    auto text = m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    return {text.begin(), text.end()};  // addresses in tests are ASCII
}

bool TestServer::waitForStop(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // Handlers use this as an interruptible sleep: true as soon as the destructor begins, false
    // when the timeout passes first.
    return m_changed.wait_for(lock, timeout, [this] { return m_stopping; });
}

void TestServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    // The request is described before locking, so parsing does not hold the mutex.
    auto described = describe(request);
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(described);
        // Routes are searched from the newest, so a later route overrides an earlier one: after
        // "/a*" then "/a/b", a request for "/a/b" uses the second and "/a/c" the first.
        for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
            if (it->host != described.host) continue;
            if (it->prefix ? described.path.starts_with(it->path) : described.path == it->path) {
                handler = it->handler;
                break;
            }
        }
    }
    m_changed.notify_all();  // for waitForHit and waitForRequests
    if (handler) {
        // Handlers run without the lock, so a slow or waiting handler does not block other
        // requests or the test's queries.
        handler(request, response);
    } else {
        response.status = 404;
        response.set_content("not found", "text/plain");
    }
    // Counted before the answer goes out, so a client that has it sees it counted.
    std::lock_guard lock(m_mutex);
    // A handler that sets no status leaves -1, which is counted as 200.
    ++m_answers[response.status == -1 ? 200 : response.status];
}

void TestServer::handle(std::string_view route, Handler handler) {
    auto [host, path] = splitRoute(route);
    bool prefix = path.ends_with('*');
    if (prefix) path.pop_back();
    std::lock_guard lock(m_mutex);
    m_routes.push_back({std::move(host), std::move(path), prefix, std::move(handler)});
}

void TestServer::serve(std::string_view route, std::string body, std::string contentType, int status) {
    handle(route, [body = std::move(body), contentType = std::move(contentType), status](
                      const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, contentType);
    });
}

void TestServer::status(std::string_view route, int status, std::string body) {
    handle(route, [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        // An empty body sends no content, only the status.
        if (!body.empty()) response.set_content(body, "text/plain");
    });
}

void TestServer::redirect(std::string_view route, std::string location, int status) {
    handle(route, [location = std::move(location), status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        // An empty location omits the Location header, giving a redirect status with nowhere to
        // go.
        if (!location.empty()) response.set_header("Location", location);
        response.set_content("moved", "text/plain");
    });
}

void TestServer::serveFolder(std::string_view route, std::filesystem::path folder) {
    auto [host, prefix] = splitRoute(route);
    // The added slash makes "/site" serve "/site/x" but not "/sitex"; "/site" itself no longer
    // matches.
    if (!prefix.ends_with('/')) prefix += '/';
    handle(host + prefix + "*", [this, prefix, folder = std::move(folder)](const httplib::Request& request,
                                                                          httplib::Response& response) {
        // The prefix is cut before decoding: "/site/a%20b.html" gives "a b.html", read from
        // folder/"a b.html".
        auto relative = percentDecode(describe(request).path.substr(prefix.size()));
        std::filesystem::path file = folder;
        for (const auto& part : std::filesystem::path(relative)) {
            // A ".." part answers 403 and root parts are skipped, so the file path is built from
            // the remaining parts beneath folder.
            if (part == ".." || part == "/") {
                if (part == "..") return void(response.status = 403);
                continue;
            }
            file /= part;
        }
        // A folder is answered with its index.html, or 404 when that is absent.
        if (std::filesystem::is_directory(file)) file /= "index.html";
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        response.set_content(bytes.str(), contentTypeOf(file));
    });
}

void TestServer::hang(std::string_view route) {
    handle(route, [this](const httplib::Request&, httplib::Response& response) {
        // The request is held until the destructor starts, or an hour passes; the 503 is set only
        // after that.
        waitForStop(std::chrono::hours(1));
        response.status = 503;
    });
}

void TestServer::gate(std::string_view route, std::string body) {
    // The gate is keyed by the route text exactly as given, so open must receive the identical
    // string, without lowering.
    handle(route, [this, gateName = std::string(route), body = std::move(body)](const httplib::Request&,
                                                                                httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        // Waiting releases the mutex; it ends when open names this gate or the server stops.
        m_changed.wait(lock, [&] { return m_openGates.contains(gateName) || m_stopping; });
        response.set_content(body, "text/html");
    });
}

void TestServer::open(std::string_view route) {
    {
        std::lock_guard lock(m_mutex);
        // Gates stay open, so later requests through the same gate pass at once.
        m_openGates.emplace(route);
    }
    m_changed.notify_all();
}

void TestServer::stallBody(std::string_view route, std::string head, std::size_t declaredLength) {
    handle(route, [this, head = std::move(head), declaredLength](const httplib::Request&,
                                                                 httplib::Response& response) {
        // The declared length goes out as the body size, but only head is sent; the next call, at
        // offset head.size(), blocks until the server stops and then aborts the response.
        response.set_content_provider(
            declaredLength, "application/octet-stream",
            [this, head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                waitForStop(std::chrono::hours(1));
                return false;
            });
    });
}

void TestServer::dropBody(std::string_view route, std::string head, std::size_t declaredLength) {
    handle(route, [head = std::move(head), declaredLength](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(declaredLength, "application/octet-stream",
                                      [head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset < head.size())
                                              return sink.write(head.data() + offset, head.size() - offset);
                                          return false;  // closes the connection mid-body
                                      });
    });
}

void TestServer::trickle(std::string_view route, std::string body, std::size_t chunk,
                         std::chrono::milliseconds interval) {
    handle(route, [this, body = std::move(body), chunk, interval](const httplib::Request&,
                                                                  httplib::Response& response) {
        // Each call first waits interval, stopping early with false if the server is shutting
        // down, then writes at most chunk bytes; a 10-byte body with chunk 4 is sent as 4, 4 and 2
        // bytes.
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [this, body, chunk, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (waitForStop(interval)) return false;
                return sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
            });
    });
}

void TestServer::requireBasicAuth(std::string_view route, std::string user, std::string password,
                                  std::string body) {
    // Computed once; the header must match exactly, so user "u" with password "p" needs "Basic
    // dTpw".
    auto expected = "Basic " + base64(user + ":" + password);
    handle(route, [expected, body = std::move(body)](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") == expected) {
            response.set_content(body, "text/html");
            return;
        }
        response.status = 401;
        response.set_header("WWW-Authenticate", "Basic realm=\"quillkeep-test\"");
        response.set_content("unauthorised", "text/plain");
    });
}

void TestServer::requireDigestAuth(std::string_view route, std::string user, std::string password,
                                   std::string body) {
    static constexpr std::string_view realm = "quillkeep-test";
    static constexpr std::string_view nonce = "5f1d0c3a9e7b4f2a";
    handle(route, [user = std::move(user), password = std::move(password), body = std::move(body)](
                      const httplib::Request& request, httplib::Response& response) {
        auto fields = digestFields(request.get_header_value("Authorization"));
        // Looking up a missing field with operator[] yields an empty string, so an absent username
        // or a different nonce fails straight to the challenge.
        if (fields["username"] == user && fields["nonce"] == nonce) {
            // HA1 hashes user:realm:password and HA2 hashes method:uri, taking the uri the client
            // sent rather than the request path.
            auto ha1 = md5Hex(user + ":" + std::string(realm) + ":" + password);
            auto ha2 = md5Hex(request.method + ":" + fields["uri"]);
            // Without qop the response hashes HA1:nonce:HA2; with qop it also takes nc, cnonce and
            // qop, in the order the client must use.
            auto expected = fields["qop"].empty()
                                ? md5Hex(ha1 + ":" + fields["nonce"] + ":" + ha2)
                                : md5Hex(ha1 + ":" + fields["nonce"] + ":" + fields["nc"] + ":" + fields["cnonce"] +
                                         ":" + fields["qop"] + ":" + ha2);
            if (fields["response"] == expected) {
                response.set_content(body, "text/html");
                return;
            }
        }
        response.status = 401;
        // Every failure repeats the same challenge with the fixed realm and nonce, offering qop
        // auth.
        response.set_header("WWW-Authenticate", "Digest realm=\"" + std::string(realm) + "\", nonce=\"" +
                                                    std::string(nonce) + "\", qop=\"auth\", algorithm=MD5");
        response.set_content("unauthorised", "text/plain");
    });
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller may read it while requests keep arriving.
    return m_requests;
}

// Zero for a status never answered.
int TestServer::answers(int status) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_answers.find(status);
    return found == m_answers.end() ? 0 : found->second;
}

int TestServer::hits(std::string_view route) const {
    std::lock_guard lock(m_mutex);
    // Matching is exact on host and path: a trailing '*' is not treated as a prefix here, and the
    // query is ignored.
    return countHits(route);
}

bool TestServer::waitForHit(std::string_view route, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // dispatch notifies after recording each request, which wakes this check.
    return m_changed.wait_for(lock, timeout, [&] { return countHits(route) > 0; });
}

bool TestServer::waitForHits(std::string_view route, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return countHits(route) >= count; });
}

bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

int TestServer::countHits(std::string_view route) const {
    // The caller must hold m_mutex; every caller here takes it before calling.
    auto [host, path] = splitRoute(route);
    return static_cast<int>(std::ranges::count_if(
        m_requests, [&](const RecordedRequest& r) { return r.host == host && r.path == path; }));
}

}  // namespace qk::test
