#pragma once

#include <QAbstractSpinBox>
#include <QDialog>

#include "run/backup_settings.h"

class QCheckBox;
class QDoubleSpinBox;
class QRadioButton;

namespace qk::app {

// The thread-count field: digits only, with arrows that step through 1..10 and
// wrap from 10 to 1 and from 1 to 10. Any digits may be typed; the options
// dialog refuses a value outside 1..10 when it is confirmed.
class ThreadCountEdit : public QAbstractSpinBox {
    Q_OBJECT

public:
    explicit ThreadCountEdit(QWidget* parent = nullptr);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    // The typed number; 0 for an empty or unreadable text.
    [[nodiscard]] int value() const;
    void setValue(int value);

protected:
    StepEnabled stepEnabled() const override;
};

// The modal options dialog "备份选项". Works on its own copy of the settings;
// the caller reads them back with settings() only when exec() gave Accepted.
class COptionDlg : public QDialog {
    Q_OBJECT

public:
    explicit COptionDlg(const run::BackupSettings& settings, QWidget* parent = nullptr);

    [[nodiscard]] const run::BackupSettings& settings() const { return m_settings; }

    void accept() override;

private:
    void applyEnablingRule();

    run::BackupSettings m_settings;
    QCheckBox* m_saveHtml = nullptr;
    QRadioButton* m_layoutRoot = nullptr;    // layout 0
    QRadioButton* m_layoutFlat = nullptr;    // layout 1
    QRadioButton* m_layoutMirror = nullptr;  // layout 2
    QRadioButton* m_layoutServer = nullptr;  // layout 3
    QCheckBox* m_saveChm = nullptr;
    QCheckBox* m_images = nullptr;
    QCheckBox* m_multimedia = nullptr;
    QCheckBox* m_skipCertificateCheck = nullptr;
    ThreadCountEdit* m_threads = nullptr;
    QDoubleSpinBox* m_requestInterval = nullptr;  // seconds between two requests to one site
};

}  // namespace qk::app
