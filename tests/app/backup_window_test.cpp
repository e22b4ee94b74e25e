#include <filesystem>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/credentials_dlg.h"
#include "app/main_dialog.h"
#include "gui_support.h"
#include "platform/files.h"
#include "support/test_server.h"

using qk::app::MainDialog;
using namespace std::chrono_literals;

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// The window driving real backups of a loopback site.
struct BackupWindow {
    BackupWindow() {
        qk::http::HttpOptions options;
        options.proxy = server.proxy();
        options.connectTimeout = 2s;
        options.receiveTimeout = 5s;
        options.connectRetries = 0;
        window.backupRun().setHttpOptions(options);
        qk::run::BackupSettings settings;
        settings.threadCount = 2;
        window.setSettings(settings);
        window.setFileOpener([this](const std::wstring& path) { opened.push_back(path); });
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) qFatal("window not shown");
        window.findChild<QLineEdit*>("destinationEdit")->setText(destination.path());
    }

    void type(const std::string& path) {
        QTest::keyClicks(window.findChild<QLineEdit*>("addressEdit"), QString::fromStdWString(server.url(path)));
    }
    QPushButton& backupButton() { return *window.findChild<QPushButton*>("backupButton"); }
    QString caption() { return backupButton().text(); }
    QAction* menuItem(const char* text) {
        for (QAction* action : window.findChild<QMenuBar*>("menuBar")->findChildren<QAction*>()) {
            if (action->text() == u8(text)) return action;
        }
        qFatal("no menu item %s", text);
    }
    // A page whose image never arrives: the run stays Running until stopped.
    void serveEndlessSite() {
        server.serve("/index.html", "<html><body><img src=\"slow.png\"><a href=\"a.html\">A</a></body></html>");
        server.serve("/a.html", "<html><body>A</body></html>");
        server.hang("/slow.png");
    }

    qk::test::TestServer server;
    QTemporaryDir destination;
    std::vector<std::wstring> opened;
    MainDialog window;
};

}  // namespace

class BackupWindowTest : public QObject {
    Q_OBJECT

private slots:
    void aWholeBackupEndsWithItsResultPage() {
        BackupWindow w;
        w.server.serve("/index.html", "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
                                      "<body><a href=\"a.html\">A</a><img src=\"pic.png\"></body></html>");
        w.server.serve("/a.html", "<html><body><a href=\"index.html\">home</a></body></html>");
        w.server.serve("/style.css", "body { color: black; }", "text/css");
        w.server.serve("/pic.png", std::string(500, 'x'), "image/png");
        w.type("/index.html");
        QCOMPARE(w.window.findChild<QLabel*>("statusLine")->text(),
                 u8("网站地址：") + QString::fromStdWString(w.server.url("/index.html")));

        const auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::Ok});
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 1, 30000);
        QCOMPARE(boxes->front(), u8("下载完成!"));
        QCOMPARE(w.caption(), u8("备份(&B)"));

        const auto& outcome = w.window.backupRun().lastOutcome();
        QVERIFY(outcome.has_value());
        QVERIFY(std::filesystem::exists(qk::toFsPath(outcome->resultPage)));
        QVERIFY(outcome->savedPages >= 2);
        QVERIFY(std::find(w.opened.begin(), w.opened.end(), outcome->resultPage) != w.opened.end());
        QVERIFY(!w.window.findChild<QLabel*>("progressField")->text().isEmpty());
        qk::apptest::saveScreenshot(w.window, QStringLiteral("after-backup"));
    }

    void a401AsksForCredentialsAndOkRetries() {
        BackupWindow w;
        w.server.serve("/index.html", "<html><body><a href=\"private.html\">private</a></body></html>");
        w.server.requireBasicAuth("/private.html", "alice", "秘密", "<html><body>secret</body></html>");
        w.type("/index.html");
        auto asked = std::make_shared<QString>();
        qk::apptest::onNextModalOf<qk::app::CredentialsDlg>([asked](qk::app::CredentialsDlg* dialog) {
            *asked = dialog->findChild<QLabel*>()->text();
            QTest::keyClicks(dialog->findChild<QLineEdit*>("userName"), QStringLiteral("alice"));
            dialog->findChild<QLineEdit*>("password")->setText(u8("秘密"));
            dialog->accept();
        });
        const auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::Ok});
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 1, 30000);
        QCOMPARE(boxes->front(), u8("下载完成!"));
        QVERIFY2(asked->contains(QString::fromStdWString(w.server.url("/private.html"))), qPrintable(*asked));
        QVERIFY(w.window.backupRun().lastOutcome()->failures.empty());
    }

    void theBackupButtonCyclesAndStopAsksFirst() {
        BackupWindow w;
        w.serveEndlessSite();
        w.type("/index.html");
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(w.caption(), u8("暂停(&P)"), 20000);

        w.backupButton().click();
        QCOMPARE(w.caption(), u8("继续(&C)"));
        w.backupButton().click();
        QCOMPARE(w.caption(), u8("暂停(&P)"));
        // "暂停(&P)" in the menu only continues a paused run.
        w.menuItem("暂停(&P)")->trigger();
        QCOMPARE(w.caption(), u8("暂停(&P)"));
        w.backupButton().click();
        w.menuItem("暂停(&P)")->trigger();
        QCOMPARE(w.caption(), u8("暂停(&P)"));

        auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::No});
        w.window.findChild<QPushButton*>("stopButton")->click();
        QCOMPARE(*boxes, QStringList{u8("正在执行备份，您确定需要停止吗？")});
        QVERIFY(!w.window.backupRun().stopRequested());
        QCOMPARE(w.caption(), u8("暂停(&P)"));

        boxes = qk::apptest::answerMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
        w.window.findChild<QPushButton*>("stopButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 2, 20000);
        QCOMPARE(boxes->back(), u8("下载完成!"));
        QCOMPARE(w.caption(), u8("备份(&B)"));
        QVERIFY(w.window.backupRun().lastOutcome()->stopped);
    }

    void closingWhileRunningAsksTwice() {
        BackupWindow w;
        w.serveEndlessSite();
        w.type("/index.html");
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(w.caption(), u8("暂停(&P)"), 20000);

        auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::No});
        w.window.close();
        QCOMPARE(*boxes, QStringList{u8("正在执行备份，您确定停止当前的备份退出程序吗？")});
        QVERIFY(w.window.isVisible());

        boxes = qk::apptest::answerMessageBoxes({QMessageBox::Yes, QMessageBox::Yes});
        QTest::keyClick(&w.window, Qt::Key_Escape);
        QCOMPARE(*boxes, QStringList({u8("正在执行备份，您确定停止当前的备份退出程序吗？"),
                                      u8("正在执行备份，您确定需要停止吗？")}));
        QVERIFY(!w.window.isVisible());
    }
};

QK_GUI_TEST_MAIN(BackupWindowTest)
#include "backup_window_test.moc"
