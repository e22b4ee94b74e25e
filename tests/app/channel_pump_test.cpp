/*
 * Checks that a ChannelPump takes each EngineMessage posted to an EngineChannel and hands it to
 * its handler on the GUI thread through a GuiDispatcher. Messages arrive in posting order, and a
 * message posted before the pump existed is included. The tests also check that a handler blocked
 * in a modal message box holds back later messages, and that destroying the pump stops all
 * delivery. Each test builds its own dispatcher, channel and pump on the stack.
 */
#include <thread>

#include <QThread>

#include "app/channel_pump.h"
#include "app/widgets.h"
#include "gui_support.h"

using qk::app::ChannelPump;
using qk::app::GuiDispatcher;
using namespace qk::engine;

namespace {

// Turns a message into a string that can be compared: a status gives its own text, an information
// message gives its text after "info:", and a finished download gives the fixed word "finished".
QString describe(const EngineMessage& message) {
    return std::visit(
        [](const auto& m) -> QString {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, SetStatus>) return QString::fromStdWString(m.text);
            if constexpr (std::is_same_v<T, ShowInformation>) return QStringLiteral("info:") + QString::fromStdWString(m.text);
            if constexpr (std::is_same_v<T, DownloadFinished>) return QStringLiteral("finished");
        },
        message);
}

}  // namespace

class ChannelPumpTest : public QObject {
    Q_OBJECT

private slots:
    void deliversEveryMessageInOrderOnTheGuiThread() {
        GuiDispatcher dispatcher;
        EngineChannel channel;
        channel.post(SetStatus{L"before the pump"});
        QStringList seen;
        bool allOnGui = true;
        // The pump is built after one message is already in the channel, and that message is
        // expected first, so the pump must pick up what the channel holds when it starts.
        ChannelPump<EngineMessage> pump(dispatcher, channel, [&](EngineMessage message) {
            allOnGui = allOnGui && QThread::currentThread() == qApp->thread();
            seen << describe(message);
        });
        // Posts from a second thread so delivery has to cross to the GUI thread: 200 statuses plus
        // one finish, which with the earlier status make the 202 awaited below.
        std::thread worker([&] {
            for (int i = 0; i < 200; ++i) channel.post(SetStatus{std::to_wstring(i)});
            channel.post(DownloadFinished{});
        });
        worker.join();
        // QTRY_COMPARE spins the event loop until the count is reached, and that is what lets the
        // queued drains run on this thread.
        QTRY_COMPARE(seen.size(), 202);
        QVERIFY(allOnGui);
        QCOMPARE(seen.front(), QStringLiteral("before the pump"));
        for (int i = 0; i < 200; ++i) QCOMPARE(seen[i + 1], QString::number(i));
        QCOMPARE(seen.back(), QStringLiteral("finished"));
    }

    // A message box opened by one message keeps the later ones waiting, even
    // though the box's own loop runs the queued drains.
    void laterMessagesWaitForAnOpenMessageBox() {
        GuiDispatcher dispatcher;
        EngineChannel channel;
        QStringList seen;
        ChannelPump<EngineMessage> pump(dispatcher, channel, [&](EngineMessage message) {
            if (const auto* info = std::get_if<ShowInformation>(&message)) {
                qk::app::showMessageBox(nullptr, QString::fromStdWString(info->text));
                seen << QStringLiteral("box closed");
            } else {
                seen << describe(message);
            }
        });
        // Armed before the post so it catches the box the handler opens. Inside the box's loop it
        // posts the finish from another thread and waits 50 ms, long enough for a re-entrant drain
        // to deliver it early.
        qk::apptest::onNextModalOf<QMessageBox>([&](QMessageBox* box) {
            std::thread worker([&] { channel.post(DownloadFinished{}); });
            worker.join();
            QTest::qWait(50);
            box->accept();
        });
        channel.post(ShowInformation{L"没有选择备份到目的地的类型"});
        QTRY_COMPARE(seen.size(), 2);
        // The order shows the finish waited: it was delivered only after the handler came back
        // from the box.
        QCOMPARE(seen, QStringList({"box closed", "finished"}));
    }

    void aDestroyedPumpDeliversNothing() {
        GuiDispatcher dispatcher;
        EngineChannel channel;
        int handled = 0;
        {
            ChannelPump<EngineMessage> pump(dispatcher, channel, [&](EngineMessage) { ++handled; });
            // The pump goes out of scope before any event loop runs, so neither this message nor
            // the later one may reach the handler.
            channel.post(SetStatus{L"queued, never drained"});
        }
        channel.post(SetStatus{L"after"});
        // Gives any stray queued drain 50 ms to run, and the count must still be zero.
        QTest::qWait(50);
        QCOMPARE(handled, 0);
    }
};

QK_GUI_TEST_MAIN(ChannelPumpTest)
#include "channel_pump_test.moc"
