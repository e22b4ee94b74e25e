/*
 * Frameless modal wait box. showModal resets the text and button, then blocks in exec() until
 * finish() calls done(1). Clicking Cancel disables the button, changes the text and emits
 * cancelRequested, but the box stays up. reject() and closeEvent() stop Esc and the window
 * manager's close from ending it.
 */
#include "app/busy_dlg.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qk::app {

namespace {
constexpr int BoxWidth = 450;
constexpr auto WaitText = "正在处理信息，请稍后...";
}  // namespace

CBusyDlg::CBusyDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("busyDialog");
    setModal(true);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    m_text = new QLabel(QString::fromUtf8(WaitText), frame);
    m_text->setObjectName("busyText");
    m_text->setAlignment(Qt::AlignCenter);
    // No range: the bar moves to and fro for as long as the wait lasts.
    auto* indicator = new QProgressBar(frame);
    indicator->setObjectName("busyIndicator");
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    // The bar stays thin: half a text line's height plus 4 px.
    indicator->setMaximumHeight(indicator->fontMetrics().height() / 2 + 4);
    m_cancel = new QPushButton(QString::fromUtf8("取消"), frame);
    m_cancel->setObjectName("busyCancel");
    // Turning off auto-default keeps Enter from pressing Cancel when the button has focus.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Once the button is disabled, reject() no longer clicks it, so a second Esc cannot emit
        // cancelRequested again.
        m_cancel->setEnabled(false);
        m_text->setText(QString::fromUtf8("正在取消，请稍后..."));
        emit cancelRequested();
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(16, 14, 16, 12);
    inner->addWidget(m_text);
    inner->addWidget(indicator);
    inner->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
}

int CBusyDlg::showModal(bool cancellable) {
    // The box is reused, and an earlier cancel left the cancelling text shown and the button
    // disabled.
    m_text->setText(QString::fromUtf8(WaitText));
    m_cancel->setVisible(cancellable);
    m_cancel->setEnabled(true);
    // The layout is activated first, so that sizeHint() reflects whether the button is shown
    // before the height is fixed at that hint.
    layout()->activate();
    setFixedSize(BoxWidth, sizeHint().height());
    return exec();
}

void CBusyDlg::finish() {
    // Calling finish() when the box is hidden does nothing.
    if (isVisible()) done(1);
}

// Esc: the Cancel button when there is one; the wait is not the user's to end otherwise.
void CBusyDlg::reject() {
    if (m_cancel->isVisibleTo(this) && m_cancel->isEnabled()) m_cancel->click();
}

void CBusyDlg::closeEvent(QCloseEvent* event) {
    if (isVisible()) event->ignore();
}

}  // namespace qk::app
