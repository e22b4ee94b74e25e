/*
 * Checks the program's smaller dialogs. The about and support dialogs must show one shared contact
 * text whose links open externally. Every dialog, and a message box with a short text, must have a
 * fixed size, no minimise or maximise button, and room for its title. The credentials dialog must
 * return what was typed on OK and nothing on Cancel. Modal dialogs are driven by handlers armed
 * with onNextModalOf before the call that opens them.
 */
#include <QLineEdit>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "app/credentials_dlg.h"
#include "app/main_dialog.h"
#include "app/option_dlg.h"
#include "app/support_dlg.h"
#include "app/widgets.h"
#include "gui_support.h"

using qk::app::MainDialog;

namespace {

// Wraps UTF-8 literals so the Chinese expected texts compare as QStrings.
QString u8(const char* text) { return QString::fromUtf8(text); }

// Every link target in a text box, in order.
QStringList linkTargets(const QTextBrowser& box) {
    // Walks every block and every fragment in it, adding one entry for each fragment whose
    // character format is an anchor.
    QStringList targets;
    for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor()) targets << format.anchorHref();
        }
    }
    return targets;
}

// Both dialogs are expected to name their contact text box supportText.
QString contactText(QDialog& dialog) {
    return dialog.findChild<QTextBrowser*>("supportText")->toPlainText();
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void aboutAndSupportShowTheSameContactTextWithLinks() {
        qk::app::AboutDlg about;
        qk::app::CSupportDlg support;
        about.show();
        // qWaitForWindowExposed waits until the window is really mapped, so the screenshot is
        // taken from a drawn window.
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // One at a time on the screen, so neither picture shows the other dialog.
        qk::apptest::saveScreenshot(about, QStringLiteral("about"));
        about.hide();
        support.show();
        QVERIFY(QTest::qWaitForWindowExposed(&support));
        qk::apptest::saveScreenshot(support, QStringLiteral("support"));
        QCOMPARE(about.windowTitle(), u8("关于Quillkeep"));
        QCOMPARE(support.windowTitle(), u8("服务支持"));
        QCOMPARE(contactText(about), contactText(support));

        // Checks pieces of the text's layout: tab-indented lines under each heading, a blank line
        // between sections, and the exact closing sentences.
        const QString text = contactText(support);
        QVERIFY(text.contains(u8("在线联系方式：\n\tQQ： ")));
        QVERIFY(text.contains(u8("\t网址： https://quillkeep.example.org/\n")));
        QVERIFY(text.contains(u8("\n\n其它联系方式：\n\t邮编： ")));
        QVERIFY(text.endsWith(u8("我们将在两个工作日内回复。\n您的支持将使Kestova做得更好。")));

        const QStringList links = linkTargets(*support.findChild<QTextBrowser*>("supportText"));
        QVERIFY(links.contains(QStringLiteral("https://quillkeep.example.org/")));
        QVERIFY(links.contains(QStringLiteral("mailto:support@quillkeep.example.org")));
        QVERIFY(about.findChild<QTextBrowser*>("supportText")->openExternalLinks());
    }

    // A dialog is a fixed size, which is never minimised nor maximised, and
    // it is wide enough for its whole title.
    void dialogsHaveAFixedSizeWithoutMinimiseOrMaximise() {
        // Equal minimum and maximum sizes are what make a size fixed. Each check reports the
        // dialog's object name, so a failure inside the loop shows which dialog broke the rule.
        auto check = [](QWidget& dialog) {
            const QString name = dialog.objectName();
            QVERIFY2(dialog.minimumSize() == dialog.maximumSize(), qPrintable(name));
            QVERIFY2(!(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)),
                     qPrintable(name));
            // titleRoom gives the width the dialog's title needs, and the dialog must be at least
            // that wide.
            QVERIFY2(dialog.width() >= qk::app::titleRoom(dialog), qPrintable(name));
        };
        qk::app::COptionDlg options{qk::run::BackupSettings{}};
        qk::app::CredentialsDlg credentials(QStringLiteral("http://127.0.0.1:8080/"));
        qk::app::AboutDlg about;
        qk::app::CSupportDlg support;
        // Each dialog is shown, checked and hidden in turn, so its size is read after a real
        // layout and only one dialog is on screen.
        for (QDialog* dialog : std::initializer_list<QDialog*>{&options, &credentials, &about, &support}) {
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            check(*dialog);
            dialog->hide();
        }
        // A message box as short as they come.
        auto width = std::make_shared<int>(0);
        // The handler runs later from a timer, so the width is kept in a shared_ptr captured by
        // value. The message box call blocks until the handler accepts, so the check after it sees
        // the recorded width.
        qk::apptest::onNextModalOf<QMessageBox>([&check, width](QMessageBox* box) {
            check(*box);
            *width = box->width();
            box->accept();
        });
        // Blocks in the box's modal loop, where the armed handler checks the box and accepts it.
        qk::app::execMessageBox(nullptr, QMessageBox::Information, u8("下载完成!"));
        QVERIFY(*width > 0);
    }

    void credentialsOkRetriesAndCancelRefuses() {
        MainDialog window;
        // Armed before askCredentials, which blocks in the dialog's loop until the handler has
        // typed both fields and accepted.
        qk::apptest::onNextModalOf<qk::app::CredentialsDlg>([](qk::app::CredentialsDlg* dialog) {
            QTest::keyClicks(dialog->findChild<QLineEdit*>("userName"), QStringLiteral("alice"));
            QTest::keyClicks(dialog->findChild<QLineEdit*>("password"), QStringLiteral("s3cret"));
            qk::apptest::saveScreenshot(*dialog, QStringLiteral("credentials"));
            dialog->accept();
        });
        // On accept, the returned optional holds the typed user and password as wide strings.
        const auto given = window.askCredentials(L"http://127.0.0.1:8080/private/");
        QVERIFY(given.has_value());
        QCOMPARE(QString::fromStdWString(given->user), QStringLiteral("alice"));
        QCOMPARE(QString::fromStdWString(given->password), QStringLiteral("s3cret"));

        // A reject must make askCredentials return an empty optional.
        qk::apptest::onNextModalOf<qk::app::CredentialsDlg>([](qk::app::CredentialsDlg* dialog) { dialog->reject(); });
        QVERIFY(!window.askCredentials(L"http://127.0.0.1:8080/private/").has_value());
    }
};

QK_GUI_TEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
