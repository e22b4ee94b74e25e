#include "http/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "http/robots_txt.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/url_util.h"
#include "platform/version.h"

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

// ---------------------------------------------------------------- RequestPacer

std::chrono::milliseconds RequestPacer::reserve(std::string_view host) {
    const auto now = std::chrono::steady_clock::now();
    std::string key(host);
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::lock_guard lock(m_mutex);
    auto& next = m_nextTurn[key];
    const auto turn = std::max(now, next);
    next = turn + m_interval;
    return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

std::string defaultUserAgent() { return std::string(ProductName) + "/" + Version; }

// ---------------------------------------------------------------- downloading

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long StatusOk = 200;
constexpr long StatusUnauthorized = 401;
constexpr long StatusTooManyRequests = 429;
constexpr long StatusUnavailable = 503;
// How long a 429 without Retry-After is given before it is asked again.
constexpr auto DefaultBusyWait = 5s;
// libcurl's receive buffer, when the rate is not limited.
constexpr long ReceiveBufferSize = 256 * 1024;
// How long the transfer loop sleeps at most before it looks at the control.
constexpr auto ControlInterval = 50ms;

constexpr wchar_t UrlMessage[] = L"url 错误，只能使用 http:// 或 https:// 开头的 url, %s";
constexpr wchar_t PasswordMessage[] = L"访问失败，错误的密码。";
constexpr wchar_t NoLocationMessage[] = L"访问地址被重定向到其它地址，却没有新的地置信息。";
constexpr wchar_t ForeignLocationMessage[] =
    L"访问地址被重定向到其它地址，新地址不属于当前服务器。\n服务器：%s，新地址：%s";
constexpr wchar_t NotHttpLocationMessage[] = L"访问地址被重定向到其它地址，新的 URL 地址不属于 HTTP 资源。";
constexpr wchar_t RedirectFailedMessage[] = L"访问地址被重定向到其它地址，连接新地址时发生错误。";
constexpr wchar_t StatusMessage[] = L"访问指定 URL 出错。";
constexpr wchar_t NetworkSetupMessage[] = L"无法初始化网络功能";
constexpr wchar_t TransferFailedMessage[] = L"下载时出错";
constexpr wchar_t TooLargeMessage[] = L"文件超过了大小上限（%d 字节），没有下载完";
constexpr wchar_t RobotsMessage[] = L"网站的 robots.txt 不允许下载这个地址";
// The system's certificate authorities, one file each (Debian's ca-certificates).
constexpr char SystemCertificateFolder[] = "/etc/ssl/certs";

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

void initialiseCurl() {
    static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (globalInit != CURLE_OK)
        throw Exception(ErrorKind::Network, globalInit, NetworkSetupMessage, fromUtf8(curl_easy_strerror(globalInit)));
}

// The handles of one thread. The multi handle holds the connection cache, so
// a connection stays alive from one download of the thread to the next.
class ThreadHandles {
public:
    ThreadHandles() {
        initialiseCurl();
        m_multi.reset(curl_multi_init());
        m_easy.reset(curl_easy_init());
        if (!m_multi || !m_easy) throw Exception(ErrorKind::System, ENOMEM, NetworkSetupMessage, errnoText(ENOMEM));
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

// The output file of a 200 answer, created on its first byte, with the mode
// fopen gives. The bytes go to the system as libcurl hands them over, in
// pieces of up to ReceiveBufferSize: most files of a blog in one call.
constexpr unsigned OutputFileMode = 0666;

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const std::wstring* path = nullptr;
    std::optional<FileWriter> file;
    std::string* held = nullptr;  // set: the body is kept here instead of in the file
    bool began = false;           // a 200 answer's body has begun (its file is there unless held)
    std::optional<IOException> fileError;
    std::uint64_t maxBytes = 0;  // 0: any size
    std::uint64_t received = 0;  // body bytes of the 200 answer so far
    bool tooLarge = false;
    bool connected = false;
    Clock::time_point lastData = Clock::now();
};

bool isOkAnswer(const Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return status == StatusOk;
}

// Creates the file if need be and writes `size` bytes to it, or keeps them
// when the body is held; false (with the failure kept) when that fails.
bool store(Transfer& t, const char* data, size_t size) {
    try {
        if (!t.began) {
            t.began = true;
            if (t.held) {
                t.held->clear();  // the body of an earlier answer is not this one
            } else {
                t.file.emplace(*t.path, OutputFileMode);
            }
        }
        if (t.held) {
            t.held->append(data, size);
        } else {
            t.file->write(std::string_view(data, size));
        }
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
    t.received += size;
    if (t.maxBytes > 0 && t.received > t.maxBytes) {
        t.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return store(t, data, size) ? size : CURL_WRITEFUNC_ERROR;
}

// A held body that broke off goes to the file after all: a failed download
// leaves the bytes received so far, held or not, unless it has no file. The
// transfer's own failure is the one reported, also when the file cannot be
// written.
void keepReceived(Transfer& t) {
    if (!t.held || !t.began || t.path->empty()) return;
    try {
        FileWriter file(*t.path, OutputFileMode);
        file.write(*t.held);
    } catch (const IOException&) {
    }
}

// The body begins (the file is created, unless the body is held) as soon as
// the headers of a 200 answer are complete, so a body that breaks off before
// its first byte still leaves an empty file.
size_t onHeader(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.lastData = Clock::now();
    bool endOfHeaders = std::string_view(data, size) == "\r\n" || std::string_view(data, size) == "\n";
    if (endOfHeaders && !t.began && isOkAnswer(t) && !store(t, nullptr, 0)) return 0;
    return size;
}

int onConnected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.lastData = Clock::now();
    return CURL_PREREQFUNC_OK;
}

bool isTlsFailure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

// Why a server's certificate was refused, from the verification result of
// OpenSSL (its X509_V_ERR_* values) and libcurl's code.
const wchar_t* certificateFailure(CURLcode code, long verifyResult, std::string_view detail) {
    switch (verifyResult) {
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
        return L"无法建立安全连接，网站的证书尚未生效";
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
        return L"无法建立安全连接，网站的证书已过期";
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
        return L"无法建立安全连接，网站的证书是自己签发的，不受信任";
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
        return L"无法建立安全连接，网站证书的签发机构不受信任";
    case 23:  // X509_V_ERR_CERT_REVOKED
        return L"无法建立安全连接，网站的证书已被吊销";
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
        return L"无法建立安全连接，网站的证书与网站名称不符";
    default:
        break;
    }
    // libcurl checks the name itself, after a chain that verified; it then
    // leaves no particular result behind, only its text.
    if (code == CURLE_PEER_FAILED_VERIFICATION && verifyResult <= 1 && detail.find("name") != std::string_view::npos) {
        return L"无法建立安全连接，网站的证书与网站名称不符";
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) return L"无法建立安全连接，网站的证书无效";
    return L"无法建立安全连接";
}

// What the user is told failed, before libcurl's own text `detail`.
// `connected`: the connection to the server (or proxy) had been made;
// `verifyResult`: the certificate check's result of a TLS failure.
const wchar_t* transferFailure(CURLcode code, bool connected, long verifyResult, std::string_view detail) {
    if (isTlsFailure(code)) return certificateFailure(code, verifyResult, detail);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return L"找不到代理服务器";
    case CURLE_COULDNT_RESOLVE_HOST:
        return L"找不到服务器";
    case CURLE_COULDNT_CONNECT:
        return L"无法连接到服务器";
    case CURLE_OPERATION_TIMEDOUT:
        return connected ? L"服务器长时间没有发送数据" : L"连接服务器超时";
    case CURLE_SEND_ERROR:
        return L"发送请求时连接中断";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
        return L"接收数据时连接中断";
    case CURLE_GOT_NOTHING:
        return L"服务器没有返回任何数据";
    case CURLE_WEIRD_SERVER_REPLY:
        return L"无法识别服务器的应答";
    default:
        return TransferFailedMessage;
    }
}

// A failed transfer: what failed, then libcurl's own text, and its code.
Exception transferError(CURLcode code, const char* detail, bool connected, long verifyResult) {
    const ErrorKind kind = isTlsFailure(code) ? ErrorKind::Tls : ErrorKind::Network;
    const std::string_view text = detail && *detail ? detail : curl_easy_strerror(code);
    return Exception(kind, code, transferFailure(code, connected, verifyResult, text), fromUtf8(text));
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

using ParsedUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// `url` as libcurl parses it; null when it is no absolute address or libcurl
// cannot parse it (a port that is no number, a space in the host).
ParsedUrl parseUrl(std::wstring_view url) {
    if (!absoluteScheme(url)) return nullptr;
    initialiseCurl();
    ParsedUrl parsed(curl_url());
    auto target = requestTarget(std::wstring(url));
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return parsed;
}

std::optional<std::string> urlPart(const ParsedUrl& parsed, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// "0.0.0.0" to "255.255.255.255" as libcurl writes an IPv4 address: four
// numbers of up to three digits, no leading zero.
bool isDottedQuad(std::wstring_view host) {
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t end = at;
        unsigned value = 0;
        while (end < host.size() && end - at < 3 && host[end] >= L'0' && host[end] <= L'9') {
            value = value * 10 + static_cast<unsigned>(host[end] - L'0');
            ++end;
        }
        if (end == at || value > 255 || (host[at] == L'0' && end - at > 1)) return false;
        ++parts;
        if (end == host.size()) return parts == 4;
        if (host[end] != L'.') return false;
        at = end + 1;
    }
    return false;
}

// Characters a path or query keeps as they are: letters, digits and
// "-._~!$&'()*+,;=:@/%".
constexpr auto PlainPathCharacters = [] {
    std::array<bool, 0x80> plain{};
    for (char c = 'a'; c <= 'z'; ++c) plain[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) plain[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) plain[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/%")) plain[static_cast<unsigned char>(c)] = true;
    return plain;
}();

// A path or query of plain characters, each "%" followed by two hex digits.
bool isPlainPathText(std::wstring_view text, bool query) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0x80 || !(PlainPathCharacters[static_cast<std::size_t>(c)] || (query && c == L'?'))) return false;
        if (c == L'%' && UrlUtil::escapedByte(text, i) < 0) return false;
    }
    return true;
}

// `url` itself, in bytes, when it is an address libcurl's parser gives back
// unchanged: "http://" or "https://", a host of lower-case letters, digits,
// dots and hyphens (or an IPv4 address as libcurl writes it), a port other
// than the scheme's own, a path of plain characters without "." or ".."
// segments and an optional query that is not empty; no user name, no
// fragment. Every request takes this way on a blog, and the parser's way
// costs as much as the rest of the request's own work; anything else is left
// to the parser.
std::optional<std::string> plainRequestAddress(std::wstring_view url) {
    std::wstring_view rest = url;
    std::wstring_view defaultPort;
    if (rest.starts_with(L"http://")) {
        rest.remove_prefix(7);
        defaultPort = L"80";
    } else if (rest.starts_with(L"https://")) {
        rest.remove_prefix(8);
        defaultPort = L"443";
    } else {
        return std::nullopt;
    }
    const std::size_t slash = rest.find(L'/');
    if (slash == std::wstring_view::npos) return std::nullopt;
    std::wstring_view host = rest.substr(0, slash);
    if (const std::size_t colon = host.find(L':'); colon != std::wstring_view::npos) {
        const std::wstring_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port[0] == L'0' || port == defaultPort) return std::nullopt;
        unsigned number = 0;
        for (const wchar_t c : port) {
            if (c < L'0' || c > L'9') return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - L'0');
        }
        if (number > 65535) return std::nullopt;
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    if (host[0] >= L'0' && host[0] <= L'9') {
        if (!isDottedQuad(host)) return std::nullopt;
    } else if (!std::ranges::all_of(host, [](wchar_t c) {
                   return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'-';
               })) {
        return std::nullopt;
    }
    const std::wstring_view target = rest.substr(slash);
    const std::size_t question = target.find(L'?');
    const std::wstring_view path = target.substr(0, question);
    if (!isPlainPathText(path, false)) return std::nullopt;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t next = std::min(path.find(L'/', at + 1), path.size());
        const std::wstring_view segment = path.substr(at + 1, next - at - 1);
        if (segment == L"." || segment == L"..") return std::nullopt;
        at = next;
    }
    if (question != std::wstring_view::npos) {
        const std::wstring_view query = target.substr(question + 1);
        if (query.empty() || !isPlainPathText(query, true)) return std::nullopt;
    }
    return std::string(url.begin(), url.end());
}

}  // namespace

// The address libcurl is asked for: `url` without user name, password and
// fragment, which are never sent. Nothing when parseUrl refuses `url`.
std::optional<std::string> requestAddress(const std::wstring& url) {
    if (auto plain = plainRequestAddress(url)) return plain;
    auto parsed = parseUrl(url);
    if (!parsed) return std::nullopt;
    for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT})
        curl_url_set(parsed.get(), part, nullptr, 0);
    return urlPart(parsed, CURLUPART_URL);
}

namespace {

// "scheme://host:port" of `url`, the port written even when it is the
// scheme's default; nothing when parseUrl refuses `url`.
std::optional<std::string> siteOf(std::wstring_view url) {
    auto parsed = parseUrl(url);
    if (!parsed) return std::nullopt;
    auto scheme = urlPart(parsed, CURLUPART_SCHEME);
    auto host = urlPart(parsed, CURLUPART_HOST);
    auto port = urlPart(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    std::string site = *scheme + "://" + *host + ":" + *port;
    std::ranges::transform(site, site.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return site;
}

// An http or https address with its scheme written in lower case.
std::wstring withLowerScheme(std::wstring url) {
    const std::size_t colon = url.find(L':');
    for (std::size_t i = 0; i < colon && i < url.size(); ++i) {
        url[i] = lowerAscii(url[i]);
    }
    return url;
}

// The schemes that are fetched.
bool isFetched(const std::optional<std::wstring>& scheme) { return scheme == L"http" || scheme == L"https"; }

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
    long authOffered = 0;   // the CURLAUTH_ methods a 401 offered
    std::optional<std::chrono::seconds> retryAfter;  // the Retry-After header, when there was one
    std::uint64_t bodyBytes = 0;                     // of a 200 answer: what its file or `held` got
};

// A server that asks to be asked again later.
bool isBusy(const Answer& answer) {
    return answer.status == StatusTooManyRequests || (answer.status == StatusUnavailable && answer.retryAfter);
}

// The server name of an address libcurl parsed, in lower case; empty when it has none.
std::string hostOfAddress(const std::string& address) {
    auto parsed = parseUrl(fromUtf8(address));
    if (!parsed) return {};
    return urlPart(parsed, CURLUPART_HOST).value_or(std::string());
}

// Credentials for one request and the methods libcurl may send them with.
// Basic alone goes out with the request; with more than one method libcurl
// first asks the server which it takes, at the cost of one more request.
struct Login {
    Credentials credentials;
    unsigned long methods = CURLAUTH_BASIC;

    [[nodiscard]] bool sentAtOnce() const { return methods == CURLAUTH_BASIC; }
};

// The login for the retry of a request the server answered with a 401 that
// offered `offered`: only the methods it offered, so that a Basic-only server
// gets the credentials at once.
Login answerToChallenge(Credentials credentials, long offered) {
    constexpr unsigned long Supported = CURLAUTH_BASIC | CURLAUTH_DIGEST;
    const unsigned long methods = static_cast<unsigned long>(offered) & Supported;
    return {std::move(credentials), methods != 0 ? methods : Supported};
}

// The login sent at once to the site of `url`, when it has accepted credentials before.
std::optional<Login> knownLogin(const HttpOptions& options, std::wstring_view url) {
    if (!options.siteCredentials) return std::nullopt;
    auto credentials = options.siteCredentials->find(url);
    if (!credentials) return std::nullopt;
    return Login{std::move(*credentials)};
}

class Downloader {
public:
    Downloader(const std::wstring& path, const HttpOptions& options, std::string* held = nullptr)
        : m_handles(threadHandles()), m_path(path), m_options(options), m_held(held) {}

    // Sends the request for `url` and reads the answer; a 200 answer's body
    // goes to the file. Retries a connection that cannot be established.
    Answer get(const std::string& address, const std::optional<Login>& login) {
        for (int attempt = 0;; ++attempt) {
            waitForTurn(address);
            Transfer transfer;
            char error[CURL_ERROR_SIZE] = {};
            configure(address, login, transfer, error);
            CURLcode code = CURLE_OK;
            try {
                code = run(transfer);
            } catch (...) {
                keepReceived(transfer);
                throw;
            }
            if (code != CURLE_OK || transfer.tooLarge) keepReceived(transfer);
            if (transfer.fileError) throw *transfer.fileError;
            if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
                const auto limit = static_cast<long long>(m_options.maxBodyBytes);
                throw Exception(ErrorKind::TooLarge, static_cast<long>(limit), format(TooLargeMessage, limit));
            }
            if (code == CURLE_OK) return finish(transfer);
            bool connectFailed =
                code == CURLE_COULDNT_CONNECT || (code == CURLE_OPERATION_TIMEDOUT && !transfer.connected);
            if (!connectFailed || attempt >= m_options.connectRetries) {
                long verifyResult = 0;
                curl_easy_getinfo(m_handles.easy(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
                throw transferError(code, error, transfer.connected, verifyResult);
            }
            waitFor(m_options.retryDelay);
        }
    }

    // get(), asked again while the server says it is busy, as often as the
    // options allow; `url` names the download for onServerBusy.
    Answer getPatiently(const std::string& address, const std::optional<Login>& login, const std::wstring& url) {
        for (int attempt = 1;; ++attempt) {
            Answer answer = get(address, login);
            if (!isBusy(answer) || attempt > m_options.busyRetries) return answer;
            const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                answer.retryAfter.value_or(DefaultBusyWait));
            const auto wait = std::min(asked, m_options.maxRetryAfter);
            if (m_options.onServerBusy) m_options.onServerBusy(ServerBusy{url, answer.status, wait, attempt});
            waitFor(wait);
        }
    }

private:
    // Waits `duration`, or until the control aborts: then DownloadAborted.
    void waitFor(std::chrono::milliseconds duration) const {
        if (duration <= std::chrono::milliseconds(0)) return;
        if (!m_options.control) {
            std::this_thread::sleep_for(duration);
        } else if (!m_options.control->waitUnlessAborted(duration)) {
            throw DownloadAborted();
        }
    }

    // The pause between two requests to the same host, when one is set.
    void waitForTurn(const std::string& address) const {
        if (!m_options.pacer) return;
        if (m_options.control && m_options.control->isAborted()) throw DownloadAborted();
        waitFor(m_options.pacer->reserve(hostOfAddress(address)));
    }

    void configure(const std::string& address, const std::optional<Login>& login, Transfer& transfer, char* error) {
        CURL* easy = m_handles.easy();
        curl_easy_reset(easy);  // keeps the live connections
        transfer.easy = easy;
        transfer.path = &m_path;
        transfer.held = m_held;
        curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, m_options.verifyPeer ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, m_options.verifyPeer ? 2L : 0L);
        if (!m_options.caFile.empty()) {
            // Besides the system's store, which stays in its folder.
            m_caFile = toUtf8(m_options.caFile);
            curl_easy_setopt(easy, CURLOPT_CAINFO, m_caFile.c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, SystemCertificateFolder);
        }
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, m_options.userAgent.c_str());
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
        if (m_options.maxBytesPerSecond > 0) {
            curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(m_options.maxBytesPerSecond));
        } else {
            // A file of a blog in one or two reads instead of one per 16 KB
            // (a limited rate keeps the small reads, which it paces evenly).
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
        }
        if (m_options.maxBodyBytes > 0) {
            // A body announced larger is refused before it comes; one that
            // does not announce its length is counted in onBody.
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_options.maxBodyBytes));
            transfer.maxBytes = m_options.maxBodyBytes;
        }
        if (m_options.proxy) {
            curl_easy_setopt(easy, CURLOPT_PROXY, m_options.proxy->c_str());
            if (!m_options.proxy->empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        }
        if (login) {
            m_user = toUtf8(login->credentials.user);
            m_password = toUtf8(login->credentials.password);
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(login->methods));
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
                throw Exception(ErrorKind::Network, code, TransferFailedMessage, fromUtf8(curl_multi_strerror(code)));
            if (!running) break;
            if (transfer.connected && Clock::now() - transfer.lastData > m_options.receiveTimeout) {
                auto text = "Timeout was reached: no data received for " +
                            std::to_string(m_options.receiveTimeout.count()) + " ms";
                throw transferError(CURLE_OPERATION_TIMEDOUT, text.c_str(), true, 0);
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
        if (answer.status == StatusUnauthorized) curl_easy_getinfo(easy, CURLINFO_HTTPAUTH_AVAIL, &answer.authOffered);
        if (answer.status == StatusOk) {
            if (!transfer.began) store(transfer, nullptr, 0);  // an empty body still gives a file
            if (transfer.fileError) throw *transfer.fileError;
            if (transfer.file) transfer.file->close();
            answer.bodyBytes = transfer.received;
        }
        curl_header* location = nullptr;
        if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location->value)
            answer.location = headerText(location->value);
        curl_header* retryAfter = nullptr;
        if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK) {
            // libcurl reads both forms, seconds and a date (0 for a date past).
            curl_off_t seconds = 0;
            curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &seconds);
            answer.retryAfter = std::chrono::seconds(std::max<curl_off_t>(seconds, 0));
        }
        return answer;
    }

    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    ThreadHandles& m_handles;
    const std::wstring& m_path;
    const HttpOptions& m_options;
    std::string* m_held;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers{curl_slist_append(nullptr, "Accept: */*")};
    std::string m_user;
    std::string m_password;
    std::string m_caFile;
};

}  // namespace

// ---------------------------------------------------------------- SiteCredentials

std::optional<Credentials> SiteCredentials::find(std::wstring_view url) const {
    {
        // Asked before every download: most runs never log in anywhere, and
        // then the address need not be taken apart.
        std::lock_guard lock(m_mutex);
        if (m_bySite.empty()) return std::nullopt;
    }
    const auto site = siteOf(url);
    if (!site) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto found = m_bySite.find(*site);
    if (found == m_bySite.end()) return std::nullopt;
    return found->second;
}

void SiteCredentials::remember(std::wstring_view url, Credentials credentials) {
    const auto site = siteOf(url);
    if (!site) return;
    std::lock_guard lock(m_mutex);
    m_bySite.insert_or_assign(*site, std::move(credentials));
}

void SiteCredentials::forget(std::wstring_view url) {
    const auto site = siteOf(url);
    if (!site) return;
    std::lock_guard lock(m_mutex);
    m_bySite.erase(*site);
}

// ---------------------------------------------------------------- downloadToFile

namespace {

std::wstring download(const std::wstring& url, const std::wstring& path, std::string* held, const HttpOptions& options,
                      std::uint64_t* written = nullptr) {
    auto address = requestAddress(url);
    if (!address || !isFetched(absoluteScheme(url))) throw Exception(format(UrlMessage, url));
    if (options.robots && !options.robots->allows(url, options)) throw Exception(RobotsMessage);

    Downloader downloader(path, options, held);
    const auto known = knownLogin(options, url);
    auto answer = downloader.getPatiently(*address, known, url);

    if (answer.status == StatusUnauthorized) {
        if (known) options.siteCredentials->forget(url);  // no longer accepted
        auto credentials = options.credentials ? options.credentials(url) : std::nullopt;
        // A question answered by a stop is no wrong password.
        if (options.control && options.control->isAborted()) throw DownloadAborted();
        if (!credentials) throw Exception(PasswordMessage);
        const Login retry = answerToChallenge(std::move(*credentials), answer.authOffered);
        answer = downloader.getPatiently(*address, retry, url);
        if (answer.status != StatusUnauthorized && retry.sentAtOnce() && options.siteCredentials)
            options.siteCredentials->remember(url, retry.credentials);
    }

    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
        const auto& location = answer.location;
        if (location.empty()) throw Exception(NoLocationMessage);
        auto newAddress = requestAddress(location);
        if (!newAddress) throw Exception(format(ForeignLocationMessage, hostOf(url), location));
        if (!isFetched(absoluteScheme(location))) throw Exception(NotHttpLocationMessage);
        if (options.robots && !options.robots->allows(location, options)) throw Exception(RobotsMessage);
        auto second = downloader.getPatiently(*newAddress, knownLogin(options, location), location);
        if (second.status != StatusOk) throw Exception(ErrorKind::HttpStatus, second.status, RedirectFailedMessage);
        if (written) *written = second.bodyBytes;
        return withLowerScheme(location);
    }

    if (answer.status != StatusOk) throw Exception(ErrorKind::HttpStatus, answer.status, StatusMessage);
    if (written) *written = answer.bodyBytes;
    return withLowerScheme(url);
}

}  // namespace

std::wstring downloadToFile(const std::wstring& url, const std::wstring& path, const HttpOptions& options,
                            std::uint64_t* written) {
    return download(url, path, nullptr, options, written);
}

std::wstring downloadHeld(const std::wstring& url, const std::wstring& path, std::string& body,
                          const HttpOptions& options) {
    body.clear();
    return download(url, path, &body, options);
}

std::wstring downloadToMemory(const std::wstring& url, std::string& body, const HttpOptions& options) {
    body.clear();
    return download(url, std::wstring(), &body, options);
}

}  // namespace qk::http
