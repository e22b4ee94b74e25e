#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QObject>

namespace qk::app {

// Carries work from any thread onto the thread that owns this object (the GUI
// thread), and lets a worker thread wait there for an answer.
//
// post() is fire and forget. call() blocks the calling thread until the GUI
// thread has run the task (a question, a credentials dialog) and hands back
// its value. release() wakes every waiting caller with no value and makes
// later call()s return no value at once until rearm(); it also emits
// released() on the GUI thread so that open prompts can close themselves.
// The run controller calls release() before it joins its threads, so a worker
// blocked on a question can never hold up Stop, close or the end of a run.
class GuiDispatcher : public QObject {
    Q_OBJECT

public:
    explicit GuiDispatcher(QObject* parent = nullptr);

    // Any thread: runs `task` later on the GUI thread, in posting order.
    void post(std::function<void()> task);

    // Any thread: runs `task` on the GUI thread and waits for its value. On the
    // GUI thread itself the task simply runs. A waiting thread gets no value
    // when released.
    template <typename R>
    std::optional<R> call(std::function<R()> task);

    // Any thread: wakes every waiting call() with no value; later calls get no
    // value until rearm(). Emits released() on the GUI thread.
    void release();
    // Any thread: call() works again (a new run begins).
    void rearm();
    [[nodiscard]] bool isReleased() const;

signals:
    void released();

private:
    struct Waiter {
        bool done = false;
    };

    [[nodiscard]] bool onOwnThread() const;
    // Runs `task` on the GUI thread unless released first; waits until it ran
    // or the release came. Returns true when the task ran to its end.
    bool runAndWait(std::function<void()> task);

    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    bool m_released = false;
    std::uint64_t m_releaseCount = 0;
};

template <typename R>
std::optional<R> GuiDispatcher::call(std::function<R()> task) {
    if (onOwnThread()) return task();
    // The value lives in a shared box: a released caller may leave before the
    // GUI thread gets to the task.
    auto value = std::make_shared<std::optional<R>>();
    if (!runAndWait([value, task = std::move(task)] { *value = task(); })) return std::nullopt;
    return std::move(*value);
}

}  // namespace qk::app
