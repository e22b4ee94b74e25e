/*
 * Moves work onto the thread that owns the dispatcher through queued invokeMethod calls, and lets
 * a worker block until such a task finishes. runAndWait saves the release count, posts the task,
 * and then waits on the condition variable. It wakes when the task marks its Waiter done or when
 * release() raises the count. One mutex guards the released flag, the count and each Waiter flag.
 * rearm() clears only the flag, so the count still tells releases apart across runs.
 */
#include "app/gui_dispatcher.h"

#include <QThread>

namespace qk::app {

GuiDispatcher::GuiDispatcher(QObject* parent) : QObject(parent) {}

void GuiDispatcher::post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

bool GuiDispatcher::onOwnThread() const { return QThread::currentThread() == thread(); }

bool GuiDispatcher::isReleased() const {
    std::lock_guard lock(m_mutex);
    return m_released;
}

void GuiDispatcher::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        ++m_releaseCount;
    }
    m_answered.notify_all();
    if (onOwnThread()) {
        emit released();
    } else {
        QMetaObject::invokeMethod(this, [this] { emit released(); }, Qt::QueuedConnection);
    }
}

void GuiDispatcher::rearm() {
    std::lock_guard lock(m_mutex);
    m_released = false;
}

bool GuiDispatcher::runAndWait(std::function<void()> task) {
    // Shared because the posted task may run after a released caller has already returned.
    auto waiter = std::make_shared<Waiter>();
    std::uint64_t releaseCount = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_released) return false;
        releaseCount = m_releaseCount;
    }
    post([this, waiter, releaseCount, task = std::move(task)] {
        {
            // A caller released before its turn came is gone: ask nothing.
            std::lock_guard lock(m_mutex);
            if (m_releaseCount != releaseCount) return;
        }
        task();
        {
            std::lock_guard lock(m_mutex);
            waiter->done = true;
        }
        m_answered.notify_all();
    });
    std::unique_lock lock(m_mutex);
    m_answered.wait(lock, [&] { return waiter->done || m_releaseCount != releaseCount; });
    return waiter->done;
}

}  // namespace qk::app
