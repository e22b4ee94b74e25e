#pragma once

#include <optional>
#include <string>

#include <QDialog>

#include "app/gui_dispatcher.h"
#include "app/run_commands.h"
#include "http/http_client.h"
#include "providers/provider_registry.h"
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
// field, and the menus. It owns the backup settings and the busy box; the run
// itself is the RunCommands plugged in with setRunCommands().
//
// Everything here runs on the GUI thread. Other threads reach the window only
// through dispatcher(), or through the *FromAnyThread helpers built on it.
class MainDialog : public QDialog {
    Q_OBJECT

public:
    explicit MainDialog(QWidget* parent = nullptr);
    ~MainDialog() override;

    // The run controller; not owned, nullptr plugs the idle default back in.
    void setRunCommands(RunCommands* run);

    // The settings the options dialog edits; a run reads them when it starts.
    [[nodiscard]] const run::BackupSettings& settings() const { return m_settings; }
    void setSettings(const run::BackupSettings& settings) { m_settings = settings; }

    // The two fields, as typed.
    [[nodiscard]] std::wstring addressText() const;
    [[nodiscard]] std::wstring destinationText() const;
    void focusAddress();
    void focusDestination();

    // What a run shows: status line, Backup button caption, progress field.
    void setStatusText(const std::wstring& text);
    [[nodiscard]] std::wstring statusText() const;
    void setBackupCaption(const std::wstring& caption);
    void setProgress(int finished, int added, int failures);
    void clearProgress();

    // The busy box: showBusy() returns when closeBusy() ended it.
    void showBusy();
    void closeBusy();

    // Modal boxes on the GUI thread. A release of the dispatcher closes an
    // open one (a message box counts as read, a question as No).
    void showMessage(const std::wstring& text);
    [[nodiscard]] bool askYesNo(const std::wstring& text);
    [[nodiscard]] std::optional<http::Credentials> askCredentials(const std::wstring& address);

    // The same from any thread: the calling thread waits for the answer; a
    // released dispatcher answers at once (No, refused).
    void showMessageFromAnyThread(const std::wstring& text);
    [[nodiscard]] bool askYesNoFromAnyThread(const std::wstring& text);
    [[nodiscard]] http::CredentialsCallback credentialsCallback();

    // Opens a file (the result page, the CHM) with the desktop's program.
    void openWithDesktop(const std::wstring& path);

    // The provider of the typed address, looked up with "http://" in front
    // unless it begins with the http scheme (the field keeps the text as
    // typed); `userName` receives the user name the registry extracted.
    [[nodiscard]] const providers::BlogProvider& lookupProvider(std::wstring& userName) const;
    [[nodiscard]] const providers::ProviderRegistry& registry() const { return m_registry; }

    // The folder chooser; a chosen folder is written into the destination field.
    void browseForDestination();
    // Starts `feedback` beside the executable with `kind` and waits for it.
    void launchFeedback(int kind);

    [[nodiscard]] GuiDispatcher& dispatcher() { return m_dispatcher; }
    // Null when the pane could not be created.
    [[nodiscard]] CHtmlCtrl* browserPane() const { return m_browser; }

    // The cancel path (Esc, close box): closes only when the run agrees.
    void reject() override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildMenus(QLayout* layout);
    void onAddressChanged();
    void onVisit();
    void onOptions();
    void onVisitWebSite();

    RunCommands* run() const;

    GuiDispatcher m_dispatcher;
    providers::ProviderRegistry m_registry;
    run::BackupSettings m_settings;
    NoRunCommands m_noRun;
    RunCommands* m_run = nullptr;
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
