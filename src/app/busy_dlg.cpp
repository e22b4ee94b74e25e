#include "app/busy_dlg.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace qk::app {

CBusyDlg::CBusyDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("busyDialog");
    setModal(true);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* label = new QLabel(QString::fromUtf8("正在处理信息，请稍后..."), frame);
    label->setObjectName("busyText");
    label->setAlignment(Qt::AlignCenter);
    auto* inner = new QVBoxLayout(frame);
    inner->addWidget(label);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    setFixedSize(450, 90);
}

int CBusyDlg::showModal() { return exec(); }

void CBusyDlg::finish() {
    if (isVisible()) done(1);
}

// The wait is not the user's to end.
void CBusyDlg::reject() {}

void CBusyDlg::closeEvent(QCloseEvent* event) {
    if (isVisible()) event->ignore();
}

}  // namespace qk::app
