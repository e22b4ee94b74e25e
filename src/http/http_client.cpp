#include "http/http_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "platform/files.h"
#include "platform/text.h"

namespace qk::http {

// ---------------------------------------------------------------- TransferControl

void TransferControl::pause() {
    std::lock_guard lock(m_mutex);
    m_paused = true;
}

void TransferControl::resume() {
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_changed.notify_all();
}

void TransferControl::abort() {
    {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
    }
    m_changed.notify_all();
}

void TransferControl::reset() {
    {
        std::lock_guard lock(m_mutex);
        m_aborted = false;
        m_paused = false;
    }
    m_changed.notify_all();
}

bool TransferControl::isPaused() const {
    std::lock_guard lock(m_mutex);
    return m_paused;
}

bool TransferControl::isAborted() const {
    std::lock_guard lock(m_mutex);
    return m_aborted;
}

bool TransferControl::waitWhilePaused() const {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_paused || m_aborted; });
    return !m_aborted;
}

bool TransferControl::waitUnlessAborted(std::chrono::milliseconds duration) const {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, duration, [this] { return m_aborted; });
}

// ---------------------------------------------------------------- downloading

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long StatusOk = 200;
constexpr long StatusUnauthorized = 401;
// How long the transfer loop sleeps at most before it looks at the control.
constexpr auto ControlInterval = 50ms;

constexpr wchar_t UrlMessage[] = L"url 错误，只能使用 http:// 开头的 url, %s";
constexpr wchar_t PasswordMessage[] = L"访问失败，错误的密码。";
constexpr wchar_t NoLocationMessage[] = L"访问地址被重定向到其它地址，却没有新的地置信息。";
constexpr wchar_t ForeignLocationMessage[] =
    L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：%s，新地址：%s";
constexpr wchar_t NotHttpLocationMessage[] = L"访问地址被重定向到其它地址，新的 URL 地址不属于 HTTP 资源。";
constexpr wchar_t RedirectFailedMessage[] = L"访问地址被重定向到其它地址，连接新地址时发生错误。";
constexpr wchar_t StatusMessage[] = L"访问指定 URL 出错。";

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

void initialiseCurl() {
    static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (globalInit != CURLE_OK) throw Exception(fromUtf8(curl_easy_strerror(globalInit)));
}

// The handles of one thread. The multi handle holds the connection cache, so
// a connection stays alive from one download of the thread to the next.
class ThreadHandles {
public:
    ThreadHandles() {
        initialiseCurl();
        m_multi.reset(curl_multi_init());
        m_easy.reset(curl_easy_init());
        if (!m_multi || !m_easy) throw Exception(L"libcurl: out of memory");
    }

    CURL* easy() const { return m_easy.get(); }
    CURLM* multi() const { return m_multi.get(); }

private:
    // In this order, so the multi handle is cleaned up before the easy one.
    std::unique_ptr<CURL, CurlEasyDeleter> m_easy;
    std::unique_ptr<CURLM, CurlMultiDeleter> m_multi;
};

ThreadHandles& threadHandles() {
    thread_local ThreadHandles handles;
    return handles;
}

// The output file, created on the first byte of a 200 answer.
class OutputFile {
public:
    explicit OutputFile(const std::wstring& path) : m_path(path) {
        m_file = std::fopen(toUtf8(path).c_str(), "wb");
        if (!m_file) fail(errno);
    }
    ~OutputFile() {
        if (m_file) std::fclose(m_file);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False (with the error kept for error()) when the bytes cannot be written.
    bool write(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, m_file) == size) return true;
        m_errno = errno;
        return false;
    }
    [[nodiscard]] int error() const { return m_errno; }

    void close() {
        auto* file = std::exchange(m_file, nullptr);
        if (std::fclose(file) != 0) fail(errno);
    }

    [[noreturn]] void fail(int code) const {
        throw IOException(systemErrorText(fromUtf8(std::strerror(code)) + L": " + m_path, code), code);
    }

private:
    std::wstring m_path;
    std::FILE* m_file = nullptr;
    int m_errno = 0;
};

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const std::wstring* path = nullptr;
    std::optional<OutputFile> file;
    std::optional<IOException> fileError;
    bool connected = false;
    Clock::time_point lastData = Clock::now();
};

bool isOkAnswer(const Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return status == StatusOk;
}

// Creates the file if need be and writes `size` bytes to it; false (with the
// failure kept) when that fails.
bool store(Transfer& t, const char* data, size_t size) {
    try {
        if (!t.file) t.file.emplace(*t.path);
        if (size > 0 && !t.file->write(data, size)) t.file->fail(t.file->error());
        return true;
    } catch (const IOException& e) {
        t.fileError = e;
        return false;
    }
}

size_t onBody(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.lastData = Clock::now();
    if (!isOkAnswer(t)) return size;  // the body of an answer we do not keep
    return store(t, data, size) ? size : CURL_WRITEFUNC_ERROR;
}

// The file is created as soon as the headers of a 200 answer are complete, so
// a body that breaks off before its first byte still leaves an empty file.
size_t onHeader(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.lastData = Clock::now();
    bool endOfHeaders = std::string_view(data, size) == "\r\n" || std::string_view(data, size) == "\n";
    if (endOfHeaders && !t.file && isOkAnswer(t) && !store(t, nullptr, 0)) return 0;
    return size;
}

int onConnected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.lastData = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// A network failure: libcurl's own text and code.
Exception networkError(CURLcode code, const char* detail) {
    auto text = fromUtf8(detail && *detail ? detail : curl_easy_strerror(code));
    return Exception(systemErrorText(text, code));
}

// Bytes outside printable ASCII are sent percent-encoded.
std::string requestTarget(const std::wstring& url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : toUtf8(url)) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "scheme://host..." with a scheme and a host: the scheme, otherwise nothing.
std::optional<std::wstring> absoluteScheme(std::wstring_view url) {
    auto colon = url.find(L"://");
    if (colon == 0 || colon == std::wstring_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        wchar_t c = url[i];
        bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
        if (!letter && !(i > 0 && other)) return std::nullopt;
    }
    auto rest = url.substr(colon + 3);
    auto hostEnd = rest.find_first_of(L"/?#");
    auto authority = rest.substr(0, hostEnd);
    if (authority.empty() || authority.find_first_of(L" \t\r\n") != std::wstring_view::npos) return std::nullopt;
    return foldCase(url.substr(0, colon));
}

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The address libcurl is asked for: `url` without user name, password and
// fragment, which are never sent. Nothing when `url` is no absolute address
// or libcurl cannot parse it (a port that is no number, a space in the host).
std::optional<std::string> requestAddress(const std::wstring& url) {
    if (!absoluteScheme(url)) return std::nullopt;
    initialiseCurl();
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    auto target = requestTarget(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT})
        curl_url_set(parsed.get(), part, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string address(text);
    curl_free(text);
    return address;
}

// An http address with its scheme written "http://".
std::wstring withLowerScheme(std::wstring url) {
    url.replace(0, 4, L"http");
    return url;
}

// A header value as text; bytes that are not UTF-8 (a path in a local
// encoding) are kept percent-encoded so the address still names them.
std::wstring headerText(std::string_view bytes) {
    auto text = fromUtf8(bytes);
    if (toUtf8(text) == bytes) return text;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::wstring out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return out;
}

// The server name of an http address, without user and port.
std::wstring hostOf(std::wstring_view url) {
    auto rest = url.substr(url.find(L"://") + 3);
    auto authority = rest.substr(0, rest.find_first_of(L"/?#"));
    if (auto at = authority.rfind(L'@'); at != std::wstring_view::npos) authority.remove_prefix(at + 1);
    if (auto colon = authority.rfind(L':'); colon != std::wstring_view::npos && authority.back() != L']')
        authority = authority.substr(0, colon);
    return std::wstring(authority);
}

struct Answer {
    long status = 0;
    std::wstring location;  // the Location header of a redirect
};

class Downloader {
public:
    Downloader(const std::wstring& path, const HttpOptions& options)
        : m_handles(threadHandles()), m_path(path), m_options(options) {}

    // Sends the request for `url` and reads the answer; a 200 answer's body
    // goes to the file. Retries a connection that cannot be established.
    Answer get(const std::string& address, const Credentials* credentials) {
        for (int attempt = 0;; ++attempt) {
            Transfer transfer;
            char error[CURL_ERROR_SIZE] = {};
            configure(address, credentials, transfer, error);
            CURLcode code = run(transfer);
            if (transfer.fileError) throw *transfer.fileError;
            if (code == CURLE_OK) return finish(transfer);
            bool connectFailed =
                code == CURLE_COULDNT_CONNECT || (code == CURLE_OPERATION_TIMEDOUT && !transfer.connected);
            if (!connectFailed || attempt >= m_options.connectRetries) throw networkError(code, error);
            waitBeforeRetry();
        }
    }

private:
    void waitBeforeRetry() const {
        if (!m_options.control) {
            std::this_thread::sleep_for(m_options.retryDelay);
        } else if (!m_options.control->waitUnlessAborted(m_options.retryDelay)) {
            throw DownloadAborted();
        }
    }

    void configure(const std::string& address, const Credentials* credentials, Transfer& transfer, char* error) {
        CURL* easy = m_handles.easy();
        curl_easy_reset(easy);  // keeps the live connections
        transfer.easy = easy;
        transfer.path = &m_path;
        curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Quillkeep");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers.get());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
        // A stopped transfer may be in the middle of a name lookup on the
        // threaded resolver. Without this, removing the handle waits for
        // getaddrinfo to return (Curl_resolver_kill in lib/asyn-thread.c),
        // which can hold up the run's end for as long as the lookup lasts;
        // with it libcurl leaves the lookup thread to end on its own
        // (docs/libcurl/opts/CURLOPT_QUICK_EXIT.md).
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, m_options.reuseConnection ? 0L : 1L);
        if (m_options.proxy) {
            curl_easy_setopt(easy, CURLOPT_PROXY, m_options.proxy->c_str());
            if (!m_options.proxy->empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        }
        if (credentials) {
            m_user = toUtf8(credentials->user);
            m_password = toUtf8(credentials->password);
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
            curl_easy_setopt(easy, CURLOPT_USERNAME, m_user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, m_password.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    }

    // Drives the transfer, holding it while paused, ending it on an abort or
    // when no data arrived for the receive time-out.
    CURLcode run(Transfer& transfer) {
        CURLM* multi = m_handles.multi();
        CURL* easy = m_handles.easy();
        curl_multi_add_handle(multi, easy);
        struct Remove {
            CURLM* multi;
            CURL* easy;
            ~Remove() { curl_multi_remove_handle(multi, easy); }
        } remove{multi, easy};

        const auto& control = m_options.control;
        for (;;) {
            if (control) {
                if (control->isPaused()) {
                    if (!control->waitWhilePaused()) throw DownloadAborted();
                    transfer.lastData = Clock::now();  // a hold is no silence of the server
                }
                if (control->isAborted()) throw DownloadAborted();
            }
            int running = 0;
            if (auto code = curl_multi_perform(multi, &running); code != CURLM_OK)
                throw Exception(systemErrorText(fromUtf8(curl_multi_strerror(code)), code));
            if (!running) break;
            if (transfer.connected && Clock::now() - transfer.lastData > m_options.receiveTimeout) {
                auto text = "Timeout was reached: no data received for " +
                            std::to_string(m_options.receiveTimeout.count()) + " ms";
                throw networkError(CURLE_OPERATION_TIMEDOUT, text.c_str());
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(ControlInterval.count()), nullptr);
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
        }
        return CURLE_OK;
    }

    Answer finish(Transfer& transfer) {
        CURL* easy = m_handles.easy();
        Answer answer;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        if (answer.status == StatusOk) {
            if (!transfer.file) transfer.file.emplace(m_path);  // an empty body still gives a file
            transfer.file->close();
        }
        curl_header* location = nullptr;
        if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location->value)
            answer.location = headerText(location->value);
        return answer;
    }

    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    ThreadHandles& m_handles;
    const std::wstring& m_path;
    const HttpOptions& m_options;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers{curl_slist_append(nullptr, "Accept: */*")};
    std::string m_user;
    std::string m_password;
};

}  // namespace

std::wstring downloadToFile(const std::wstring& url, const std::wstring& path, const HttpOptions& options) {
    auto address = requestAddress(url);
    if (!address || absoluteScheme(url) != L"http") throw Exception(format(UrlMessage, url));

    Downloader downloader(path, options);
    auto answer = downloader.get(*address, nullptr);

    if (answer.status == StatusUnauthorized) {
        auto credentials = options.credentials ? options.credentials(url) : std::nullopt;
        // A question answered by a stop is no wrong password.
        if (options.control && options.control->isAborted()) throw DownloadAborted();
        if (!credentials) throw Exception(PasswordMessage);
        answer = downloader.get(*address, &*credentials);
    }

    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
        const auto& location = answer.location;
        if (location.empty()) throw Exception(NoLocationMessage);
        auto newAddress = requestAddress(location);
        if (!newAddress) throw Exception(format(ForeignLocationMessage, hostOf(url), location));
        if (absoluteScheme(location) != L"http") throw Exception(NotHttpLocationMessage);
        auto second = downloader.get(*newAddress, nullptr);
        if (second.status != StatusOk) throw Exception(systemErrorText(RedirectFailedMessage, second.status));
        return withLowerScheme(location);
    }

    if (answer.status != StatusOk) throw Exception(systemErrorText(StatusMessage, answer.status));
    return withLowerScheme(url);
}

}  // namespace qk::http
