#pragma once

#include <string>

#include <QMessageBox>
#include <QString>

class QFrame;
class QWidget;

namespace qk::app {

// Product texts shared by the window and its dialogs.
inline constexpr auto ProductTitle = "Quillkeep测试版";
inline constexpr auto MakerWebAddress = "https://quillkeep.example.org/";
inline constexpr auto MessageBoxTitle = "Quillkeep";

// Etched separator lines as the dialogs use them.
QFrame* makeHorizontalRule(QWidget* parent);
QFrame* makeVerticalRule(QWidget* parent);

inline QString toQString(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring toWString(const QString& text) { return text.toStdWString(); }

// A modal message box with the program's title and Chinese button captions
// ("确定", "是(&Y)", "否(&N)"); returns the button pressed.
QMessageBox::StandardButton execMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A modal warning with an OK button.
void showMessageBox(QWidget* parent, const QString& text);

}  // namespace qk::app
