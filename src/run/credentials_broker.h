#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_client.h"

namespace qk::run {

// Carries the credentials questions of the threads that meet a 401 (download
// workers, the analysis) to the front-end thread, and the answers back.
//
// ask() runs on the asking thread and blocks only that thread: it forwards a
// request (the forward callback posts it to the front end's queue) and waits
// for serve() on the front-end thread, or for release(). release() makes every
// waiting ask() return "refused" at once and every later ask() until rearm(),
// so the front-end thread can join the askers (Stop, close, end of a run)
// without waiting for an answer that would never come. A request that was
// released before the front end got to it is dropped there unasked.
//
// The answer for a site (scheme, host and port) is remembered until rearm(): a
// blog behind a password is asked for once per run, not once per page, and a
// refusal is not asked again either.
class CredentialsBroker {
public:
    struct Request;
    using Forward = std::function<void(std::shared_ptr<Request>)>;
    using Asker = std::function<std::optional<http::Credentials>(const std::wstring& url)>;

    explicit CredentialsBroker(Forward forward);
    CredentialsBroker(const CredentialsBroker&) = delete;
    CredentialsBroker& operator=(const CredentialsBroker&) = delete;

    // Any thread: the credentials for `url`, or none to refuse.
    [[nodiscard]] std::optional<http::Credentials> ask(const std::wstring& url);

    // Front-end thread: answers a forwarded request with what `asker` says,
    // unless it was released or the site's answer is known by now.
    void serve(const std::shared_ptr<Request>& request, const Asker& asker);

    // Any thread: refuses every waiting and every later question.
    void release();
    // Any thread: questions are forwarded again; remembered answers are forgotten.
    void rearm();

private:
    [[nodiscard]] bool isLive(const Request& request) const;  // under m_mutex

    Forward m_forward;
    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    std::uint64_t m_generation = 0;  // bumped by release(): older requests are dead
    bool m_released = false;
    std::map<std::wstring, std::optional<http::Credentials>> m_answers;  // by site
};

// One forwarded question. The front end reads `url`; the rest is the broker's.
struct CredentialsBroker::Request {
    std::wstring url;
    std::wstring site;
    std::uint64_t generation = 0;
    bool answered = false;
    std::optional<http::Credentials> answer;
};

}  // namespace qk::run
