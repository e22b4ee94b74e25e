#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace qk::app {

// "正在处理信息，请稍后...": a modal box without caption, with a moving
// indicator, shown while the analysis or the CHM build runs on another
// thread. The window manager's close does nothing; only finish() ends it.
// A wait that can be cancelled (the analysis) has a "取消" button, which Esc
// presses too: it asks for the cancel with cancelRequested() and leaves the
// box up until finish().
class CBusyDlg : public QDialog {
    Q_OBJECT

public:
    explicit CBusyDlg(QWidget* parent = nullptr);

    // Shows the box modally; returns when finish() was called (result 1).
    int showModal(bool cancellable = false);
    // Ends the box with result 1. Does nothing when it is not shown.
    void finish();

    void reject() override;

signals:
    void cancelRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* m_text = nullptr;
    QPushButton* m_cancel = nullptr;
};

}  // namespace qk::app
