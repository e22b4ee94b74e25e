#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace qk::http {

struct Credentials {
    std::wstring user;
    std::wstring password;
};

// Asked on the downloading thread when a server answers 401; an empty
// optional refuses. May block (a terminal prompt, a dialog on the GUI thread).
using CredentialsCallback = std::function<std::optional<Credentials>(const std::wstring& url)>;

// Credentials that servers have accepted, by site (scheme, host and port), so
// that later requests to a site send them at once (Basic) instead of being
// refused with a 401 first. Shared by every download of one run; every member
// may be called from any thread.
class SiteCredentials {
public:
    // The credentials accepted by the site of the http address `url`, if any.
    [[nodiscard]] std::optional<Credentials> find(std::wstring_view url) const;
    void remember(std::wstring_view url, Credentials credentials);
    void forget(std::wstring_view url);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Credentials> m_bySite;  // "scheme://host:port", host in lower case
};

// Holds and stops downloads in progress from another thread (Pause and Stop).
// Shared by the thread that owns a run and its workers; every member may be
// called from any thread.
class TransferControl {
public:
    void pause();
    void resume();
    // Ends every transfer using this control promptly; a stopped transfer
    // throws DownloadAborted. Stays aborted until reset().
    void abort();
    void reset();
    [[nodiscard]] bool isPaused() const;
    [[nodiscard]] bool isAborted() const;
    // Blocks while paused. Returns false when aborted.
    bool waitWhilePaused() const;
    // Waits `duration` unless aborted first. Returns false when aborted.
    bool waitUnlessAborted(std::chrono::milliseconds duration) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_paused = false;
    bool m_aborted = false;
};

// Spaces the requests to each host, for servers that throttle: a request to
// a host starts at least `interval` after the previous one to that host
// started. Shared by every download of a run; every member may be called
// from any thread.
class RequestPacer {
public:
    explicit RequestPacer(std::chrono::milliseconds interval) : m_interval(interval) {}

    [[nodiscard]] std::chrono::milliseconds interval() const { return m_interval; }
    // Takes the next turn of `host` (a host name, any letter case) and returns
    // how long the caller has to wait for it.
    [[nodiscard]] std::chrono::milliseconds reserve(std::string_view host);

private:
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_nextTurn;  // by host in lower case
};

class RobotsPolicy;

// What a download says before it waits for a server that asked to be asked
// again later: 429 Too Many Requests, or 503 with a Retry-After header.
struct ServerBusy {
    std::wstring url;                  // the address being fetched
    long status = 0;                   // 429 or 503
    std::chrono::milliseconds wait{};  // how long it waits now (Retry-After, capped)
    int attempt = 0;                   // 1 before the first retry, 2 before the second, ...

    bool operator==(const ServerBusy&) const = default;
};

// "Quillkeep/VERSION": the agent named in every request unless told otherwise.
[[nodiscard]] std::string defaultUserAgent();

// Options of a download. Defaults are those of the system's request.
struct HttpOptions {
    std::chrono::milliseconds connectTimeout{30'000};  // to establish a connection
    std::chrono::milliseconds receiveTimeout{30'000};  // without receiving any data
    int connectRetries = 2;                            // further attempts when connecting fails
    std::chrono::milliseconds retryDelay{3'000};       // wait before each retry
    // Unset: http_proxy / no_proxy from the environment. "": no proxy at all.
    // Otherwise the proxy's address, e.g. "http://127.0.0.1:8080", used for every host.
    std::optional<std::string> proxy;
    CredentialsCallback credentials;                   // empty: a 401 is refused
    // Optional: credentials accepted with Basic are remembered here and sent
    // at once on every later request to the same site.
    std::shared_ptr<SiteCredentials> siteCredentials;
    std::shared_ptr<TransferControl> control;          // optional pause / abort
    bool reuseConnection = true;                       // false: close the connection after the download
    bool verifyPeer = true;                            // false: https accepts any certificate
    std::wstring caFile;                               // a further authority (PEM) besides the system's
    std::string userAgent = defaultUserAgent();        // the User-Agent header
    // A server that answers 429, or 503 with Retry-After, is asked again up to
    // `busyRetries` times, each time after the wait it asked for (5 seconds
    // when a 429 names none), at most `maxRetryAfter`.
    int busyRetries = 3;
    std::chrono::milliseconds maxRetryAfter{60'000};
    // Called on the downloading thread before each such wait; may be empty.
    std::function<void(const ServerBusy&)> onServerBusy;
    // Optional: the pause between two requests to the same host.
    std::shared_ptr<RequestPacer> pacer;
    // Optional: obey the sites' robots.txt; a refused address fails.
    std::shared_ptr<RobotsPolicy> robots;
    std::uint64_t maxBodyBytes = 0;        // 0: any size; a longer body fails (kind TooLarge)
    std::int64_t maxBytesPerSecond = 0;    // 0: as fast as it comes; otherwise the receiving speed
};

// Thrown when a TransferControl aborted the download: a Stop, not a failure.
class DownloadAborted : public Exception {
public:
    DownloadAborted() : Exception(ErrorKind::Stopped, 0, L"下载已停止。") {}
};

// Downloads `url` (http or https) into the file `path`, following at most one
// 301/302/303 redirect (to http or https). https certificates are checked
// against the system's authorities and `caFile` unless `verifyPeer` is false;
// a proxy carries https through CONNECT. Returns the address whose body was written: `url`
// itself, or the redirect's Location. The file is created only once a 200
// answer arrives. Each calling thread keeps one connection alive between its
// downloads. Every request waits for its turn at the host when a pacer is
// set; every wait (a turn, a busy server, a connection retry) ends at once
// when `control` is aborted.
//
// Throws DownloadAborted on abort, otherwise Exception of kind
//   Application  for the system's own refusals (an address that is not http,
//                a redirect that cannot be followed, credentials refused, an
//                address the site's robots.txt refuses when it is obeyed);
//   HttpStatus   for an answer other than 200 (429 and 503 once the retries
//                for a busy server are spent), the status as the code;
//   TooLarge     for a body longer than HttpOptions::maxBodyBytes;
//   Network, Tls for a transfer that failed, libcurl's code;
//   System       (an IOException) when the file cannot be created or written.
// A file created before a failure stays with the bytes received so far.
// `written`, when given, gets the size of the file saved.
std::wstring downloadToFile(const std::wstring& url, const std::wstring& path, const HttpOptions& options = {},
                            std::uint64_t* written = nullptr);

// The address libcurl is asked for when `url` is fetched: as libcurl's URL
// parser writes it, without user name, password and fragment, which are never
// sent; non-ASCII characters, spaces and controls percent-encoded as UTF-8.
// Nothing when `url` is no absolute address libcurl can parse.
std::optional<std::string> requestAddress(const std::wstring& url);

// As downloadToFile, but the body of the 200 answer comes back in `body`
// instead of being written, and the caller writes the file (a page rewritten
// before it is written once). A download that fails after its answer began
// still leaves the bytes received so far in the file.
std::wstring downloadHeld(const std::wstring& url, const std::wstring& path, std::string& body,
                          const HttpOptions& options = {});

// As downloadHeld, for a document that is only read, never saved: no file is
// written, also when the download fails.
std::wstring downloadToMemory(const std::wstring& url, std::string& body, const HttpOptions& options = {});

}  // namespace qk::http
