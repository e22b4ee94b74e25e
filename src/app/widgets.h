#pragma once

#include <string>

#include <QLabel>
#include <QMessageBox>
#include <QString>

class QDialog;
class QFrame;
class QWidget;

namespace qk::app {

// Product texts shared by the window and its dialogs.
inline constexpr auto ProductTitle = "Quillkeep测试版";
inline constexpr auto MakerWebAddress = "https://quillkeep.example.org/";
inline constexpr auto MakerEmailAddress = "support@quillkeep.example.org";
inline constexpr auto MessageBoxTitle = "Quillkeep";

// Etched separator lines as the dialogs use them.
QFrame* makeHorizontalRule(QWidget* parent);
QFrame* makeVerticalRule(QWidget* parent);

inline QString toQString(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring toWString(const QString& text) { return text.toStdWString(); }

// The window frame of a dialog that is neither minimised nor maximised: a
// title with the close box only.
inline constexpr Qt::WindowFlags FixedDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// The width a window needs for its whole title to show in the title bar,
// beside the window manager's buttons.
[[nodiscard]] int titleRoom(const QWidget& window);

// Gives `dialog` (its layout set, its title given) the FixedDialogFlags and a
// fixed size: what its layout asks for, at least `atLeast` and wide enough
// for its title.
void fixDialogSize(QDialog& dialog, QSize atLeast = {});

// A modal message box with the program's title and Chinese button captions
// ("确定", "是(&Y)", "否(&N)"); returns the button pressed. Fixed size, wide
// enough for its title.
QMessageBox::StandardButton execMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A modal warning with an OK button.
void showMessageBox(QWidget* parent, const QString& text);

// A one-line label that never asks for the width of its text: a text too
// long for it ends in "…", and its tooltip then shows the whole of it.
// text() is always the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    [[nodiscard]] QString shownText() const;
    void updateToolTip();
};

}  // namespace qk::app
