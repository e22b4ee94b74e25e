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
// a drain on its own thread instead of polling. It must not block.
template <typename Message>
class MessageChannel {
public:
    using WakeUp = std::function<void()>;

    void post(Message message) {
        std::shared_ptr<const WakeUp> wakeUp;
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(std::move(message));
            wakeUp = m_wakeUp;
        }
        m_posted.notify_all();
        if (wakeUp && *wakeUp) (*wakeUp)();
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

    // Replaces the wake-up callback (an empty one removes it).
    void setWakeUp(WakeUp wakeUp) {
        auto shared = std::make_shared<const WakeUp>(std::move(wakeUp));
        std::lock_guard lock(m_mutex);
        m_wakeUp = std::move(shared);
    }

private:
    std::vector<Message> takeAll() {
        std::vector<Message> out(std::make_move_iterator(m_messages.begin()),
                                 std::make_move_iterator(m_messages.end()));
        m_messages.clear();
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Message> m_messages;
    std::shared_ptr<const WakeUp> m_wakeUp;
};

}  // namespace qk
