#pragma once

#include <QDialog>

#include "http/http_client.h"

class QLineEdit;

namespace qk::app {

// Asks for a user name and password when a server refuses an address with
// 401. OK retries with them, Cancel refuses.
class CredentialsDlg : public QDialog {
    Q_OBJECT

public:
    explicit CredentialsDlg(const QString& address, QWidget* parent = nullptr);

    [[nodiscard]] http::Credentials credentials() const;

private:
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
};

}  // namespace qk::app
