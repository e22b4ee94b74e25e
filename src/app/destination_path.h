#pragma once

#include <QString>

namespace qk::app {

// The destination folder typed into the window, as an absolute path: "~"
// and "~/..." lie in `home`, and so does any other relative path (a window
// has no working folder the user could mean). Absolute paths are only
// cleaned ("/a/./b/" is "/a/b"); an empty text stays empty.
[[nodiscard]] QString absoluteDestination(const QString& typed, const QString& home);

}  // namespace qk::app
