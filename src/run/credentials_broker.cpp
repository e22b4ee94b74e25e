/*
 * Hands credentials questions from worker threads to the front end and back, with all shared state
 * guarded by m_mutex. ask() first checks the per-site cache, then stamps the request with the
 * current generation, forwards it and sleeps on m_answered. serve() answers it on the front-end
 * thread, either from the cache or through the asker, and wakes every waiter. release() bumps the
 * generation so pending requests count as dead, and rearm() clears only the cache and the released
 * flag.
 */
#include "run/credentials_broker.h"

#include <utility>

#include "platform/url_util.h"
#include "platform/text.h"

namespace qk::run {

CredentialsBroker::CredentialsBroker(Forward forward) : m_forward(std::move(forward)) {}

std::optional<http::Credentials> CredentialsBroker::ask(const std::wstring& url) {
    auto request = std::make_shared<Request>();
    request->url = url;
    // The key into m_answers is the URL's site root after foldCase, so every page of one site
    // shares one entry.
    request->site = foldCase(UrlUtil::getSiteRoot(url));
    {
        std::lock_guard lock(m_mutex);
        if (m_released) return std::nullopt;
        if (auto known = m_answers.find(request->site); known != m_answers.end()) return known->second;
        // Taken under the lock, so a release() that runs before the wait below still changes the
        // generation the predicate compares.
        request->generation = m_generation;
    }
    // Called without the lock, since a forward that reached serve() on this same thread would lock
    // m_mutex a second time.
    m_forward(request);

    std::unique_lock lock(m_mutex);
    m_answered.wait(lock, [&] { return request->answered || request->generation != m_generation; });
    // A stored refusal is itself nullopt, so a remembered "no" and a release look the same to the
    // caller.
    return request->answered ? request->answer : std::nullopt;
}

bool CredentialsBroker::isLive(const Request& request) const {
    return !request.answered && !m_released && request.generation == m_generation;
}

void CredentialsBroker::serve(const std::shared_ptr<Request>& request, const Asker& asker) {
    {
        std::lock_guard lock(m_mutex);
        if (!isLive(*request)) return;
        // Another page of the same site may have been answered meanwhile.
        if (auto known = m_answers.find(request->site); known != m_answers.end()) {
            request->answer = known->second;
            request->answered = true;
            m_answered.notify_all();
            return;
        }
    }
    // The question may take long (a dialog, a terminal prompt): no lock held.
    std::optional<http::Credentials> answer = asker(request->url);

    std::lock_guard lock(m_mutex);
    // If released meanwhile, the asker's answer is dropped without being cached, and the waiter
    // has already returned none.
    if (!isLive(*request)) return;  // released while the question was open
    m_answers[request->site] = answer;
    request->answer = std::move(answer);
    request->answered = true;
    m_answered.notify_all();
}

void CredentialsBroker::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        ++m_generation;
    }
    m_answered.notify_all();
}

void CredentialsBroker::rearm() {
    std::lock_guard lock(m_mutex);
    m_released = false;
    // The generation is not reset, so requests stamped before the last release() stay dead after
    // rearm().
    m_answers.clear();
}

}  // namespace qk::run
