/*
 * Test helpers that act on modal windows from a polling timer, because the call that opens a modal
 * window blocks the test until the window closes. onNextModal is the base: onNextModalOf filters
 * it by type, answerNextMessageBox answers one box, and answerMessageBoxes chains one armed
 * handler per box. saveScreenshot writes pictures only when the screenshot directory variable is
 * set.
 */
#include "gui_support.h"

#include <QDir>
#include <QScreen>
#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

namespace qk::apptest {

void onNextModal(std::function<bool(QWidget*)> act) {
    // The timer has no parent and removes itself with deleteLater, either once the action accepts
    // a window or once polling gives up.
    auto* timer = new QTimer;
    auto ticks = std::make_shared<int>(0);
    // ticks is shared so every call of the copied lambda sees the same counter. 1000 ticks at the
    // 10 ms interval set below make up the time limit.
    QObject::connect(timer, &QTimer::timeout, [timer, ticks, act = std::move(act)] {
        // Give up after ten seconds so a missing window fails the test instead of hanging it.
        if (++*ticks > 1000) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        // A modal window that is not visible yet is skipped and looked at again on the next tick.
        if (modal == nullptr || !modal->isVisible()) return;
        // The timer stays stopped while act runs, since act may block or enter an event loop
        // itself, for example by clicking a button that opens another box. It is restarted with
        // the same interval only if act declined the window.
        timer->stop();
        if (act(modal)) {
            timer->deleteLater();
        } else {
            timer->start();
        }
    });
    timer->start(10);
}

std::shared_ptr<QString> answerNextMessageBox(QMessageBox::StandardButton button) {
    auto text = std::make_shared<QString>();
    onNextModalOf<QMessageBox>([text, button](QMessageBox* box) {
        *text = box->text();
        // Clicking the button closes the box and lets the blocked call that opened it return.
        box->button(button)->click();
    });
    return text;
}

namespace {
void answerInTurn(std::shared_ptr<QStringList> texts, std::shared_ptr<QList<QMessageBox::Icon>> icons,
                  std::shared_ptr<std::vector<QMessageBox::StandardButton>> buttons, std::size_t next) {
    // Ends the chain once every button has been used, so an empty list arms nothing.
    if (next >= buttons->size()) return;
    onNextModalOf<QMessageBox>([texts, icons, buttons, next](QMessageBox* box) {
        texts->append(box->text());
        if (icons) icons->append(box->icon());
        // Each file is named by the length of the box's text, so boxes with different texts get
        // different files.
        saveScreenshot(*box, QStringLiteral("message-%1").arg(box->text().size()));
        box->button((*buttons)[next])->click();
        // The next handler is armed only after this box has been answered, so each box gets the
        // button at its own position in the list.
        answerInTurn(texts, icons, buttons, next + 1);
    });
}
}  // namespace

std::shared_ptr<QStringList> answerMessageBoxes(std::vector<QMessageBox::StandardButton> buttons,
                                                std::shared_ptr<QList<QMessageBox::Icon>> icons) {
    auto texts = std::make_shared<QStringList>();
    answerInTurn(texts, std::move(icons), std::make_shared<std::vector<QMessageBox::StandardButton>>(std::move(buttons)),
                 0);
    return texts;
}

void saveScreenshot(QWidget& widget, const QString& name) {
    const QString dir = qEnvironmentVariable("QK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    // mkpath creates the directory together with any missing parents.
    QDir().mkpath(dir);
    // Pending layout done and painted now, so the picture shows the current state.
    QCoreApplication::sendPostedEvents();
    widget.repaint();
    // A window is taken from the screen, so the browser pane's picture is in it.
    const QPixmap picture = widget.isWindow() ? widget.screen()->grabWindow(widget.winId()) : widget.grab();
    picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace qk::apptest
