#pragma once

#include <QDialog>

class QTextBrowser;

namespace qk::app {

// Fills a read-only text box with the maker's contact text, its web and mail
// addresses as clickable links that open in the desktop's programs.
void fillSupportText(QTextBrowser& box);

// The plain contact text (tabs and line breaks as they are shown).
QString supportText();

// "服务支持": the contact text and an OK button.
class CSupportDlg : public QDialog {
    Q_OBJECT

public:
    explicit CSupportDlg(QWidget* parent = nullptr);
};

// "关于Quillkeep": banner, product line and the contact text.
class AboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit AboutDlg(QWidget* parent = nullptr);
};

}  // namespace qk::app
