#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qk {

// A queue of messages from any thread to one front-end thread. Each message is
// a value that owns its payload; the receiver gets it by value.
//
// post() may be called from any thread and never blocks for long. The front
// end drains on its own thread, either waiting (waitAndDrain) or polling
// (tryDrain). A wake-up callback, when set, runs after every post on the
// posting thread, outside the channel's lock: a Qt front end uses it to queue
// a drain on its own thread instead of polling. It must not block. A front end
// that lets frequent messages gather before it looks can be told at once of
// the few that should not wait (`wakeUpNow`, for the posts `isUrgent` picks).
template <typename Message>
class MessageChannel {
public:
    using WakeUp = std::function<void()>;
    using IsUrgent = std::function<bool(const Message&)>;

    void post(Message message) {
        std::shared_ptr<const WakeUps> wakeUps;
        bool urgent = false;
        {
            std::lock_guard lock(m_mutex);
            wakeUps = m_wakeUps;
            urgent = wakeUps && wakeUps->isUrgent && wakeUps->isUrgent(message);
            m_messages.push_back(std::move(message));
        }
        m_posted.notify_all();
        if (!wakeUps) return;
        if (wakeUps->wakeUp) wakeUps->wakeUp();
        if (urgent && wakeUps->wakeUpNow) wakeUps->wakeUpNow();
    }

    // Every message posted so far, oldest first; empty when there is none.
    std::vector<Message> tryDrain() {
        std::lock_guard lock(m_mutex);
        return takeAll();
    }

    // Waits until at least one message is there or `timeout` has passed, then
    // returns every message posted so far (possibly none).
    std::vector<Message> waitAndDrain(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        m_posted.wait_for(lock, timeout, [this] { return !m_messages.empty(); });
        return takeAll();
    }

    // Replaces the wake-up callbacks (empty ones remove them). `wakeUpNow`
    // runs after `wakeUp` for a post that `isUrgent` picks out; the predicate
    // runs under the channel's lock and must only look at the message.
    void setWakeUp(WakeUp wakeUp, WakeUp wakeUpNow = {}, IsUrgent isUrgent = {}) {
        auto shared =
            std::make_shared<const WakeUps>(WakeUps{std::move(wakeUp), std::move(wakeUpNow), std::move(isUrgent)});
        std::lock_guard lock(m_mutex);
        m_wakeUps = std::move(shared);
    }

private:
    struct WakeUps {
        WakeUp wakeUp;
        WakeUp wakeUpNow;
        IsUrgent isUrgent;
    };

    std::vector<Message> takeAll() {
        std::vector<Message> out(std::make_move_iterator(m_messages.begin()),
                                 std::make_move_iterator(m_messages.end()));
        m_messages.clear();
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Message> m_messages;
    std::shared_ptr<const WakeUps> m_wakeUps;
};

}  // namespace qk
