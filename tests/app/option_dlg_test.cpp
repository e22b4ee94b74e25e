/*
 * Drives the options dialog through its child widgets, which are found by object name. It checks
 * what the dialog shows, what it refuses, and what settings() returns after OK. Each test builds
 * an OpenDialog on a BackupSettings value, then changes widgets by clicks and typed keys. It ends
 * with pressOk, which returns the text of any message raised by the OK click. A refusal leaves the
 * dialog visible with focus on the offending field. An acceptance sets the result to Accepted.
 * Several tests reopen a dialog on the stored settings to check that values survive the round
 * trip.
 */
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/option_dlg.h"
#include "gui_support.h"

using qk::app::COptionDlg;
using qk::app::ThreadCountEdit;
using qk::run::BackupSettings;

namespace {

// A missing object name calls qFatal, which aborts the whole test run instead of failing one
// check. A renamed widget therefore shows up at once.
template <typename T>
T* child(QWidget& parent, const char* name) {
    auto* widget = parent.findChild<T*>(QString::fromLatin1(name));
    if (!widget) qFatal("no child %s", name);
    return widget;
}

// Opens the dialog on `settings`, lets `edit` change it, presses OK.
struct OpenDialog {
    // Waits until the window is exposed, so that clicks, typed keys and the focus checks act on a
    // real window.
    explicit OpenDialog(const BackupSettings& settings) : dialog(settings) {
        dialog.show();
        QVERIFY2(QTest::qWaitForWindowExposed(&dialog), "dialog not shown");
    }
    // Clears the field first, then types one key at a time. The field's own filtering then applies
    // as it would for a user, which threadFieldTakesDigitsOnlyAndItsArrowsWrap relies on.
    void setThreads(const QString& text) {
        auto* field = child<ThreadCountEdit>(dialog, "threadCount");
        field->clear();
        QTest::keyClicks(field, text);
    }
    // Presses OK; returns the message shown, empty when the dialog ended without one.
    QString pressOk() {
        // The answer is set up before click(), because any message appears while the click is
        // being handled. The result is read only after click() returns.
        const auto message = qk::apptest::answerNextMessageBox();
        child<QPushButton>(dialog, "okButton")->click();
        return *message;
    }
    COptionDlg dialog;
};

}  // namespace

class OptionDlgTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheValuesItWasGivenInScreenOrder() {
        OpenDialog open{BackupSettings{}};
        QWidget& d = open.dialog;
        QVERIFY(child<QCheckBox>(d, "saveHtml")->isChecked());
        QVERIFY(!child<QCheckBox>(d, "saveChm")->isChecked());
        QVERIFY(child<QCheckBox>(d, "downloadImages")->isChecked());
        QVERIFY(child<QCheckBox>(d, "downloadMultimedia")->isChecked());
        QVERIFY(child<QRadioButton>(d, "layout0")->isChecked());
        QCOMPARE(child<ThreadCountEdit>(d, "threadCount")->text(), QStringLiteral("5"));
        // Layouts appear top to bottom as 0, 2, 3, 1.
        const int y0 = child<QRadioButton>(d, "layout0")->y();
        const int y2 = child<QRadioButton>(d, "layout2")->y();
        const int y3 = child<QRadioButton>(d, "layout3")->y();
        const int y1 = child<QRadioButton>(d, "layout1")->y();
        QVERIFY(y0 < y2 && y2 < y3 && y3 < y1);
        qk::apptest::saveScreenshot(d, QStringLiteral("options"));
    }

    // The default already has CHM off, so unchecking HTML leaves no output kind. QTRY_COMPARE
    // retries because the focus move may land only after further event processing.
    void refusesNoOutputKindAndKeepsTheDialogOpen() {
        OpenDialog open{BackupSettings{}};
        child<QCheckBox>(open.dialog, "saveHtml")->click();
        QCOMPARE(open.pressOk(), QString::fromUtf8("至少必须选择一种保存方式。"));
        QVERIFY(open.dialog.isVisible());
        QCOMPARE(open.dialog.result(), int(QDialog::Rejected));
        QTRY_COMPARE(open.dialog.focusWidget(), child<QCheckBox>(open.dialog, "saveHtml"));
    }

    // The accepted range is 1 to 10, inclusive. "07" counts as 7. An empty field and the
    // nine-digit value are refused like any other value outside the range.
    void threadCount_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << "0" << false;
        QTest::newRow("11") << "11" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("too long to be a number") << "999999999" << false;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("10") << "10" << true;
        QTest::newRow("leading zero") << "07" << true;
    }

    void threadCount() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        OpenDialog open{BackupSettings{}};
        open.setThreads(typed);
        const QString message = open.pressOk();
        if (accepted) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            QCOMPARE(open.dialog.result(), int(QDialog::Accepted));
            // toInt turns the typed text into the stored value. For example, "07" gives 7.
            QCOMPARE(open.dialog.settings().threadCount, typed.toInt());
        } else {
            // The same refusal message is shown for every rejected row, including the empty field.
            QCOMPARE(message, QString::fromUtf8("线程数只能设置在 1 至 10 之间。"));
            QVERIFY(open.dialog.isVisible());
            QTRY_COMPARE(open.dialog.focusWidget(), child<ThreadCountEdit>(open.dialog, "threadCount"));
        }
    }

    // Only digits are kept: typing "a1x0!" leaves "10". The arrows wrap around: Up from 10 gives
    // 1, Down from 1 gives 10, and a second Down gives 9.
    void threadFieldTakesDigitsOnlyAndItsArrowsWrap() {
        OpenDialog open{BackupSettings{}};
        auto* field = child<ThreadCountEdit>(open.dialog, "threadCount");
        open.setThreads(QStringLiteral("a1x0!"));
        QCOMPARE(field->text(), QStringLiteral("10"));
        QTest::keyClick(field, Qt::Key_Up);
        QCOMPARE(field->text(), QStringLiteral("1"));
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(field->text(), QStringLiteral("10"));
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(field->text(), QStringLiteral("9"));
    }

    // Starts from layout 2. Unchecking HTML greys the layout buttons but leaves layout2 checked.
    // CHM alone is then stored with layout 1, whatever button was showing.
    void chmOnlyStoresLayoutOneWithTheRadioButtonsGreyed() {
        BackupSettings settings;
        settings.layout = 2;
        BackupSettings stored;
        {
            OpenDialog open{settings};
            auto* mirror = child<QRadioButton>(open.dialog, "layout2");
            QVERIFY(mirror->isChecked() && mirror->isEnabled());
            child<QCheckBox>(open.dialog, "saveHtml")->click();
            QVERIFY(!mirror->isEnabled());
            QVERIFY(mirror->isChecked());
            child<QCheckBox>(open.dialog, "saveChm")->click();
            QCOMPARE(open.pressOk(), QString());
            stored = open.dialog.settings();
        }
        QCOMPARE(stored.saveKinds, qk::run::SAVE_CHM);
        QCOMPARE(stored.layout, 1);

        // When the dialog is reopened on CHM-only settings, layout1 is checked and already greyed,
        // before anything is clicked.
        OpenDialog again{stored};
        QVERIFY(child<QRadioButton>(again.dialog, "layout1")->isChecked());
        QVERIFY(!child<QRadioButton>(again.dialog, "layout1")->isEnabled());
        QVERIFY(child<QCheckBox>(again.dialog, "saveChm")->isChecked());
        qk::apptest::saveScreenshot(again.dialog, QStringLiteral("options-chm-only"));
    }

    // Layout 3 is stored as 3 and shown again as checked when the dialog is reopened on those
    // settings.
    void theServersNamesAreLayoutThree() {
        OpenDialog open{BackupSettings{}};
        child<QRadioButton>(open.dialog, "layout3")->click();
        QCOMPARE(open.pressOk(), QString());
        QCOMPARE(open.dialog.settings().layout, 3);
        OpenDialog again{open.dialog.settings()};
        QVERIFY(child<QRadioButton>(again.dialog, "layout3")->isChecked());
    }

    // Every control is moved away from its default, so any field that OK fails to copy back would
    // break the comparison with expected.
    void copiesEveryValueBackOnOk() {
        OpenDialog open{BackupSettings{}};
        QWidget& d = open.dialog;
        child<QCheckBox>(d, "saveChm")->click();
        child<QCheckBox>(d, "downloadImages")->click();
        child<QCheckBox>(d, "downloadMultimedia")->click();
        child<QRadioButton>(d, "layout1")->click();
        QVERIFY(!child<QCheckBox>(d, "skipCertificateCheck")->isChecked());
        // Checking skipCertificateCheck stores checkCertificates as false, which is the inverse of
        // the box.
        child<QCheckBox>(d, "skipCertificateCheck")->click();
        open.setThreads(QStringLiteral("3"));
        auto* interval = child<QDoubleSpinBox>(d, "requestInterval");
        QCOMPARE(interval->value(), 0.0);
        interval->clear();
        QTest::keyClicks(interval, QStringLiteral("2.5"));
        QCOMPARE(open.pressOk(), QString());
        BackupSettings expected;
        // saveKinds is a bit mask: HTML stays on from the default, and CHM is added.
        expected.saveKinds = qk::run::SAVE_HTML | qk::run::SAVE_CHM;
        expected.downloadImages = false;
        expected.downloadMultimedia = false;
        expected.layout = 1;
        expected.threadCount = 3;
        expected.checkCertificates = false;
        expected.requestInterval = std::chrono::milliseconds(2500);
        QCOMPARE(open.dialog.settings(), expected);

        // Given back to the dialog, the interval shows as it was stored.
        OpenDialog again{expected};
        // The 2500 ms shows again as 2.5 seconds in the spin box.
        QCOMPARE(child<QDoubleSpinBox>(again.dialog, "requestInterval")->value(), 2.5);
    }
};

QK_GUI_TEST_MAIN(OptionDlgTest)
#include "option_dlg_test.moc"
