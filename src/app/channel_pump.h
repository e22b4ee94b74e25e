#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "app/gui_dispatcher.h"
#include "engine/message_channel.h"

namespace qk::app {

// Delivers the messages of a MessageChannel to `handler` on the GUI thread,
// in posting order, without a polling timer: the channel's wake-up queues one
// drain through the dispatcher (at most one is pending at a time).
//
// The handler may open modal boxes. Messages that arrive meanwhile wait until
// it returns, so a later message (the end of a run) is never handled inside an
// earlier one's box. Each message is handed over by value: the handler owns it.
//
// Construct and destroy on the GUI thread. The channel must outlive the pump;
// the destructor removes the wake-up, and drains already queued then do nothing.
template <typename Message>
class ChannelPump {
public:
    using Handler = std::function<void(Message)>;

    ChannelPump(GuiDispatcher& dispatcher, engine::MessageChannel<Message>& channel, Handler handler)
        : m_channel(channel), m_state(std::make_shared<State>(channel, std::move(handler))) {
        std::weak_ptr<State> weak = m_state;
        m_channel.setWakeUp([&dispatcher, weak] {
            const auto state = weak.lock();
            if (!state || state->drainQueued.exchange(true)) return;
            dispatcher.post([weak] {
                if (const auto alive = weak.lock()) alive->drain();
            });
        });
        // Messages posted before the pump existed.
        dispatcher.post([weak] {
            if (const auto alive = weak.lock()) alive->drain();
        });
    }

    ~ChannelPump() { m_channel.setWakeUp({}); }

    ChannelPump(const ChannelPump&) = delete;
    ChannelPump& operator=(const ChannelPump&) = delete;

private:
    struct State {
        State(engine::MessageChannel<Message>& c, Handler h) : channel(c), handler(std::move(h)) {}

        // GUI thread only.
        void drain() {
            drainQueued = false;
            for (auto& message : channel.tryDrain()) waiting.push_back(std::move(message));
            if (handling) return;  // the drain further up the stack takes them
            handling = true;
            while (!waiting.empty()) {
                Message next = std::move(waiting.front());
                waiting.pop_front();
                handler(std::move(next));
            }
            handling = false;
        }

        engine::MessageChannel<Message>& channel;
        Handler handler;
        std::atomic<bool> drainQueued = false;
        std::deque<Message> waiting;
        bool handling = false;
    };

    engine::MessageChannel<Message>& m_channel;
    std::shared_ptr<State> m_state;
};

}  // namespace qk::app
