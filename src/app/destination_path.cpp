/*
 * Expands a typed destination into a cleaned absolute path. "~" and "~/x" become paths under home,
 * and any other relative path is placed under home: "out/../b" becomes home + "/b". Empty input is
 * returned unchanged.
 */
#include "app/destination_path.h"

#include <QDir>

namespace qk::app {

QString absoluteDestination(const QString& typed, const QString& home) {
    if (typed.isEmpty()) return typed;
    QString path = typed;
    if (path == QLatin1String("~")) {
        path = home;
    } else if (path.startsWith(QLatin1String("~/"))) {
        path = home + path.mid(1);
    } else if (QDir::isRelativePath(path)) {
        path = home + QLatin1Char('/') + path;
    }
    return QDir::cleanPath(path);
}

}  // namespace qk::app
