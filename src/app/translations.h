#pragma once

namespace qk::app {

// Loads Qt's own Simplified Chinese texts (the stock dialogs and buttons,
// the browser pane's menus) from Qt's translations folder, so that nothing
// in the program speaks English. Call once the QApplication exists; returns
// false when Qt's translations are not installed (the texts stay English).
bool installQtTranslations();

}  // namespace qk::app
