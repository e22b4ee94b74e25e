/*
 * Drives the main dialog through real backups of a loopback test server and checks what a user
 * would see: button captions, message-box texts and icons, the status line, progress text, window
 * title and the result pane. BackupWindow builds one dialog that reaches the server through its
 * proxy, with short timeouts and two threads. It records each URL the dialog asks to open instead
 * of opening it, and saves into a temporary folder. Its helpers type an address and click Backup
 * while answering the message boxes that follow. Each test slot builds its own BackupWindow, so
 * nothing carries over between tests.
 */
#include <filesystem>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include "app/credentials_dlg.h"
#include "app/html_ctrl.h"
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
        // With no retries, a refused or failing connection shows up at once instead of stretching
        // a test past its timeouts.
        options.connectRetries = 0;
        window.backupRun().setHttpOptions(options);
        qk::run::BackupSettings settings;
        settings.threadCount = 2;
        window.setSettings(settings);
        // Every URL the dialog would hand to the desktop lands in `opened` instead, and reporting
        // success keeps the dialog on its normal path.
        window.setUrlOpener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        window.show();
        // The typing and clicking helpers need a mapped window; without one the whole test run
        // aborts here.
        if (!QTest::qWaitForWindowExposed(&window)) qFatal("window not shown");
        destinationField().setText(destination.path());
    }

    void type(const std::string& path) {
        QLineEdit& address = addressField();
        address.clear();
        // Typed key by key rather than set, so the field receives the same key events a user's
        // typing would.
        QTest::keyClicks(&address, QString::fromStdWString(server.url(path)));
    }
    // findChild returns null for a missing name, and these accessors dereference it without a
    // check.
    QLineEdit& addressField() { return *window.findChild<QLineEdit*>("addressEdit"); }
    QLineEdit& destinationField() { return *window.findChild<QLineEdit*>("destinationEdit"); }
    QLabel& progressField() { return *window.findChild<QLabel*>("progressField"); }
    QPushButton& backupButton() { return *window.findChild<QPushButton*>("backupButton"); }
    QString caption() { return backupButton().text(); }
    QString status() { return window.findChild<QLabel*>("statusLine")->text(); }
    // Backs up `path` and answers the message boxes that come with `buttons`;
    // returns their texts once all have come.
    QStringList backUp(const std::string& path, std::vector<QMessageBox::StandardButton> buttons = {QMessageBox::Ok},
                       std::shared_ptr<QList<QMessageBox::Icon>> icons = nullptr) {
        type(path);
        // Counted before `buttons` is moved away below.
        const std::size_t expected = buttons.size();
        // Installed before the click, because a box may come up while click() is still running.
        const auto boxes = qk::apptest::answerMessageBoxes(std::move(buttons), std::move(icons));
        backupButton().click();
        // Polls at most 3000 times 10 ms, about 30 seconds, and stops as soon as every expected
        // box has been seen; a missing box shows up as a shorter list in the caller's comparison.
        for (int i = 0; i < 3000 && static_cast<std::size_t>(boxes->size()) < expected; ++i) QTest::qWait(10);
        return *boxes;
    }
    QAction* menuItem(const char* text) {
        for (QAction* action : window.findChild<QMenuBar*>("menuBar")->findChildren<QAction*>()) {
            // The comparison includes the "&" mnemonic marker, so callers pass the text exactly as
            // the menu holds it.
            if (action->text() == u8(text)) return action;
        }
        // qFatal ends the process, so reaching here fails the run rather than returning a null
        // action.
        qFatal("no menu item %s", text);
    }
    // A page whose image never arrives: the run stays Running until stopped.
    void serveEndlessSite() {
        server.serve("/index.html", "<html><body><img src=\"slow.png\"><a href=\"a.html\">A</a></body></html>");
        server.serve("/a.html", "<html><body>A</body></html>");
        // The hung image keeps one download open, so the run never finishes on its own.
        server.hang("/slow.png");
    }

    qk::test::TestServer server;
    QTemporaryDir destination;
    std::vector<QUrl> opened;
    // Declared last so it is destroyed first, while the server and the temporary folder it used
    // still exist.
    MainDialog window;
};

// Points $HOME somewhere else for as long as it lives.
struct ScopedHome {
    // HOME is read before it is replaced, so the destructor can put it back.
    ScopedHome() : saved(qgetenv("HOME")) { qputenv("HOME", folder.path().toLocal8Bit()); }
    ~ScopedHome() { qputenv("HOME", saved); }
    QTemporaryDir folder;
    QByteArray saved;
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
        // Typing alone, with no run yet, puts the address into the status line.
        w.type("/index.html");
        QCOMPARE(w.window.findChild<QLabel*>("statusLine")->text(),
                 u8("网站地址：") + QString::fromStdWString(w.server.url("/index.html")));

        // The answerer must be in place before the click, or the completion box would block the
        // test.
        const auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::Ok});
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 1, 30000);
        QCOMPARE(boxes->front(), u8("下载完成!"));
        QCOMPARE(w.caption(), u8("备份(&B)"));

        const auto& outcome = w.window.backupRun().lastOutcome();
        QVERIFY(outcome.has_value());
        QVERIFY(std::filesystem::exists(qk::toFsPath(outcome->resultPage)));
        // At least index.html and a.html must have been saved as pages.
        QVERIFY(outcome->savedPages >= 2);
        // Four tasks: the two pages, the style sheet and the image.
        QCOMPARE(w.progressField().text(), u8("已完成 4/4  失败 0"));
        QCOMPARE(w.window.windowTitle(), u8("Quillkeep测试版 - https://quillkeep.example.org/"));

        // The result page shows in the window's own pane, not in some viewer
        // of the desktop's; the link beside the status line opens the folder.
        const QUrl resultPage = QUrl::fromLocalFile(QString::fromStdWString(outcome->resultPage));
        // The pane loads the result page asynchronously, hence the long retrying wait.
        QTRY_COMPARE_WITH_TIMEOUT(w.window.browserPane()->url(), resultPage, 20000);
        // The result page must not have gone through the URL opener.
        QVERIFY(std::find(w.opened.begin(), w.opened.end(), resultPage) == w.opened.end());
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.browserPane()->title().isEmpty(), 20000);
        auto* link = w.window.findChild<QLabel*>("openFolderLink");
        QVERIFY(link->isVisible());
        qk::apptest::saveScreenshot(w.window, QStringLiteral("after-backup"));
        // Clicks 4 px in from the left edge, halfway down, where the link text begins.
        QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, link->height() / 2));
        QTRY_VERIFY(!w.opened.empty());
        QCOMPARE(w.opened.back(), QUrl::fromLocalFile(QString::fromStdWString(outcome->outputFolder)));
    }

    // How a run ended, in its message and its icon.
    void theCompletionMessageSaysHowTheRunEnded_data() {
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("icon");
        // The saved page has no sub-resources, so its single task succeeds.
        QTest::newRow("all saved") << "saved" << u8("下载完成!") << int(QMessageBox::Information);
        // The page saves but its image is not served, so one task fails; a saved page keeps the
        // icon informational.
        QTest::newRow("one failed") << "broken" << u8("下载完成，1 个文件失败，详见结果页。")
                                    << int(QMessageBox::Information);
        // Nothing is served at /missing.html, so the only task fails and the icon turns to a
        // warning.
        QTest::newRow("every download failed") << "missing" << u8("下载完成，1 个文件失败，详见结果页。")
                                               << int(QMessageBox::Warning);
        QTest::newRow("password refused") << "private" << u8("下载完成，1 个文件失败，详见结果页。")
                                          << int(QMessageBox::Warning);
    }

    void theCompletionMessageSaysHowTheRunEnded() {
        QFETCH(QString, site);
        QFETCH(QString, message);
        QFETCH(int, icon);
        BackupWindow w;
        w.server.serve("/saved.html", "<html><body>saved</body></html>");
        w.server.serve("/broken.html", "<html><body><img src=\"gone.png\"></body></html>");
        w.server.requireBasicAuth("/private.html", "alice", "s3cret", "<html><body>secret</body></html>");
        // Only the password row installs a handler that rejects the credentials dialog.
        if (site == QStringLiteral("private")) {
            // The password question is cancelled: the server's 401 stands.
            qk::apptest::onNextModalOf<qk::app::CredentialsDlg>(
                [](qk::app::CredentialsDlg* dialog) { dialog->reject(); });
        }
        auto icons = std::make_shared<QList<QMessageBox::Icon>>();
        // Each row's `site` names the page, as "/broken.html".
        const QStringList boxes = w.backUp("/" + site.toStdString() + ".html", {QMessageBox::Ok}, icons);
        QCOMPARE(boxes, QStringList{message});
        QCOMPARE(int(icons->front()), icon);
        QCOMPARE(w.caption(), u8("备份(&B)"));
    }

    // A run that cannot create its folder says so in Chinese; nothing
    // started, so the status line stays as it was.
    void aDestinationThatCannotBeCreatedIsReportedAndNothingStarts() {
        BackupWindow w;
        w.server.serve("/index.html", "<html><body>saved</body></html>");
        // A folder cannot be created under /proc, so the run stops before any download.
        w.destinationField().setText(QStringLiteral("/proc/qk-test"));
        const QStringList boxes = w.backUp("/index.html");
        QCOMPARE(boxes, QStringList{u8("无法创建备份文件夹：/proc/qk-test\n没有那个文件或目录 (错误代码: 2)")});
        QCOMPARE(w.status(), u8("正在解析需要下载的信息，请耐心等待..."));
        QCOMPARE(w.caption(), u8("备份(&B)"));
        QVERIFY(!w.window.findChild<QProgressBar*>("progressBar")->isVisible());
        // No outcome is recorded for a run that never started.
        QVERIFY(!w.window.backupRun().lastOutcome());
    }

    // "~" and relative paths lie in the home folder, and the field says so.
    void theDestinationIsReadFromTheHomeFolder_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("inHome");
        QTest::newRow("tilde") << "~/qk-tilde" << "qk-tilde";
        QTest::newRow("relative") << "relative-dest" << "relative-dest";
    }

    void theDestinationIsReadFromTheHomeFolder() {
        QFETCH(QString, typed);
        QFETCH(QString, inHome);
        // Built before the window, so HOME stays changed for the window's whole life and is
        // restored only after it is gone.
        ScopedHome home;
        BackupWindow w;
        w.server.serve("/index.html", "<html><body>saved</body></html>");
        w.destinationField().setText(typed);
        QCOMPARE(w.backUp("/index.html"), QStringList{u8("下载完成!")});
        const QString folder = home.folder.path() + QLatin1Char('/') + inHome;
        // After the run, the field holds the absolute folder inside the home folder.
        QCOMPARE(w.destinationField().text(), folder);
        const auto& outcome = w.window.backupRun().lastOutcome();
        QVERIFY(outcome.has_value());
        // section(..., 0, -2) drops the last path component, so the run's output folder must lie
        // directly inside the typed destination.
        QCOMPARE(QString::fromStdWString(outcome->outputFolder).section(QLatin1Char('/'), 0, -2), folder);
    }

    // The CHM is built after the completion message; then the run is over
    // and the status line says so, as after any run.
    void aChmRunEndsOnBackupComplete() {
        BackupWindow w;
        qk::run::BackupSettings settings = w.window.settings();
        // HTML stays chosen alongside CHM, so confirmedSettings does not force the CHM-only
        // layout.
        settings.saveKinds = qk::run::SAVE_HTML | qk::run::SAVE_CHM;
        w.window.setSettings(settings);
        w.server.serve("/index.html", "<html><head><title>Home</title></head><body>saved</body></html>");
        QCOMPARE(w.backUp("/index.html"), QStringList{u8("下载完成!")});
        // The CHM is built after the completion box has been answered, so the test waits for that
        // build to end.
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.backupRun().isBuildingChm(), 30000);
        const auto& outcome = w.window.backupRun().lastOutcome();
        QVERIFY(!outcome->chmFile.empty());
        // The finished CHM file is the last thing handed to the URL opener.
        QCOMPARE(w.opened.back(), QUrl::fromLocalFile(QString::fromStdWString(outcome->chmFile)));
        QCOMPARE(w.status(), u8("备份完成"));
        QVERIFY(!w.window.findChild<QWidget*>("busyDialog")->isVisible());
    }

    // A new run starts without the last run's counts, even when it ends
    // before any of its own tasks has; Alt+B pauses it from a field.
    void aNewRunClearsTheLastRunsCounts() {
        BackupWindow w;
        w.server.serve("/index.html", "<html><body>saved</body></html>");
        w.server.hang("/stalled.html");
        QCOMPARE(w.backUp("/index.html"), QStringList{u8("下载完成!")});
        // One page and nothing else gives 1/1.
        QCOMPARE(w.progressField().text(), u8("已完成 1/1  失败 0"));

        w.type("/stalled.html");
        w.backupButton().click();
        // The second run's only page never answers, so the run stays Running and the caption
        // offers Pause.
        QTRY_COMPARE_WITH_TIMEOUT(w.caption(), u8("暂停(&P)"), 20000);
        // While a run is under way, the progress bar replaces the counts label, so the first run's
        // counts are no longer shown.
        QVERIFY(!w.progressField().isVisible());
        QVERIFY(w.window.findChild<QProgressBar*>("progressBar")->isVisible());
        QVERIFY(w.window.windowTitle().startsWith(QStringLiteral("0% - ")));

        w.window.activateWindow();
        // The window has to be active for the Alt+B shortcut to reach it.
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        const QString typed = w.addressField().text();
        QTest::keyClick(&w.addressField(), Qt::Key_B, Qt::AltModifier);
        QTRY_COMPARE(w.caption(), u8("继续(&C)"));
        // The shortcut pauses the run without typing anything into the focused field.
        QCOMPARE(w.addressField().text(), typed);

        auto icons = std::make_shared<QList<QMessageBox::Icon>>();
        const auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::Ok}, icons);
        // Stopping a paused run asks no confirmation, so only the stopped message is expected.
        w.window.findChild<QPushButton*>("stopButton")->click();  // paused: asks nothing
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 1, 20000);
        QCOMPARE(boxes->front(), u8("下载已停止。"));
        QCOMPARE(icons->front(), QMessageBox::Warning);  // nothing was saved
        QVERIFY(!w.progressField().isVisible());
        QCOMPARE(w.caption(), u8("备份(&B)"));
    }

    // The busy box of a slow analysis lets the user out: the run stays idle.
    void cancellingTheAnalysisLeavesTheRunIdle() {
        BackupWindow w;
        // A paged blog service whose list pages never answer.
        w.server.hang("alice.blog.163.com/*");
        w.server.hang("blog.163.com/*");
        QTest::keyClicks(&w.addressField(), QStringLiteral("http://alice.blog.163.com/"));
        // Returns false until the busy box is up and the server has seen a request, so the cancel
        // lands while the analysis is waiting on the server.
        qk::apptest::onNextModal([&w](QWidget* busy) {
            if (busy->objectName() != QStringLiteral("busyDialog")) return false;
            // Cancelled once the analysis is waiting for the server.
            if (w.server.requests().empty()) return false;
            busy->findChild<QPushButton*>("busyCancel")->click();
            return true;
        });
        w.backupButton().click();  // returns when the busy box has gone
        // After cancelling, no analysis is left running and the button is back to Backup.
        QVERIFY(!w.window.backupRun().isAnalysing());
        QCOMPARE(w.caption(), u8("备份(&B)"));
        QCOMPARE(w.status(), u8("已取消解析。"));
        QVERIFY(!w.window.backupRun().lastOutcome());
        QVERIFY(!w.window.findChild<QProgressBar*>("progressBar")->isVisible());
    }

    void a401AsksForCredentialsAndOkRetries() {
        BackupWindow w;
        w.server.serve("/index.html", "<html><body><a href=\"private.html\">private</a></body></html>");
        // A non-ASCII password checks that the credentials reach the server intact.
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
        // No failures means the page was fetched again with the typed credentials and succeeded.
        QVERIFY(w.window.backupRun().lastOutcome()->failures.empty());
    }

    void theBackupButtonCyclesAndStopAsksFirst() {
        BackupWindow w;
        w.serveEndlessSite();
        w.type("/index.html");
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(w.caption(), u8("暂停(&P)"), 20000);

        // While running, the button toggles between Pause and Continue.
        w.backupButton().click();
        QCOMPARE(w.caption(), u8("继续(&C)"));
        w.backupButton().click();
        QCOMPARE(w.caption(), u8("暂停(&P)"));
        // "暂停(&P)" in the menu only continues a paused run.
        w.menuItem("暂停(&P)")->trigger();
        QCOMPARE(w.caption(), u8("暂停(&P)"));
        // Pauses, so the menu item below continues the run.
        w.backupButton().click();
        w.menuItem("暂停(&P)")->trigger();
        QCOMPARE(w.caption(), u8("暂停(&P)"));

        // Answering No leaves the run going and records no stop request.
        auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::No});
        w.window.findChild<QPushButton*>("stopButton")->click();
        QCOMPARE(*boxes, QStringList{u8("正在执行备份，您确定需要停止吗？")});
        QVERIFY(!w.window.backupRun().stopRequested());
        QCOMPARE(w.caption(), u8("暂停(&P)"));

        // Yes confirms the stop, then Ok answers the stopped message.
        boxes = qk::apptest::answerMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
        w.window.findChild<QPushButton*>("stopButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes->size(), 2, 20000);
        QCOMPARE(boxes->back(), u8("下载已停止。"));
        QCOMPARE(w.caption(), u8("备份(&B)"));
        // A stopped run still leaves an outcome, marked as stopped.
        QVERIFY(w.window.backupRun().lastOutcome()->stopped);
    }

    void closingWhileRunningAsksTwice() {
        BackupWindow w;
        w.serveEndlessSite();
        w.type("/index.html");
        w.backupButton().click();
        QTRY_COMPARE_WITH_TIMEOUT(w.caption(), u8("暂停(&P)"), 20000);

        auto boxes = qk::apptest::answerMessageBoxes({QMessageBox::No});
        // Close asks first, and No keeps the window open and the run going.
        w.window.close();
        QCOMPARE(*boxes, QStringList{u8("正在执行备份，您确定停止当前的备份退出程序吗？")});
        QVERIFY(w.window.isVisible());

        boxes = qk::apptest::answerMessageBoxes({QMessageBox::Yes, QMessageBox::Yes});
        // Escape also closes the dialog; after the close question is confirmed, the stop question
        // follows, and two Yes answers let the window go.
        QTest::keyClick(&w.window, Qt::Key_Escape);
        QCOMPARE(*boxes, QStringList({u8("正在执行备份，您确定停止当前的备份退出程序吗？"),
                                      u8("正在执行备份，您确定需要停止吗？")}));
        QVERIFY(!w.window.isVisible());
    }
};

QK_GUI_TEST_MAIN(BackupWindowTest)
#include "backup_window_test.moc"
