#pragma once

#include <QDialog>

namespace qk::app {

// "正在处理信息，请稍后...": a modal box without caption or buttons, shown
// while the analysis or the CHM build runs on another thread. Esc and the
// window manager's close do nothing; only finish() ends it.
class CBusyDlg : public QDialog {
    Q_OBJECT

public:
    explicit CBusyDlg(QWidget* parent = nullptr);

    // Shows the box modally; returns when finish() was called (result 1).
    int showModal();
    // Ends the box with result 1. Does nothing when it is not shown.
    void finish();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace qk::app
