#pragma once

#include <string>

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

// A modal information box with the program's title.
void showMessageBox(QWidget* parent, const QString& text);

}  // namespace qk::app
