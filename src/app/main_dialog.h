#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "app/run_commands.h"
#include "http/http_client.h"
#include "providers/provider_registry.h"
#include "run/backup_front_end.h"
#include "run/backup_run.h"
#include "run/backup_settings.h"

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShortcut;
class QUrl;

namespace qk::app {

class CBusyDlg;
class CHtmlCtrl;
class ElidedLabel;

// The program's one window: address and destination fields, the Backup, Stop
// and Options buttons, the browser pane, the status line with a progress
// field and bar, and the menus. It owns the backup settings, the provider registry,
// the busy box and the BackupRun it is the front end of.
//
// Everything here runs on the GUI thread. The run's threads reach the window
// only through the run's wake-up, which queues one BackupRun::drain() onto the
// GUI thread; the run then calls the BackupFrontEnd members from there.
class MainDialog : public QDialog, public run::BackupFrontEnd {
    Q_OBJECT

public:
    explicit MainDialog(QWidget* parent = nullptr);
    ~MainDialog() override;

    // The run behind the window's commands. Tests set its HTTP options.
    [[nodiscard]] run::BackupRun& backupRun() { return *m_backupRun; }
    // Puts other run commands in place of the BackupRun (nullptr: the BackupRun
    // again); not owned.
    void setRunCommands(RunCommands* run);

    // The settings the options dialog edits; a run reads them when it starts.
    [[nodiscard]] run::BackupSettings settings() const override { return m_settings; }
    void setSettings(const run::BackupSettings& settings) { m_settings = settings; }

    // The two fields, as typed. A run that starts from the window finds the
    // destination as an absolute path: the Backup command writes it back so.
    [[nodiscard]] std::wstring addressText() const override;
    [[nodiscard]] std::wstring destinationText() const override;
    void focusAddress() override;
    void focusDestination() override;

    // What a run shows: status line, Backup button caption, progress field
    // and bar; while the download stage runs, the title starts with its
    // percentage. A new run clears the counts of the last one.
    void setStatusText(const std::wstring& text) override;
    [[nodiscard]] std::wstring statusText() const;
    void setBackupCaption(const std::wstring& caption) override;
    void showProgress(const run::RunProgress& progress) override;
    void showStage(run::RunStage stage) override;
    void setProgress(int finished, int added, int failures);
    void clearProgress();

    // The busy box: showBusy() returns when closeBusy() ended it. During the
    // analysis it has a Cancel button that ends the analysis.
    void showBusy() override;
    void closeBusy() override;

    // Modal boxes. They run a nested event loop, in which further drains of
    // the run may come (BackupRun allows that).
    void showMessage(const std::wstring& text, run::MessageKind kind) override;
    [[nodiscard]] bool askYesNo(const std::wstring& text) override;
    [[nodiscard]] std::optional<http::Credentials> askCredentials(const std::wstring& address) override;

    // Shows a finished file: a page (the result page) in the browser pane,
    // anything else (the CHM) with the desktop's program.
    void openFile(const std::wstring& path) override;
    // What hands files, folders, mail and web addresses to the desktop
    // (QDesktopServices::openUrl); false when nothing took the address.
    // Tests put a recorder in its place.
    void setUrlOpener(std::function<bool(const QUrl&)> opener) { m_urlOpener = std::move(opener); }

    // The provider of the typed address, looked up with "http://" in front
    // unless it begins with the http scheme (the field keeps the text as
    // typed); `userName` receives the user name the registry extracted.
    [[nodiscard]] const providers::BlogProvider& lookupProvider(std::wstring& userName) const;
    [[nodiscard]] const providers::ProviderRegistry& registry() const { return m_registry; }

    // The folder chooser; a chosen folder is written into the destination field.
    void browseForDestination() override;
    // Starts a mail to the maker with the kind of feedback as its subject:
    // 0 推荐给好友, 1 批评建议, 2 功能请求, 3 报告错误. Says so when no mail
    // program takes it.
    void launchFeedback(int kind);

    // Null when the pane could not be created.
    [[nodiscard]] CHtmlCtrl* browserPane() const { return m_browser; }

    // The cancel path (Esc, close box): closes only when the run agrees.
    void reject() override;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildMenus(QLayout* layout);
    void onBackupCommand();
    void onCancelAnalysis();
    void onOpenFolder();
    void showFolderLink();
    void onAddressChanged();
    void onVisit();
    void onOptions();
    void onVisitWebSite();

    RunCommands* run() const;
    void drainRun();

    providers::ProviderRegistry m_registry;
    run::BackupSettings m_settings;
    std::unique_ptr<run::BackupRun> m_backupRun;
    std::unique_ptr<RunCommands> m_backupCommands;
    RunCommands* m_run = nullptr;
    std::atomic<bool> m_drainQueued = false;
    bool m_closed = false;
    std::function<bool(const QUrl&)> m_urlOpener;
    std::wstring m_statusText;
    run::RunStage m_stage = run::RunStage::Idle;
    QString m_title;  // without the percentage

    QLineEdit* m_address = nullptr;
    QLineEdit* m_destination = nullptr;
    QPushButton* m_backup = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_options = nullptr;
    QShortcut* m_backupKey = nullptr;  // Alt+B while the caption has another letter
    ElidedLabel* m_statusLine = nullptr;
    QLabel* m_openFolder = nullptr;
    QLabel* m_progress = nullptr;
    QProgressBar* m_progressBar = nullptr;
    CHtmlCtrl* m_browser = nullptr;
    CBusyDlg* m_busy = nullptr;
};

}  // namespace qk::app
