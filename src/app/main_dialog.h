#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "app/gui_dispatcher.h"
#include "app/run_commands.h"
#include "http/http_client.h"
#include "providers/provider_registry.h"
#include "run/backup_front_end.h"
#include "run/backup_run.h"
#include "run/backup_settings.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qk::app {

class CBusyDlg;
class CHtmlCtrl;

// The program's one window: address and destination fields, the Backup, Stop
// and Options buttons, the browser pane, the status line with a progress
// field, and the menus. It owns the backup settings, the provider registry,
// the busy box and the BackupRun it is the front end of.
//
// Everything here runs on the GUI thread. The run's threads reach the window
// through the run's wake-up, which queues one BackupRun::drain() onto the GUI
// thread; other threads may use dispatcher() or the *FromAnyThread helpers.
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

    // The two fields, as typed.
    [[nodiscard]] std::wstring addressText() const override;
    [[nodiscard]] std::wstring destinationText() const override;
    void focusAddress() override;
    void focusDestination() override;

    // What a run shows: status line, Backup button caption, progress field.
    void setStatusText(const std::wstring& text) override;
    [[nodiscard]] std::wstring statusText() const;
    void setBackupCaption(const std::wstring& caption) override;
    void showProgress(const run::RunProgress& progress) override;
    void setProgress(int finished, int added, int failures);
    void clearProgress();

    // The busy box: showBusy() returns when closeBusy() ended it.
    void showBusy() override;
    void closeBusy() override;

    // Modal boxes on the GUI thread. A release of the dispatcher closes an
    // open one (a message box counts as read, a question as No).
    void showMessage(const std::wstring& text, run::MessageKind kind) override;
    [[nodiscard]] bool askYesNo(const std::wstring& text) override;
    [[nodiscard]] std::optional<http::Credentials> askCredentials(const std::wstring& address) override;

    // The same from any thread: the calling thread waits for the answer; a
    // released dispatcher answers at once (No, refused).
    void showMessageFromAnyThread(const std::wstring& text);
    [[nodiscard]] bool askYesNoFromAnyThread(const std::wstring& text);
    [[nodiscard]] http::CredentialsCallback credentialsCallback();

    // Opens a file (the result page, the CHM) with the desktop's program, or
    // with the opener set for tests.
    void openFile(const std::wstring& path) override;
    void setFileOpener(std::function<void(const std::wstring&)> opener) { m_fileOpener = std::move(opener); }

    // The provider of the typed address, looked up with "http://" in front
    // unless it begins with the http scheme (the field keeps the text as
    // typed); `userName` receives the user name the registry extracted.
    [[nodiscard]] const providers::BlogProvider& lookupProvider(std::wstring& userName) const;
    [[nodiscard]] const providers::ProviderRegistry& registry() const { return m_registry; }

    // The folder chooser; a chosen folder is written into the destination field.
    void browseForDestination() override;
    // Starts `feedback` beside the executable with `kind` and waits for it.
    void launchFeedback(int kind);

    [[nodiscard]] GuiDispatcher& dispatcher() { return m_dispatcher; }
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
    void onAddressChanged();
    void onVisit();
    void onOptions();
    void onVisitWebSite();

    RunCommands* run() const;
    void drainRun();

    GuiDispatcher m_dispatcher;
    providers::ProviderRegistry m_registry;
    run::BackupSettings m_settings;
    std::unique_ptr<run::BackupRun> m_backupRun;
    std::unique_ptr<RunCommands> m_backupCommands;
    RunCommands* m_run = nullptr;
    std::atomic<bool> m_drainQueued = false;
    bool m_closed = false;
    std::function<void(const std::wstring&)> m_fileOpener;
    std::wstring m_statusText;

    QLineEdit* m_address = nullptr;
    QLineEdit* m_destination = nullptr;
    QPushButton* m_backup = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_options = nullptr;
    QLabel* m_statusLine = nullptr;
    QLabel* m_progress = nullptr;
    CHtmlCtrl* m_browser = nullptr;
    CBusyDlg* m_busy = nullptr;
};

}  // namespace qk::app
