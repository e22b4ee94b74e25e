#pragma once

// Certificates made at test time, and a proxy that tunnels https.
//
// TestAuthority makes a certificate authority of its own when constructed and
// issues server certificates from it; every file lies in a temporary folder
// that the authority removes when it goes away. Nothing here is trusted by the
// system: a client trusts the authority only when given caFile().
//
// TunnelProxy is the proxy a client uses for both schemes: a CONNECT request
// (https) is answered "200" and its bytes tunnelled to the TLS server, any
// other request is passed on, bytes as they come, to the plain server. Both
// servers are on 127.0.0.1, whatever host name the client asked for.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qk::test {

// A server's certificate and its private key, PEM files.
struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path privateKey;
};

class TestAuthority {
public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's own certificate (PEM): what a client is told to trust.
    [[nodiscard]] const std::filesystem::path& caFile() const { return m_caFile; }

    // A certificate for `names` (host names, or IP addresses such as
    // "127.0.0.1"), signed by this authority; `expired` makes one whose
    // validity ended yesterday.
    [[nodiscard]] TlsIdentity issue(const std::vector<std::string>& names, bool expired = false);
    // A certificate for `names` that signs itself: no authority vouches for it.
    [[nodiscard]] TlsIdentity selfSigned(const std::vector<std::string>& names);

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_caFile;
    std::filesystem::path m_caKeyFile;
    int m_serial = 1;
};

class TunnelProxy {
public:
    // `tlsPort`: where CONNECT requests lead; `plainPort`: every other request.
    TunnelProxy(int tlsPort, int plainPort);
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    // "http://127.0.0.1:PORT", for HttpOptions::proxy.
    [[nodiscard]] std::string address() const;
    // The targets of the CONNECT requests so far ("blog.example.com:443").
    [[nodiscard]] std::vector<std::string> connectTargets() const;

private:
    void acceptLoop();
    void serve(int client);

    int m_tlsPort;
    int m_plainPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wakePipe[2] = {-1, -1};  // written once to end every loop
    std::atomic<bool> m_stopping = false;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

}  // namespace qk::test
