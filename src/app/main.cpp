/*
 * Starts the program: settings needed before the application exists come first, then the
 * application, its names, translations and main window, then the event loop.
 */
#include <QApplication>

#include "app/html_ctrl.h"
#include "app/main_dialog.h"
#include "app/translations.h"

int main(int argc, char* argv[]) {
    // The browser pane shares its GL context with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Has to come before the QApplication is constructed.
    qk::app::registerAppScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillkeep"));
    QApplication::setDesktopFileName(QStringLiteral("quillkeep"));
    qk::app::installQtTranslations();
    qk::app::MainDialog window;
    window.show();
    return app.exec();
}
