/*
 * Modal prompt for a user name and password on behalf of an address. The caller runs the dialog
 * and, after it is accepted, reads both fields through credentials().
 */
#include "app/credentials_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/widgets.h"

namespace qk::app {

CredentialsDlg::CredentialsDlg(const QString& address, QWidget* parent) : QDialog(parent) {
    setObjectName("credentialsDialog");
    setWindowTitle(QString::fromUtf8("需要用户名和密码"));
    // The address can be selected, so the user can copy it.
    auto* prompt = new QLabel(QString::fromUtf8("服务器要求输入用户名和密码才能访问：\n%1").arg(address), this);
    prompt->setWordWrap(true);
    prompt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_user = new QLineEdit(this);
    m_user->setObjectName("userName");
    m_password = new QLineEdit(this);
    m_password->setObjectName("password");
    m_password->setEchoMode(QLineEdit::Password);

    auto* form = new QFormLayout;
    // The & marks give each field an Alt shortcut, U and P.
    form->addRow(QString::fromUtf8("用户名(&U)："), m_user);
    form->addRow(QString::fromUtf8("密码(&P)："), m_password);

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QString::fromUtf8("确定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(QString::fromUtf8("取消"), QDialogButtonBox::RejectRole);
    // Which of the two button roles was pressed decides the result exec() returns, so the caller
    // can tell OK from Cancel.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addLayout(form);
    layout->addWidget(makeHorizontalRule(this));
    layout->addWidget(buttons);
    fixDialogSize(*this, {380, 0});
}

http::Credentials CredentialsDlg::credentials() const {
    // The fields are returned as typed, with no trimming.
    return {toWString(m_user->text()), toWString(m_password->text())};
}

}  // namespace qk::app
