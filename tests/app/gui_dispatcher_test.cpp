#include <atomic>
#include <thread>
#include <vector>

#include "app/gui_dispatcher.h"
#include "gui_support.h"

using qk::app::GuiDispatcher;

class GuiDispatcherTest : public QObject {
    Q_OBJECT

private slots:
    void postedTasksRunOnTheGuiThreadInOrder() {
        GuiDispatcher dispatcher;
        std::vector<int> seen;
        std::vector<bool> onGui;
        std::thread worker([&] {
            for (int i = 0; i < 50; ++i) {
                dispatcher.post([&, i] {
                    seen.push_back(i);
                    onGui.push_back(QThread::currentThread() == qApp->thread());
                });
            }
        });
        worker.join();
        QTRY_COMPARE(seen.size(), size_t(50));
        for (int i = 0; i < 50; ++i) QCOMPARE(seen[i], i);
        QVERIFY(std::all_of(onGui.begin(), onGui.end(), [](bool b) { return b; }));
    }

    void callHandsTheValueBack() {
        GuiDispatcher dispatcher;
        std::optional<int> value;
        std::thread worker([&] { value = dispatcher.call<int>([] { return 42; }); });
        QTRY_VERIFY(value.has_value());
        worker.join();
        QCOMPARE(*value, 42);
        // On the GUI thread the task simply runs.
        QCOMPARE(dispatcher.call<int>([] { return 7; }), std::optional<int>(7));
    }

    // The GUI thread is busy (it joins the worker, as a stop does) and never
    // gets to the task: the release alone must free the worker, and the task
    // must not run afterwards.
    void releaseFreesAWaiterWhoseTaskNeverRan() {
        GuiDispatcher dispatcher;
        std::atomic<bool> ran = false;
        std::atomic<bool> waiting = false;
        std::optional<int> value = 1;
        std::thread worker([&] {
            waiting = true;
            value = dispatcher.call<int>([&] {
                ran = true;
                return 5;
            });
        });
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dispatcher.release();
        worker.join();
        QVERIFY(!value.has_value());
        QCoreApplication::processEvents();
        QVERIFY(!ran);

        // Released stays released until the next run rearms it.
        std::thread late([&] { value = dispatcher.call<int>([] { return 6; }); });
        late.join();
        QVERIFY(!value.has_value());
        dispatcher.rearm();
        std::thread again([&] { value = dispatcher.call<int>([] { return 8; }); });
        QTRY_VERIFY(value.has_value());
        again.join();
        QCOMPARE(*value, 8);
    }
};

QK_GUI_TEST_MAIN(GuiDispatcherTest)
#include "gui_dispatcher_test.moc"
