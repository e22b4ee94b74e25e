#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTest>

#include "app/html_ctrl.h"
#include "app/translations.h"

class QWidget;

namespace qk::apptest {

// Offers each active modal window to `act` (polling the event loop) until
// `act` returns true. Arm it before the call that opens the window.
void onNextModal(std::function<bool(QWidget*)> act);

// Arms onNextModal for the next modal window of type T.
template <typename T>
void onNextModalOf(std::function<void(T*)> act) {
    onNextModal([act = std::move(act)](QWidget* modal) {
        auto* window = qobject_cast<T*>(modal);
        if (!window) return false;
        act(window);
        return true;
    });
}

// Arms onNextModal for a message box: presses `button`. The text it showed
// appears in the returned string, which stays empty while no box came.
std::shared_ptr<QString> answerNextMessageBox(QMessageBox::StandardButton button = QMessageBox::Ok);

// Answers the next message boxes in turn with `buttons`; their texts appear
// in the returned list as they come, and their icons in `icons` when given.
std::shared_ptr<QStringList> answerMessageBoxes(std::vector<QMessageBox::StandardButton> buttons,
                                                std::shared_ptr<QList<QMessageBox::Icon>> icons = nullptr);

// Saves a picture of `widget` as <QK_SCREENSHOT_DIR>/<name>.png when that
// variable is set; does nothing otherwise.
void saveScreenshot(QWidget& widget, const QString& name);

// A QApplication set up as the program sets up its own (the browser pane,
// Qt's Chinese texts), then the test object's slots.
template <typename TestObject>
int runGuiTest(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qk::app::registerAppScheme();
    QApplication app(argc, argv);
    qk::app::installQtTranslations();
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace qk::apptest

#define QK_GUI_TEST_MAIN(TestObject) \
    int main(int argc, char* argv[]) { return qk::apptest::runGuiTest<TestObject>(argc, argv); }
