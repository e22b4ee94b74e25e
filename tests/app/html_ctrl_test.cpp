/*
 * Checks CHtmlCtrl, a web view. Clicking a link whose scheme is app, in any letter case, must hand
 * the rest of the link to OnAppLink and leave the page in place. CreateInPlace must swap the pane
 * into a placeholder's layout slot, taking the placeholder's parent and object name and deleting
 * it. Pages are loaded with setHtml and links are clicked by running JavaScript, so results arrive
 * later and are awaited with QTRY.
 */
#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include "app/html_ctrl.h"
#include "gui_support.h"

using qk::app::CHtmlCtrl;

namespace {

// A pane that acts on its "app:" links by remembering them.
class RecordingPane final : public CHtmlCtrl {
public:
    // Records each command so the test can compare their order and text.
    void OnAppLink(const QString& command) override { commands << command; }
    QStringList commands;
};

// The spy is attached before the load starts, so the signal cannot be missed. The result is true
// only if loadFinished came within 20 seconds and reported success.
bool loadHtml(CHtmlCtrl& pane, const QString& html) {
    QSignalSpy loaded(&pane, &QWebEngineView::loadFinished);
    // The base URL gives the page its address, which is checked later through location.href and
    // url().
    pane.setHtml(html, QUrl(QStringLiteral("http://127.0.0.1/")));
    return loaded.wait(20000) && loaded.first().first().toBool();
}

void clickLink(CHtmlCtrl& pane, const QString& id) {
    // The click goes through the DOM, so the page's own link handling runs. The call returns
    // before the script has run.
    pane.page()->runJavaScript(QStringLiteral("document.getElementById('%1').click();").arg(id));
}

}  // namespace

class HtmlCtrlTest : public QObject {
    Q_OBJECT

private slots:
    void appLinksInAnyCaseAreCancelledAndHandedOn() {
        RecordingPane pane;
        pane.resize(400, 300);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QVERIFY(loadHtml(pane, QStringLiteral("<html><head><title>page one</title></head><body>"
                                              "<a id='upper' href='APP:Open-Result'>upper</a>"
                                              "<a id='lower' href='app:about'>lower</a> "
                                              "<a id='mixed' href='aPp:x?y=1'>mixed</a>"
                                              "</body></html>")));
        int clicked = 0;

        // Waits after each click, up to 10 seconds, so each command is counted before the next
        // click.
        for (const char* id : {"upper", "lower", "mixed"}) {
            clickLink(pane, QString::fromLatin1(id));
            ++clicked;
            QTRY_COMPARE_WITH_TIMEOUT(pane.commands.size(), clicked, 10000);
        }
        // The scheme is removed whatever its case, and the rest is kept as written, query
        // included.
        QCOMPARE(pane.commands, QStringList({"Open-Result", "about", "x?y=1"}));
        // The page stays in place: after the clicks it still answers as itself.
        auto answered = std::make_shared<QString>();
        // runJavaScript answers through a callback, and the shared_ptr keeps the result alive
        // however late the callback arrives.
        pane.page()->runJavaScript(QStringLiteral("document.title + ' at ' + location.href"),
                                   [answered](const QVariant& result) { *answered = result.toString(); });
        QTRY_COMPARE_WITH_TIMEOUT(*answered, QStringLiteral("page one at http://127.0.0.1/"), 10000);
        QCOMPARE(pane.url(), QUrl(QStringLiteral("http://127.0.0.1/")));
        QCOMPARE(pane.title(), QStringLiteral("page one"));
    }

    void takesThePlaceholdersPlace() {
        QWidget parent;
        auto* layout = new QVBoxLayout(&parent);
        auto* placeholder = new QWidget(&parent);
        placeholder->setObjectName("browserPane");
        layout->addWidget(placeholder);
        QPointer<QWidget> watched(placeholder);
        auto* pane = new CHtmlCtrl;
        // Succeeds because the placeholder sits in a layout. The QPointer becomes null once the
        // placeholder has been deleted.
        QVERIFY(pane->CreateInPlace(placeholder));
        QVERIFY(watched.isNull());
        QCOMPARE(pane->parentWidget(), &parent);
        QCOMPARE(layout->itemAt(0)->widget(), pane);
        QCOMPARE(pane->objectName(), QStringLiteral("browserPane"));

        // Without a layout to sit in there is nothing to replace.
        QWidget bare;
        auto* lonely = new QWidget(&bare);
        CHtmlCtrl unused;
        // Returns false for a widget in no layout and leaves that widget under its parent.
        QVERIFY(!unused.CreateInPlace(lonely));
        QCOMPARE(lonely->parentWidget(), &bare);
    }
};

QK_GUI_TEST_MAIN(HtmlCtrlTest)
#include "html_ctrl_test.moc"
