/*
 * Makes throwaway certificates with OpenSSL and runs a loopback proxy for tests. TestAuthority
 * creates an EC P-256 key and a self-signed CA certificate in a fresh /tmp folder and writes both
 * as PEM. issue() reads them back to sign a server certificate; selfSigned() signs with the new
 * key itself, and each result gets file names carrying its serial. TunnelProxy hands each accepted
 * client to a thread that reads the request head, then answers a CONNECT and pipes to the TLS
 * port, or forwards the head and pipes to the plain port. Each poll in this file also watches one
 * wake pipe, so a single write ends them for the destructor's joins.
 */
#include "support/test_tls.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qk::test {
namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every exit path, including when
// check() throws.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns each failed OpenSSL step into a runtime_error, so test setup stops at once rather than
// going on with a broken certificate or file.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // The context names issuer and subject so that extensions derived from them, such as the key
    // identifiers, can be computed.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// An unsigned certificate for `subjectKey` named `commonName`, issued by
// `issuer`, or by itself when `issuer` is null.
Cert newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, int serial, long notBeforeDays,
                    long notAfterDays, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The value 2 means X.509 version 3, which is what allows the extensions added later.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Day offsets become seconds from now: the default -1..30 makes a certificate valid from a day
    // ago for thirty days, while issue(..., true) passes -10..-1, valid ten days ago until
    // yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillkeep tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // With no issuer, the issuer name is the certificate's own subject, which makes it
    // self-issued.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signature"); }

void writeCertificate(const std::filesystem::path& path, X509* cert) {
    Bio out(BIO_new_file(path.c_str(), "w"));
    check(out && PEM_write_bio_X509(out.get(), cert) == 1, "writing a certificate");
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    Bio out(BIO_new_file(path.c_str(), "w"));
    // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
    check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
}

Key readKey(const std::filesystem::path& path) {
    Bio in(BIO_new_file(path.c_str(), "r"));
    // A file that failed to open yields a null key without attempting to parse, and check()
    // reports both cases alike.
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    check(key != nullptr, "reading a key");
    return key;
}

Cert readCertificate(const std::filesystem::path& path) {
    Bio in(BIO_new_file(path.c_str(), "r"));
    Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    check(cert != nullptr, "reading a certificate");
    return cert;
}

std::string subjectAltNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ',';
        in_addr address{};
        text += (inet_pton(AF_INET, name.c_str(), &address) == 1 ? "IP:" : "DNS:") + name;
    }
    return text;
}

void addServerExtensions(X509* cert, X509* issuer, const std::vector<std::string>& names) {
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, issuer, NID_subject_alt_name, subjectAltNames(names));
}

// Copies bytes both ways between two sockets until one side closes or `wake` is readable.
void pipeBoth(int a, int b, int wake) {
    char buffer[16384];
    for (;;) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
        // An infinite timeout: only data, a hang-up or the wake pipe returns. The wake check comes
        // first, so stopping wins over pending data.
        if (::poll(fds, 3, -1) < 0) return;
        if (fds[2].revents != 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Zero (peer closed) or an error on either side ends the whole pipe; a short send does
            // too, as nothing is retried.
            if (n <= 0) return;
            if (::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns a connected descriptor or -1, closing the socket when connect fails so no descriptor
    // leaks.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

TestAuthority::TestAuthority() {
    char pattern[] = "/tmp/qk-test-ca-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so `pattern` then holds the folder's real name.
    check(::mkdtemp(pattern) != nullptr, "temporary folder");
    m_folder = pattern;
    m_caFile = m_folder / "ca.pem";
    m_caKeyFile = m_folder / "ca-key.pem";

    const Key key = newKey();
    // m_serial starts at 1, so the authority takes serial 1 and issued certificates start at 2.
    Cert cert = newCertificate(key.get(), "Quillkeep test authority", m_serial++, -1, 30, nullptr);
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The "hash" key identifier is what the issued certificates' "keyid:always" authority
    // identifier points back to.
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    sign(cert.get(), key.get());
    writeCertificate(m_caFile, cert.get());
    writeKey(m_caKeyFile, key.get());
}

TestAuthority::~TestAuthority() {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

TlsIdentity TestAuthority::issue(const std::vector<std::string>& names, bool expired) {
    // The CA is reloaded from its files each time, since only paths are kept as members.
    const Cert ca = readCertificate(m_caFile);
    const Key caKey = readKey(m_caKeyFile);
    const Key key = newKey();
    const int serial = m_serial++;
    // `names` must not be empty: its first entry becomes the common name; the issuer is the CA.
    Cert cert = newCertificate(key.get(), names.front(), serial, expired ? -10 : -1, expired ? -1 : 30, ca.get());
    addServerExtensions(cert.get(), ca.get(), names);
    addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(cert.get(), caKey.get());
    // Serial-based stems keep files apart, e.g. the first issue() after construction writes
    // server-2.pem and server-2-key.pem.
    const std::string stem = "server-" + std::to_string(serial);
    TlsIdentity identity{m_folder / (stem + ".pem"), m_folder / (stem + "-key.pem")};
    writeCertificate(identity.certificate, cert.get());
    writeKey(identity.privateKey, key.get());
    return identity;
}

TlsIdentity TestAuthority::selfSigned(const std::vector<std::string>& names) {
    const Key key = newKey();
    const int serial = m_serial++;
    Cert cert = newCertificate(key.get(), names.front(), serial, -1, 30, nullptr);
    addServerExtensions(cert.get(), cert.get(), names);
    sign(cert.get(), key.get());
    const std::string stem = "self-" + std::to_string(serial);
    TlsIdentity identity{m_folder / (stem + ".pem"), m_folder / (stem + "-key.pem")};
    writeCertificate(identity.certificate, cert.get());
    writeKey(identity.privateKey, key.get());
    return identity;
}

TunnelProxy::TunnelProxy(int tlsPort, int plainPort) : m_tlsPort(tlsPort), m_plainPort(plainPort) {
    check(::pipe(m_wakePipe) == 0, "pipe");
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0, so bind picks a free port, which getsockname then reads back into m_port.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(m_listener, 64) == 0 &&
              ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "proxy socket");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

TunnelProxy::~TunnelProxy() {
    m_stopping = true;
    // One byte is enough because nothing ever reads it: the pipe stays readable, waking every
    // current and later poll.
    const char byte = 0;
    (void)!::write(m_wakePipe[1], &byte, 1);
    // Joining the acceptor first guarantees m_connections no longer grows while it is iterated
    // without the lock.
    m_acceptor.join();
    for (auto& connection : m_connections) connection.join();
    ::close(m_listener);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

std::string TunnelProxy::address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<std::string> TunnelProxy::connectTargets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void TunnelProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(m_mutex);
        // Connection threads are only joined in the destructor, so they accumulate for the proxy's
        // lifetime.
        m_connections.emplace_back([this, client] { serve(client); });
    }
}

void TunnelProxy::serve(int client) {
    // The request head, up to its blank line.
    std::string head;
    char c = 0;
    // One byte at a time, so nothing past the blank line is consumed; body or TLS bytes then pass
    // through pipeBoth untouched. A head over 65536 bytes without a blank line is used as it
    // stands.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0 || ::recv(client, &c, 1, 0) != 1) {
            ::close(client);
            return;
        }
        head += c;
    }
    // rfind with position 0 is a prefix test.
    const bool tunnel = head.rfind("CONNECT ", 0) == 0;
    const int server = connectLoopback(tunnel ? m_tlsPort : m_plainPort);
    if (server >= 0) {
        bool ok = true;
        if (tunnel) {
            {
                std::lock_guard lock(m_mutex);
                // The target lies between "CONNECT " (8 characters) and the next space: "CONNECT
                // blog.example.com:443 HTTP/1.1" records "blog.example.com:443".
                m_targets.push_back(head.substr(8, head.find(' ', 8) - 8));
            }
            static constexpr char Established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            // sizeof minus one leaves out the array's terminating NUL.
            ok = ::send(client, Established, sizeof Established - 1, MSG_NOSIGNAL) > 0;
        } else {
            // The head was already read from the client, so it must be sent on before piping the
            // rest.
            ok = ::send(server, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        }
        if (ok) pipeBoth(client, server, m_wakePipe[0]);
        ::close(server);
    }
    ::close(client);
}

}  // namespace qk::test
