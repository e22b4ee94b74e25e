#include <filesystem>
#include <fstream>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/html_ctrl.h"
#include "app/main_dialog.h"
#include "app/option_dlg.h"
#include "gui_support.h"
#include "platform/files.h"
#include "platform/text.h"

using qk::app::CHtmlCtrl;
using qk::app::MainDialog;

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

template <typename T>
T* child(QWidget& parent, const char* name) {
    auto* widget = parent.findChild<T*>(QString::fromLatin1(name));
    if (!widget) qFatal("no child %s", name);
    return widget;
}

// Stands in for the run controller: records the window's calls.
struct RecordingRun final : qk::app::RunCommands {
    void onBackup() override { ++backups; }
    void onContinue() override { ++continues; }
    void onStop() override { ++stops; }
    bool onClose() override {
        ++closes;
        return allowClose;
    }
    bool isIdle() const override { return idle; }

    int backups = 0, continues = 0, stops = 0, closes = 0;
    bool allowClose = true;
    bool idle = true;
};

// True once the window's layout has placed the controls for the window's
// current size: its area (below the menu bar) reaches the window's far corner.
bool laidOut(QWidget& window) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return window.layout()->geometry().bottomRight() == window.contentsRect().bottomRight();
}

QAction* menuAction(MainDialog& window, const char* text) {
    for (QAction* action : window.findChild<QMenuBar*>("menuBar")->findChildren<QAction*>()) {
        if (action->text() == u8(text)) return action;
    }
    qFatal("no menu item %s", text);
}

struct ShownWindow {
    ShownWindow() {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) qFatal("window not shown");
    }
    MainDialog window;
};

}  // namespace

class MainDialogTest : public QObject {
    Q_OBJECT

private slots:
    void startsWithItsTitleCaptionsAndInvitation() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        QCOMPARE(w.windowTitle(), u8("Quillkeep测试版 - https://quillkeep.example.org/"));
        QCOMPARE(child<QPushButton>(w, "backupButton")->text(), u8("备份(&B)"));
        QCOMPARE(child<QLabel>(w, "statusLine")->text(),
                 u8("如果您向Kestova提交反馈信息，我们将在两个工作日内回复，您的支持将使Kestova做得更好。"));
        QCOMPARE(w.focusWidget(), child<QLineEdit>(w, "addressEdit"));
        QCOMPARE(w.settings(), qk::run::BackupSettings{});
        // The start page ships with the program: it loads without a network.
        auto* pane = w.browserPane();
        QVERIFY(pane);
        QTRY_COMPARE_WITH_TIMEOUT(pane->title(), QStringLiteral("Quillkeep"), 20000);
        QCOMPARE(pane->url().scheme(), QStringLiteral("qrc"));
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window"));
    }

    void menuPromptsShowInTheStatusLineWhileHighlighted() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.setStatusText(L"备份完成");
        auto* status = child<QLabel>(w, "statusLine");
        const struct {
            const char* item;
            const char* prompt;
        } items[] = {
            {"选项(&O)...", "修改备份选项"},
            {"备份(&B)", "执行备份操作"},
            {"暂停(&P)", "暂停正在执行的备份"},
            {"停止(&S)", "停止正在执行的操作"},
            {"推荐给好友(&S)...", "将本软件推荐给好友"},
            {"批评建议(&A)...", "向Kestova提出建议或批评"},
            {"功能请求(&U)...", "向Kestova提出新功能需求"},
            {"报告错误(&E)...", "向Kestova报告软件的错误"},
            {"访问Kestova网站(&W)...", "访问Kestova网站"},
            {"服务支持(&S)...", "服务支持信息"},
            {"关于(&A)...", "关于"},
        };
        // A menu sends the prompt of its highlighted item to the menu bar it came from.
        auto* bar = w.findChild<QMenuBar*>("menuBar");
        for (const auto& item : items) {
            menuAction(w, item.item)->showStatusText(bar);
            QCOMPARE(status->text(), u8(item.prompt));
        }
        QStatusTipEvent leave{QString()};
        QApplication::sendEvent(bar, &leave);
        QCOMPARE(status->text(), u8("备份完成"));
    }

    void neverSmallerThan500By500() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.resize(300, 700);
        QTRY_COMPARE(w.size(), QSize(500, 700));
        w.resize(700, 200);
        QTRY_COMPARE(w.size(), QSize(700, 500));
        w.resize(100, 100);
        QTRY_COMPARE(w.size(), QSize(500, 500));
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window-500"));
    }

    void controlsFollowTheirAnchorsWhenResized() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.resize(760, 580);
        QTRY_COMPARE(w.size(), QSize(760, 580));
        QTRY_VERIFY(laidOut(w));
        const char* const names[] = {"addressEdit", "destinationEdit", "visitButton", "browseButton", "backupButton",
                                     "stopButton",  "optionsButton",   "browserPane", "statusLine"};
        std::map<std::string, QRect> before;
        for (const char* name : names) before[name] = child<QWidget>(w, name)->geometry();

        const int dx = 240, dy = 180;
        w.resize(760 + dx, 580 + dy);
        QTRY_COMPARE(w.size(), QSize(760 + dx, 580 + dy));
        QTRY_VERIFY(laidOut(w));
        auto moved = [&](const char* name) { return child<QWidget>(w, name)->geometry(); };
        // Fields widen; buttons move right; the pane grows; the status line widens and moves down.
        for (const char* field : {"addressEdit", "destinationEdit"}) {
            QCOMPARE(moved(field).width(), before[field].width() + dx);
            QCOMPARE(moved(field).topLeft(), before[field].topLeft());
        }
        for (const char* button : {"visitButton", "browseButton", "backupButton", "stopButton", "optionsButton"}) {
            QCOMPARE(moved(button), before[button].translated(dx, 0));
        }
        QCOMPARE(moved("browserPane").size(), before["browserPane"].size() + QSize(dx, dy));
        QCOMPARE(moved("browserPane").topLeft(), before["browserPane"].topLeft());
        QCOMPARE(moved("statusLine").top(), before["statusLine"].top() + dy);
        QCOMPARE(moved("statusLine").width(), before["statusLine"].width() + dx);

        // Back to the first size, every control is where it was.
        w.resize(760, 580);
        QTRY_COMPARE(w.size(), QSize(760, 580));
        QTRY_VERIFY(laidOut(w));
        for (const char* name : names) QCOMPARE(moved(name), before[name]);
    }

    void enterStartsNothingAndEscClosesThroughTheRun() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        auto* address = child<QLineEdit>(w, "addressEdit");
        auto* backup = child<QPushButton>(w, "backupButton");
        QSignalSpy backupClicks(backup, &QPushButton::clicked);

        QTest::keyClicks(address, QStringLiteral("127.0.0.1:1/blog"));
        QTest::keyClick(address, Qt::Key_Return);
        QTest::keyClick(address, Qt::Key_Enter);
        backup->setFocus();
        QTest::keyClick(backup, Qt::Key_Return);
        QTest::keyClick(&w, Qt::Key_Return);
        QCOMPARE(backupClicks.count(), 0);
        QCOMPARE(run.backups, 0);
        QVERIFY(w.isVisible());

        // The button itself still works.
        backup->click();
        QCOMPARE(run.backups, 1);

        run.allowClose = false;
        QTest::keyClick(address, Qt::Key_Escape);
        QCOMPARE(run.closes, 1);
        QVERIFY(w.isVisible());
        w.close();
        QCOMPARE(run.closes, 2);
        QVERIFY(w.isVisible());
        run.allowClose = true;
        QTest::keyClick(address, Qt::Key_Escape);
        QCOMPARE(run.closes, 3);
        QVERIFY(!w.isVisible());
    }

    void escInTheBrowserPaneTakesTheCancelPath() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        run.allowClose = false;
        w.setRunCommands(&run);
        CHtmlCtrl* pane = w.browserPane();
        QTRY_COMPARE_WITH_TIMEOUT(pane->title(), QStringLiteral("Quillkeep"), 20000);
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        pane->setFocus();
        QWidget* page = pane->focusProxy() ? pane->focusProxy() : pane;
        QTest::keyClick(page, Qt::Key_Escape);
        QTRY_COMPARE(run.closes, 1);
        QVERIFY(w.isVisible());
    }

    void enterOpensTheMenuChosenWithTheKeyboard() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        run.allowClose = false;
        w.setRunCommands(&run);
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* bar = w.findChild<QMenuBar*>("menuBar");
        QMenu* operations = bar->actions().first()->menu();
        // Alt alone puts the menu bar into keyboard mode with its first menu highlighted.
        QTest::keyClick(child<QLineEdit>(w, "addressEdit"), Qt::Key_Alt);
        QTRY_VERIFY(bar->hasFocus());
        QTest::keyClick(bar, Qt::Key_Return);
        QTRY_VERIFY(operations->isVisible());
        operations->close();
        QCOMPARE(run.backups, 0);
    }

    void commandsReachTheRun() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        child<QPushButton>(w, "stopButton")->click();
        menuAction(w, "备份(&B)")->trigger();
        menuAction(w, "暂停(&P)")->trigger();
        menuAction(w, "停止(&S)")->trigger();
        QCOMPARE(run.backups, 1);
        QCOMPARE(run.continues, 1);
        QCOMPARE(run.stops, 2);
        w.setBackupCaption(L"暂停(&P)");
        QCOMPARE(child<QPushButton>(w, "backupButton")->text(), u8("暂停(&P)"));
        // The menu item keeps its text: it continues a paused run.
        QCOMPARE(menuAction(w, "暂停(&P)")->text(), u8("暂停(&P)"));
    }

    void typedAddressIsDescribedWhileIdle_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("described");
        QTest::newRow("no scheme") << "example.org/blog" << u8("网站地址：http://example.org/blog");
        QTest::newRow("http") << "http://example.org/" << u8("网站地址：http://example.org/");
        QTest::newRow("upper-case scheme") << "HTTP://Example.org" << u8("网站地址：HTTP://Example.org");
        QTest::newRow("other scheme") << "ftp://example.org" << u8("网站地址：http://ftp://example.org");
        QTest::newRow("blog without scheme") << "Alice.Blog.Sohu.com/" << u8("搜狐博客用户，名称： Alice");
        QTest::newRow("blog path falls through") << "alice.blog.sohu.com/x" << u8("网站地址：http://alice.blog.sohu.com/x");
    }

    void typedAddressIsDescribedWhileIdle() {
        QFETCH(QString, typed);
        QFETCH(QString, described);
        ShownWindow shown;
        MainDialog& w = shown.window;
        QTest::keyClicks(child<QLineEdit>(w, "addressEdit"), typed);
        QCOMPARE(child<QLabel>(w, "statusLine")->text(), described);
        // The field keeps the text as typed.
        QCOMPARE(w.addressText(), typed.toStdWString());
    }

    void typingDuringARunLeavesTheStatusLineAlone() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        run.idle = false;
        w.setRunCommands(&run);
        w.setStatusText(L"开始执行下载任务...");
        QTest::keyClicks(child<QLineEdit>(w, "addressEdit"), QStringLiteral("example.org"));
        QCOMPARE(child<QLabel>(w, "statusLine")->text(), u8("开始执行下载任务..."));
    }

    void visitLoadsTheAddressAsTyped() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        // Loopback only: the page fails to load, which the pane shows itself.
        QTest::keyClicks(child<QLineEdit>(w, "addressEdit"), QStringLiteral("127.0.0.1:9/nothing"));
        child<QPushButton>(w, "visitButton")->click();
        QCOMPARE(w.browserPane()->lastNavigation(), QStringLiteral("127.0.0.1:9/nothing"));
        QTRY_COMPARE_WITH_TIMEOUT(w.browserPane()->url().toString(), QStringLiteral("http://127.0.0.1:9/nothing"),
                                  20000);
    }

    void optionsAreCopiedBackOnlyOnOk() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        qk::apptest::onNextModalOf<qk::app::COptionDlg>([](qk::app::COptionDlg* dialog) {
            dialog->findChild<QAbstractButton*>("saveChm")->click();
            dialog->findChild<QAbstractButton*>("downloadImages")->click();
            dialog->reject();
        });
        child<QPushButton>(w, "optionsButton")->click();
        QCOMPARE(w.settings(), qk::run::BackupSettings{});

        qk::apptest::onNextModalOf<qk::app::COptionDlg>([](qk::app::COptionDlg* dialog) {
            dialog->findChild<QAbstractButton*>("saveChm")->click();
            dialog->findChild<QAbstractButton*>("okButton")->click();
        });
        menuAction(w, "选项(&O)...")->trigger();
        QCOMPARE(w.settings().saveKinds, qk::run::SAVE_HTML | qk::run::SAVE_CHM);
    }

    void browsePreselectsTheFieldsFolderButNoNetworkPath() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        QTemporaryDir folder;
        auto* destination = child<QLineEdit>(w, "destinationEdit");
        destination->setText(folder.path());
        auto seen = std::make_shared<QString>();
        qk::apptest::onNextModalOf<QFileDialog>([seen](QFileDialog* dialog) {
            *seen = dialog->directory().absolutePath();
            dialog->reject();
        });
        child<QPushButton>(w, "browseButton")->click();
        QCOMPARE(*seen, folder.path());
        QCOMPARE(destination->text(), folder.path());

        destination->setText(QStringLiteral("\\\\server\\share"));
        qk::apptest::onNextModalOf<QFileDialog>([seen](QFileDialog* dialog) {
            *seen = dialog->directory().absolutePath();
            dialog->reject();
        });
        child<QPushButton>(w, "browseButton")->click();
        QVERIFY(!seen->contains(QStringLiteral("server")));
        QCOMPARE(destination->text(), QStringLiteral("\\\\server\\share"));
    }

    void feedbackCommandsStartTheFeedbackProgram() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        const std::filesystem::path program = qk::toFsPath(qk::executableDirectory()) / "feedback";
        QTemporaryDir scratch;
        const std::string log = (scratch.path() + QStringLiteral("/kinds.txt")).toStdString();
        {
            std::ofstream script(program);
            script << "#!/bin/sh\necho \"$#:$1\" >> '" << log << "'\n";
        }
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        for (const char* item : {"推荐给好友(&S)...", "批评建议(&A)...", "功能请求(&U)...", "报告错误(&E)..."}) {
            menuAction(w, item)->trigger();
        }
        std::ifstream written(log);
        const std::string kinds{std::istreambuf_iterator<char>(written), {}};
        std::filesystem::remove(program);
        QCOMPARE(QString::fromStdString(kinds), QStringLiteral("1:0\n1:1\n1:2\n1:3\n"));

        // Without the program the user is told, and the window goes on.
        const auto message = qk::apptest::answerNextMessageBox();
        menuAction(w, "报告错误(&E)...")->trigger();
        QVERIFY2(message->startsWith(u8("发送反馈信息失败。")), qPrintable(*message));
        QVERIFY(w.isVisible());
    }

    void busyBoxSurvivesEscAndClosesWhenTold() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        bool survivedEsc = false;
        qk::apptest::onNextModal([&](QWidget* busy) {
            if (busy->objectName() != QStringLiteral("busyDialog")) return false;
            qk::apptest::saveScreenshot(*busy, QStringLiteral("busy"));
            QTest::keyClick(busy, Qt::Key_Escape);
            busy->close();
            survivedEsc = busy->isVisible();
            // As the end of an analysis does: the close comes through the event loop.
            QMetaObject::invokeMethod(&w, [&w] { w.closeBusy(); }, Qt::QueuedConnection);
            return true;
        });
        w.showBusy();
        QVERIFY(survivedEsc);
        QVERIFY(!w.findChild<QWidget*>("busyDialog")->isVisible());
    }

    void progressFieldShowsTheCounts() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.setStatusText(L"正在下载：http://127.0.0.1/一篇很长很长的文章标题/index.html");
        auto* progress = child<QLabel>(w, "progressField");
        // Without counts the status line has the whole width.
        QVERIFY(!progress->isVisible());
        w.resize(500, 500);
        QTRY_COMPARE(w.size(), QSize(500, 500));
        QTRY_VERIFY(child<QLabel>(w, "statusLine")->width() >= 480);
        w.setProgress(12, 40, 1);
        QCOMPARE(progress->text(), u8("已完成 12/40  失败 1"));
        QVERIFY(progress->isVisible());
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window-progress"));
        w.clearProgress();
        QVERIFY(progress->text().isEmpty());
        QVERIFY(!progress->isVisible());
    }
};

QK_GUI_TEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
