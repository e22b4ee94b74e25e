/*
 * Checks MainDialog through its child widgets, found by object name. The areas covered are
 * captions and prompts, the minimum size, how controls move when the window grows, keyboard
 * handling, and how commands reach the run controller. Also covered are the address and
 * destination fields, the options and folder dialogs, feedback mail, the busy box and the progress
 * display. RecordingRun stands in for the run controller and counts its calls, while its
 * allowClose and idle flags steer the window's behaviour. Each test builds its own window, usually
 * shown through ShownWindow, and modal dialogs are answered by handlers armed before the click
 * that opens them.
 */
#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include "app/destination_path.h"
#include "app/html_ctrl.h"
#include "app/main_dialog.h"
#include "app/option_dlg.h"
#include "gui_support.h"

using qk::app::CHtmlCtrl;
using qk::app::MainDialog;

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// Finds a named child of type T or aborts the whole test run with qFatal, so a missing widget
// stops the run with its name instead of failing later on a null pointer.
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
    // Answers with allowClose: the tests expect the window to stay open when this is false.
    bool onClose() override {
        ++closes;
        return allowClose;
    }
    void cancelAnalysis() override { ++cancels; }
    // Reports idle, which decides whether typing describes the address and whether a backup
    // rewrites the destination field.
    bool isIdle() const override { return idle; }

    int backups = 0, continues = 0, stops = 0, closes = 0, cancels = 0;
    bool allowClose = true;
    bool idle = true;
};

// True once the window's layout has placed the controls for the window's
// current size: its area (below the menu bar) reaches the window's far corner.
bool laidOut(QWidget& window) {
    // Runs pending layout requests first, so the comparison sees the layout for the latest size.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return window.layout()->geometry().bottomRight() == window.contentsRect().bottomRight();
}

// Searches every action under the menu bar, submenu items included, by its full text with the
// ampersand. An unknown text aborts the run.
QAction* menuAction(MainDialog& window, const char* text) {
    for (QAction* action : window.findChild<QMenuBar*>("menuBar")->findChildren<QAction*>()) {
        if (action->text() == u8(text)) return action;
    }
    qFatal("no menu item %s", text);
}

struct ShownWindow {
    // Shows the window and waits until it is exposed, so every test starts from a mapped window.
    // Activation is a separate step, because only some tests need keyboard focus.
    ShownWindow() {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) qFatal("window not shown");
    }
    void activate() {
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) qFatal("window not active");
    }
    MainDialog window;
};

// Points $HOME somewhere else for as long as it lives.
struct ScopedHome {
    // Saves HOME and then points it at the temporary folder, which is already created since it is
    // declared first. The destructor puts back the saved value.
    ScopedHome() : saved(qgetenv("HOME")) { qputenv("HOME", folder.path().toLocal8Bit()); }
    ~ScopedHome() { qputenv("HOME", saved); }
    QTemporaryDir folder;
    QByteArray saved;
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
        // A new window starts with default backup settings.
        QCOMPARE(w.settings(), qk::run::BackupSettings{});
        // The start page ships with the program: it loads without a network.
        auto* pane = w.browserPane();
        QVERIFY(pane);
        // Waits up to 20 seconds for the start page, which is served from a qrc URL.
        QTRY_COMPARE_WITH_TIMEOUT(pane->title(), QStringLiteral("Quillkeep"), 20000);
        QCOMPARE(pane->url().scheme(), QStringLiteral("qrc"));
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window"));
    }

    void menuPromptsShowInTheStatusLineWhileHighlighted() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        // Set first, so the end of the test can check that the status line returns to this text
        // after the prompts.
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
            // showStatusText sends the item's status tip to the bar, and the window shows it in
            // its status line.
            menuAction(w, item.item)->showStatusText(bar);
            QCOMPARE(status->text(), u8(item.prompt));
        }
        // An empty status tip is what a menu sends when the highlight leaves its items, and the
        // window must then bring back its own text.
        QStatusTipEvent leave{QString()};
        QApplication::sendEvent(bar, &leave);
        QCOMPARE(status->text(), u8("备份完成"));
    }

    void neverSmallerThan500By500() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        // Asking for less than 500 on one side gives exactly 500 on that side, while the other
        // side keeps its value. QTRY is used because the size settles through the window system.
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
        // Geometries are recorded only after the layout fills the window, so they are not taken
        // from an earlier size.
        QTRY_VERIFY(laidOut(w));
        const char* const names[] = {"addressEdit", "destinationEdit", "visitButton", "browseButton", "backupButton",
                                     "stopButton",  "optionsButton",   "browserPane", "statusLine"};
        std::map<std::string, QRect> before;
        for (const char* name : names) before[name] = child<QWidget>(w, name)->geometry();

        // The window grows by 240 by 180, and each control must change by exactly these amounts,
        // so nothing is stretched in proportion.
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
        // The pane takes both amounts: for example, a 500 by 300 pane must become 740 by 480 while
        // its top-left corner stays put.
        QCOMPARE(moved("browserPane").size(), before["browserPane"].size() + QSize(dx, dy));
        QCOMPARE(moved("browserPane").topLeft(), before["browserPane"].topLeft());
        QCOMPARE(moved("statusLine").top(), before["statusLine"].top() + dy);
        QCOMPARE(moved("statusLine").width(), before["statusLine"].width() + dx);

        // Back to the first size, every control is where it was.
        w.resize(760, 580);
        QTRY_COMPARE(w.size(), QSize(760, 580));
        QTRY_VERIFY(laidOut(w));
        // Going back to the first size must bring every control back exactly, so no control drifts
        // across resizes.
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

        // Return and Enter are pressed in the field, on the focused backup button and on the
        // window. None of them may click the button or start a backup, and the window stays open.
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

        // With closing refused, both Esc and close() ask onClose and the window stays. Once
        // closing is allowed, Esc closes it, making three calls in all.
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
        // The web view takes keys through its focus proxy when it has one, so Esc is sent to that
        // widget.
        QWidget* page = pane->focusProxy() ? pane->focusProxy() : pane;
        QTest::keyClick(page, Qt::Key_Escape);
        // Esc inside the page also reaches onClose, counted once. Closing is refused, so the
        // window stays.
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
        // Return opens the highlighted menu and triggers nothing, so no backup is counted.
        QTest::keyClick(bar, Qt::Key_Return);
        QTRY_VERIFY(operations->isVisible());
        operations->close();
        QCOMPARE(run.backups, 0);
    }

    // The Backup button keeps Alt+B whatever its caption says; its caption's
    // own letter works too. No Alt+letter types into a field, not even one
    // that no control takes.
    void altKeysActOnTheBackupButtonAndNeverTypeIntoAField() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        shown.activate();
        auto* address = child<QLineEdit>(w, "addressEdit");
        address->setFocus();
        QTest::keyClicks(address, QStringLiteral("example.org"));
        const struct {
            const wchar_t* caption;
            Qt::Key key;
        } presses[] = {{L"备份(&B)", Qt::Key_B}, {L"暂停(&P)", Qt::Key_B}, {L"暂停(&P)", Qt::Key_P},
                       {L"继续(&C)", Qt::Key_B}, {L"继续(&C)", Qt::Key_C}, {L"备份(&B)", Qt::Key_B}};
        // Each row sets a caption and then presses Alt with a letter. Alt+B counts one backup
        // under every caption, and so does the caption's own marked letter, so the six rows give
        // six backups and the field's text never changes.
        int expected = 0;
        for (const auto& press : presses) {
            w.setBackupCaption(press.caption);
            QTest::keyClick(address, press.key, Qt::AltModifier);
            ++expected;
            QTRY_COMPARE(run.backups, expected);
            QCOMPARE(address->text(), QStringLiteral("example.org"));
        }
        // None of these letters is marked in the current caption, which marks B, and P and C were
        // marked only in earlier captions. Pressed with Alt, they must neither type nor trigger a
        // backup.
        for (const Qt::Key unused : {Qt::Key_Z, Qt::Key_X, Qt::Key_P, Qt::Key_C}) {
            QTest::keyClick(address, unused, Qt::AltModifier);
            QCOMPARE(address->text(), QStringLiteral("example.org"));
        }
        QCOMPARE(w.focusWidget(), address);
        QCOMPARE(run.backups, expected);

        // Nor in a dialog's field.
        auto threads = std::make_shared<QString>();
        qk::apptest::onNextModalOf<qk::app::COptionDlg>([threads](qk::app::COptionDlg* dialog) {
            auto* field = dialog->findChild<qk::app::ThreadCountEdit*>("threadCount");
            // Alt+Z in the options dialog's thread-count field must leave its default value of 5.
            QTest::keyClick(field, Qt::Key_Z, Qt::AltModifier);
            *threads = field->text();
            dialog->reject();
        });
        child<QPushButton>(w, "optionsButton")->click();
        QCOMPARE(*threads, QStringLiteral("5"));
    }

    void commandsReachTheRun() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        // The stop button and the last menu item each count a stop, and the middle item reaches
        // onContinue, giving one backup, one continue and two stops.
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
        // The rows show that http is added unless the text already starts with it in any case, so
        // ftp gets http put in front. A host under the blog domain with nothing after the slash is
        // described by its first label instead, and any longer path falls back to the plain
        // address.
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
        // The description appears as the text is typed, because a new RecordingRun-less window
        // counts as idle.
        QCOMPARE(child<QLabel>(w, "statusLine")->text(), described);
        // The field keeps the text as typed.
        QCOMPARE(w.addressText(), typed.toStdWString());
    }

    void typingDuringARunLeavesTheStatusLineAlone() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        // With the run busy, typing must not replace the status line.
        run.idle = false;
        w.setRunCommands(&run);
        w.setStatusText(L"开始执行下载任务...");
        QTest::keyClicks(child<QLineEdit>(w, "addressEdit"), QStringLiteral("example.org"));
        QCOMPARE(child<QLabel>(w, "statusLine")->text(), u8("开始执行下载任务..."));
    }

    void destinationIsMadeAbsolute_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("absolute");
        // absoluteDestination expands ~ and ~/ against the given home and resolves relative paths
        // against it. It also removes . and .., doubled slashes and a trailing slash, so ./a/../b/
        // becomes home plus /b. ~name is taken as an ordinary folder name, and empty stays empty.
        QTest::newRow("home") << "~" << "/home/ann";
        QTest::newRow("in home") << "~/qk-tilde" << "/home/ann/qk-tilde";
        QTest::newRow("relative") << "relative-dest" << "/home/ann/relative-dest";
        QTest::newRow("relative with dots") << "./a/../b/" << "/home/ann/b";
        QTest::newRow("another user's home is just a name") << "~bob/x" << "/home/ann/~bob/x";
        QTest::newRow("absolute") << "/tmp//backups/" << "/tmp/backups";
        QTest::newRow("empty") << "" << "";
    }

    void destinationIsMadeAbsolute() {
        QFETCH(QString, typed);
        QFETCH(QString, absolute);
        QCOMPARE(qk::app::absoluteDestination(typed, QStringLiteral("/home/ann")), absolute);
    }

    // The field shows the folder a run goes to before the run reads it; a
    // running backup leaves it alone.
    void backupShowsTheDestinationAsAnAbsolutePath() {
        // HOME points at a temporary folder, so the tilde expands to a path the test knows.
        ScopedHome home;
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        auto* destination = child<QLineEdit>(w, "destinationEdit");
        destination->setText(QStringLiteral("~/qk-tilde"));
        // While idle, a backup rewrites the field to the absolute path before the run reads it,
        // and destinationText returns that same path.
        child<QPushButton>(w, "backupButton")->click();
        QCOMPARE(run.backups, 1);
        QCOMPARE(destination->text(), home.folder.path() + QStringLiteral("/qk-tilde"));
        QCOMPARE(w.destinationText(), (home.folder.path() + QStringLiteral("/qk-tilde")).toStdWString());

        // During a run, the backup command still reaches the run but leaves the field as typed.
        run.idle = false;
        destination->setText(QStringLiteral("relative-dest"));
        menuAction(w, "备份(&B)")->trigger();
        QCOMPARE(run.backups, 2);
        QCOMPARE(destination->text(), QStringLiteral("relative-dest"));
    }

    void visitLoadsTheAddressAsTyped() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        // Loopback only: the page fails to load, which the pane shows itself.
        QTest::keyClicks(child<QLineEdit>(w, "addressEdit"), QStringLiteral("127.0.0.1:9/nothing"));
        child<QPushButton>(w, "visitButton")->click();
        // lastNavigation keeps the text exactly as typed, while the pane's URL ends up with http
        // added.
        QCOMPARE(w.browserPane()->lastNavigation(), QStringLiteral("127.0.0.1:9/nothing"));
        QTRY_COMPARE_WITH_TIMEOUT(w.browserPane()->url().toString(), QStringLiteral("http://127.0.0.1:9/nothing"),
                                  20000);
    }

    void optionsAreCopiedBackOnlyOnOk() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        // Cancelling after changing two checkboxes must leave the settings at their defaults.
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
        // OK copies the settings back. Checking CHM from the defaults gives HTML plus CHM, so the
        // defaults include HTML and not CHM.
        QCOMPARE(w.settings().saveKinds, qk::run::SAVE_HTML | qk::run::SAVE_CHM);
    }

    // The chooser speaks Chinese, stock buttons included, and has room to work in.
    void browsePreselectsTheFieldsFolderButNoNetworkPath() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        QTemporaryDir folder;
        auto* destination = child<QLineEdit>(w, "destinationEdit");
        destination->setText(folder.path());
        auto seen = std::make_shared<QString>();
        auto title = std::make_shared<QString>();
        auto cancel = std::make_shared<QString>();
        auto size = std::make_shared<QSize>();
        // Captures the shared pointers by value, so the handler can record what the dialog showed
        // before rejecting it.
        qk::apptest::onNextModalOf<QFileDialog>([=](QFileDialog* dialog) {
            *seen = dialog->directory().absolutePath();
            *title = dialog->windowTitle();
            *cancel = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->text();
            *size = dialog->size();
            qk::apptest::saveScreenshot(*dialog, QStringLiteral("destination-chooser"));
            dialog->reject();
        });
        child<QPushButton>(w, "browseButton")->click();
        // The chooser opens at the field's folder, and rejecting it leaves the field unchanged.
        QCOMPARE(*seen, folder.path());
        QCOMPARE(destination->text(), folder.path());
        QCOMPARE(*title, u8("选择备份的目的地"));
        QCOMPARE(*cancel, u8("取消"));
        QVERIFY2(size->width() >= 600 && size->height() >= 400, qPrintable(QStringLiteral("%1x%2").arg(size->width()).arg(size->height())));

        // A network share path given with backslashes must not be preselected, and a rejected
        // chooser leaves it in the field.
        destination->setText(QStringLiteral("\\\\server\\share"));
        qk::apptest::onNextModalOf<QFileDialog>([seen](QFileDialog* dialog) {
            *seen = dialog->directory().absolutePath();
            dialog->reject();
        });
        child<QPushButton>(w, "browseButton")->click();
        QVERIFY(!seen->contains(QStringLiteral("server")));
        QCOMPARE(destination->text(), QStringLiteral("\\\\server\\share"));
    }

    void feedbackCommandsWriteAMailToTheMaker() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        QList<QUrl> opened;
        bool mailProgram = true;
        // Replaces URL opening; the returned value tells the window whether a mail program took
        // the URL.
        w.setUrlOpener([&](const QUrl& url) {
            opened << url;
            return mailProgram;
        });
        const struct {
            const char* item;
            const char* subject;
        } items[] = {{"推荐给好友(&S)...", "推荐给好友"},
                     {"批评建议(&A)...", "批评建议"},
                     {"功能请求(&U)...", "功能请求"},
                     {"报告错误(&E)...", "报告错误"}};
        for (const auto& item : items) {
            menuAction(w, item.item)->trigger();
            const QUrl mail = opened.takeLast();
            QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
            QCOMPARE(mail.path(), QStringLiteral("support@quillkeep.example.org"));
            // The subject is compared fully decoded, so percent encoding in the URL does not
            // matter.
            QCOMPARE(QUrlQuery(mail).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), u8(item.subject));
        }

        // No mail program: the user is told where to write, and the window goes on.
        mailProgram = false;
        // Armed before the trigger, because the message box blocks until the handler presses OK.
        const auto message = qk::apptest::answerNextMessageBox();
        menuAction(w, "报告错误(&E)...")->trigger();
        QCOMPARE(*message, u8("无法打开邮件程序。请将反馈信息发送到 support@quillkeep.example.org。"));
        QVERIFY(w.isVisible());
    }

    // The CHM build's wait cannot be cut short.
    void busyBoxSurvivesEscAndClosesWhenTold() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.showStage(qk::run::RunStage::BuildingChm);
        bool survivedEsc = false;
        bool cancellable = true;
        // Returns false for any other modal window, so polling goes on until the busy box appears.
        qk::apptest::onNextModal([&](QWidget* busy) {
            if (busy->objectName() != QStringLiteral("busyDialog")) return false;
            cancellable = busy->findChild<QPushButton*>("busyCancel")->isVisible();
            QTest::keyClick(busy, Qt::Key_Escape);
            busy->close();
            // The box must still be visible after both Esc and close().
            survivedEsc = busy->isVisible();
            // As the end of an analysis does: the close comes through the event loop.
            QMetaObject::invokeMethod(&w, [&w] { w.closeBusy(); }, Qt::QueuedConnection);
            return true;
        });
        // Blocks in the busy box's loop until the queued closeBusy is processed.
        w.showBusy();
        QVERIFY(survivedEsc);
        QVERIFY(!cancellable);
        QVERIFY(!w.findChild<QWidget*>("busyDialog")->isVisible());
    }

    // The analysis's wait moves and can be cancelled, with the button or Esc;
    // the box stays until the analysis has ended.
    void theAnalysisCanBeCancelledFromTheBusyBox() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        RecordingRun run;
        w.setRunCommands(&run);
        // Runs twice on the same RecordingRun, first with the button and then with Esc, so the
        // cancel count reaches 1 and then 2.
        for (const bool byEsc : {false, true}) {
            w.showStage(qk::run::RunStage::Analysing);
            bool moving = false;
            bool stayed = false;
            qk::apptest::onNextModal([&](QWidget* busy) {
                if (busy->objectName() != QStringLiteral("busyDialog")) return false;
                // A progress bar with maximum 0 shows the busy animation, which is what moving
                // checks.
                moving = busy->findChild<QProgressBar*>("busyIndicator")->maximum() == 0;
                if (!byEsc) qk::apptest::saveScreenshot(*busy, QStringLiteral("busy"));
                if (byEsc) {
                    QTest::keyClick(busy, Qt::Key_Escape);
                } else {
                    busy->findChild<QPushButton*>("busyCancel")->click();
                }
                // Cancelling tells the run but does not close the box; only closeBusy does.
                stayed = busy->isVisible();
                QMetaObject::invokeMethod(&w, [&w] { w.closeBusy(); }, Qt::QueuedConnection);
                return true;
            });
            w.showBusy();
            QVERIFY(moving);
            QVERIFY(stayed);
            QCOMPARE(run.cancels, byEsc ? 2 : 1);
            QCOMPARE(w.statusText(), L"已取消解析。");
        }
    }

    void progressFieldShowsTheCounts() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        const QString title = w.windowTitle();
        QTRY_COMPARE_WITH_TIMEOUT(w.browserPane()->title(), QStringLiteral("Quillkeep"), 20000);
        auto* progress = child<QLabel>(w, "progressField");
        auto* bar = child<QProgressBar>(w, "progressBar");
        QVERIFY(!progress->isVisible());
        QVERIFY(!bar->isVisible());

        // The analysis: the bar moves, no counts yet.
        w.showStage(qk::run::RunStage::Analysing);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->maximum(), 0);
        w.showStage(qk::run::RunStage::Downloading);
        QCOMPARE(w.windowTitle(), QStringLiteral("0% - ") + title);
        w.setStatusText(L"http://127.0.0.1/一篇很长很长的文章标题/index.html");
        // 12 done of 40 with 1 failure: the bar gets maximum 40 and value 12, and the title shows
        // 12 * 100 / 40 = 30 percent.
        w.showProgress({12, 40, 1, 0, L"", L""});
        QCOMPARE(progress->text(), u8("已完成 12/40  失败 1"));
        QVERIFY(progress->isVisible());
        QCOMPARE(bar->maximum(), 40);
        QCOMPARE(bar->value(), 12);
        QCOMPARE(w.windowTitle(), QStringLiteral("30% - ") + title);
        w.setBackupCaption(L"暂停(&P)");  // as during a run, for the picture
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window-progress"));

        // Over: the title is the window's own again; the counts stay up.
        w.showStage(qk::run::RunStage::Idle);
        QCOMPARE(w.windowTitle(), title);
        // Going idle hides the bar but leaves the counts showing.
        QVERIFY(!bar->isVisible());
        QVERIFY(progress->isVisible());
        // The next run starts without them, and the status line has the whole width.
        w.showStage(qk::run::RunStage::Analysing);
        // The next analysis clears the counts and hides them.
        QVERIFY(progress->text().isEmpty());
        QVERIFY(!progress->isVisible());
        w.showStage(qk::run::RunStage::Idle);
        w.resize(500, 500);
        QTRY_COMPARE(w.size(), QSize(500, 500));
        // With the counts hidden, the status line spans nearly all of the 500 width, at least 480.
        QTRY_VERIFY(child<QLabel>(w, "statusLine")->width() >= 480);
    }

    // A status text too long for the line ends in "…"; the tooltip has it all.
    void longStatusTextsAreElidedWithTheWholeTextAsTooltip() {
        ShownWindow shown;
        MainDialog& w = shown.window;
        w.resize(500, 500);
        QTRY_COMPARE(w.size(), QSize(500, 500));
        auto* status = child<QLabel>(w, "statusLine");
        const QString longText = u8("正在下载：http://127.0.0.1/") + QString(u8("很长的文章标题")).repeated(20);
        w.setStatusText(longText.toStdWString());
        // The label keeps the whole text even though the label is narrower than the text's width.
        // The tooltip is awaited with QTRY and must hold the whole text.
        QCOMPARE(status->text(), longText);
        QTRY_COMPARE(status->toolTip(), longText);
        QVERIFY(status->width() < status->fontMetrics().horizontalAdvance(longText));
        qk::apptest::saveScreenshot(w, QStringLiteral("main-window-elided"));
        w.setStatusText(L"备份完成");
        // A text that fits clears the tooltip.
        QVERIFY(status->toolTip().isEmpty());
    }
};

QK_GUI_TEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
