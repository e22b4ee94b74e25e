#include "app/main_dialog.h"

#include <cerrno>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_icon.h"
#include "app/busy_dlg.h"
#include "app/credentials_dlg.h"
#include "app/html_ctrl.h"
#include "app/option_dlg.h"
#include "app/support_dlg.h"
#include "app/widgets.h"
#include "platform/url_util.h"
#include "platform/exception.h"
#include "platform/files.h"

namespace qk::app {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

constexpr auto StartPage = "qrc:/quillkeep/start.html";
constexpr auto FeedbackProgram = L"feedback";
constexpr auto FirstStatus = "如果您向Kestova提交反馈信息，我们将在两个工作日内回复，您的支持将使Kestova做得更好。";

bool isEnterKey(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool isEscKey(const QEvent* event) {
    return event->type() == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape;
}

QPushButton* makeButton(QWidget* parent, const char* text, const char* name) {
    auto* button = new QPushButton(u8(text), parent);
    button->setObjectName(name);
    // Enter presses no button in this window.
    button->setAutoDefault(false);
    // Just wide enough for the caption, so the fields keep the room.
    QString shown = button->text();
    shown.remove(QLatin1Char('&'));
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(shown) + 20);
    return button;
}

// The window's commands go straight to its BackupRun.
class BackupRunCommands final : public RunCommands {
public:
    explicit BackupRunCommands(run::BackupRun& run) : m_run(run) {}
    void onBackup() override { m_run.onBackup(); }
    void onContinue() override { m_run.onContinue(); }
    void onStop() override { m_run.onStop(); }
    bool onClose() override { return m_run.onClose(); }
    bool isIdle() const override { return m_run.state() == run::BackupRun::State::Idle; }

private:
    run::BackupRun& m_run;
};

QMessageBox::Icon iconOf(run::MessageKind kind) {
    switch (kind) {
        case run::MessageKind::Information: return QMessageBox::Information;
        case run::MessageKind::Warning: return QMessageBox::Warning;
        case run::MessageKind::Error: return QMessageBox::Critical;
    }
    return QMessageBox::Warning;
}

}  // namespace

MainDialog::MainDialog(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint),
      m_backupRun(std::make_unique<run::BackupRun>(*this, m_registry)),
      m_backupCommands(std::make_unique<BackupRunCommands>(*m_backupRun)),
      m_run(m_backupCommands.get()),
      m_fileOpener([](const std::wstring& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(toQString(path))); }) {
    // The run's threads call this; one drain at a time is queued onto the GUI thread.
    m_backupRun->setWakeUp([this] {
        if (m_drainQueued.exchange(true)) return;
        QMetaObject::invokeMethod(this, &MainDialog::drainRun, Qt::QueuedConnection);
    });
    setObjectName("mainDialog");
    setWindowTitle(u8(ProductTitle) + u8(" - ") + u8(MakerWebAddress));
    setWindowIcon(appIcon());
    buildControls();
    setMinimumSize(500, 500);
    resize(760, 580);

    m_busy = new CBusyDlg(this);
    qApp->installEventFilter(this);

    setBackupCaption(L"备份(&B)");
    m_address->setFocus();
    if (m_browser) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_browser->Navigate(u8(StartPage));
        QApplication::restoreOverrideCursor();
    }
}

// The run goes first, while the widgets it may still touch exist: it stops a
// download stage that is still going and joins every thread of its own.
MainDialog::~MainDialog() {
    m_closed = true;
    m_backupRun.reset();
}

void MainDialog::drainRun() {
    m_drainQueued = false;
    // After the window has closed nothing more is shown; the run's destructor
    // finishes what is left.
    if (m_closed || !m_backupRun) return;
    m_backupRun->drain();
}

void MainDialog::buildControls() {
    auto* addressLabel = new QLabel(u8("博客地址(&U)"), this);
    m_address = new QLineEdit(this);
    m_address->setObjectName("addressEdit");
    addressLabel->setBuddy(m_address);
    auto* visit = makeButton(this, "访问(&G)", "visitButton");

    auto* destinationLabel = new QLabel(u8("存储位置(&D)"), this);
    m_destination = new QLineEdit(this);
    m_destination->setObjectName("destinationEdit");
    destinationLabel->setBuddy(m_destination);
    auto* browse = makeButton(this, "浏览(&W)...", "browseButton");

    m_backup = makeButton(this, "备份(&B)", "backupButton");
    m_stop = makeButton(this, "停止(&S)", "stopButton");
    m_options = makeButton(this, "选项(&O)", "optionsButton");
    for (auto* tall : {m_backup, m_stop, m_options}) tall->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    // Fields widen with the window; the buttons keep their size on the right.
    auto* top = new QGridLayout;
    top->setHorizontalSpacing(6);
    top->setVerticalSpacing(4);
    top->addWidget(addressLabel, 0, 0);
    top->addWidget(m_address, 0, 1);
    top->addWidget(visit, 0, 2);
    top->addWidget(destinationLabel, 1, 0);
    top->addWidget(m_destination, 1, 1);
    top->addWidget(browse, 1, 2);
    top->addWidget(makeVerticalRule(this), 0, 3, 2, 1);
    top->addWidget(m_backup, 0, 4, 2, 1);
    top->addWidget(m_stop, 0, 5, 2, 1);
    top->addWidget(makeVerticalRule(this), 0, 6, 2, 1);
    top->addWidget(m_options, 0, 7, 2, 1);
    top->setColumnStretch(1, 1);

    // The pane grows with the window; it takes the placeholder's place.
    auto* placeholder = new QWidget(this);
    placeholder->setObjectName("browserPane");

    // The status line widens and stays at the bottom; the progress field
    // sits at its right end.
    m_statusLine = new QLabel(this);
    m_statusLine->setObjectName("statusLine");
    m_statusLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_statusLine->setTextFormat(Qt::PlainText);
    m_progress = new QLabel(this);
    m_progress->setObjectName("progressField");
    m_progress->setTextFormat(Qt::PlainText);
    m_progress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Room for large counts, so the status line does not jump while they
    // grow; without counts the status line has the whole width.
    m_progress->setMinimumWidth(m_progress->fontMetrics().horizontalAdvance(u8("已完成 99999/99999  失败 9999")));
    m_progress->hide();
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_statusLine, 1);
    bottom->addWidget(m_progress);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 2);
    layout->setSpacing(4);
    buildMenus(layout);
    layout->addWidget(makeHorizontalRule(this));
    layout->addLayout(top);
    layout->addWidget(makeHorizontalRule(this));
    layout->addWidget(placeholder, 1);
    layout->addLayout(bottom);

    auto* pane = new CHtmlCtrl(this);
    if (pane->CreateInPlace(placeholder)) {
        m_browser = pane;
    } else {
        delete pane;
    }
    setStatusText(toWString(u8(FirstStatus)));

    connect(m_address, &QLineEdit::textChanged, this, &MainDialog::onAddressChanged);
    connect(visit, &QPushButton::clicked, this, &MainDialog::onVisit);
    connect(browse, &QPushButton::clicked, this, &MainDialog::browseForDestination);
    connect(m_backup, &QPushButton::clicked, this, [this] { run()->onBackup(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { run()->onStop(); });
    connect(m_options, &QPushButton::clicked, this, &MainDialog::onOptions);
}

void MainDialog::buildMenus(QLayout* layout) {
    auto* bar = new QMenuBar(this);
    bar->setObjectName("menuBar");
    auto add = [this](QMenu* menu, const char* text, const char* prompt, auto handler) {
        QAction* action = menu->addAction(u8(text));
        action->setStatusTip(u8(prompt));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };

    QMenu* operations = bar->addMenu(u8("操作(&M)"));
    add(operations, "选项(&O)...", "修改备份选项", [this] { onOptions(); });
    operations->addSeparator();
    add(operations, "备份(&B)", "执行备份操作", [this] { run()->onBackup(); });
    add(operations, "暂停(&P)", "暂停正在执行的备份", [this] { run()->onContinue(); });
    add(operations, "停止(&S)", "停止正在执行的操作", [this] { run()->onStop(); });

    QMenu* feedback = bar->addMenu(u8("反馈(&F)"));
    add(feedback, "推荐给好友(&S)...", "将本软件推荐给好友", [this] { launchFeedback(0); });
    feedback->addSeparator();
    add(feedback, "批评建议(&A)...", "向Kestova提出建议或批评", [this] { launchFeedback(1); });
    add(feedback, "功能请求(&U)...", "向Kestova提出新功能需求", [this] { launchFeedback(2); });
    add(feedback, "报告错误(&E)...", "向Kestova报告软件的错误", [this] { launchFeedback(3); });

    QMenu* help = bar->addMenu(u8("帮助(&H)"));
    add(help, "访问Kestova网站(&W)...", "访问Kestova网站", [this] { onVisitWebSite(); });
    help->addSeparator();
    add(help, "服务支持(&S)...", "服务支持信息", [this] {
        CSupportDlg dialog(this);
        dialog.exec();
    });
    add(help, "关于(&A)...", "关于", [this] {
        AboutDlg dialog(this);
        dialog.exec();
    });

    layout->setMenuBar(bar);
}

void MainDialog::setRunCommands(RunCommands* run) { m_run = run ? run : m_backupCommands.get(); }

RunCommands* MainDialog::run() const { return m_run; }

std::wstring MainDialog::addressText() const { return toWString(m_address->text()); }
std::wstring MainDialog::destinationText() const { return toWString(m_destination->text()); }
void MainDialog::focusAddress() { m_address->setFocus(); }
void MainDialog::focusDestination() { m_destination->setFocus(); }

void MainDialog::setStatusText(const std::wstring& text) {
    m_statusText = text;
    m_statusLine->setText(toQString(text));
}

std::wstring MainDialog::statusText() const { return m_statusText; }

void MainDialog::setBackupCaption(const std::wstring& caption) { m_backup->setText(toQString(caption)); }

void MainDialog::showProgress(const run::RunProgress& progress) {
    setProgress(progress.finished, progress.added, progress.failed);
}

void MainDialog::setProgress(int finished, int added, int failures) {
    m_progress->setText(u8("已完成 %1/%2  失败 %3").arg(finished).arg(added).arg(failures));
    m_progress->show();
}

void MainDialog::clearProgress() {
    m_progress->clear();
    m_progress->hide();
}

void MainDialog::showBusy() { m_busy->showModal(); }
void MainDialog::closeBusy() { m_busy->finish(); }

void MainDialog::showMessage(const std::wstring& text, run::MessageKind kind) {
    execMessageBox(this, iconOf(kind), toQString(text));
}

bool MainDialog::askYesNo(const std::wstring& text) {
    return execMessageBox(this, QMessageBox::Question, toQString(text), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<http::Credentials> MainDialog::askCredentials(const std::wstring& address) {
    CredentialsDlg dialog(toQString(address), this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.credentials();
}

void MainDialog::openFile(const std::wstring& path) {
    if (m_fileOpener) m_fileOpener(path);
}

void MainDialog::browseForDestination() {
    const QString current = m_destination->text();
    // A network path ("\\server\share") is not preselected.
    const QString start = current.startsWith(QStringLiteral("\\\\")) ? QString() : current;
    const QString chosen = QFileDialog::getExistingDirectory(this, current, start, QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty()) m_destination->setText(chosen);
}

void MainDialog::launchFeedback(int kind) {
    const std::wstring program = pathCombine(executableDirectory(), FeedbackProgram);
    QProcess process;
    process.setProgram(toQString(program));
    process.setArguments({QString::number(kind)});
    process.start();
    if (!process.waitForStarted(-1)) {
        const int code = fileExists(program) ? EACCES : ENOENT;
        showMessage(systemErrorText(L"发送反馈信息失败。", code), run::MessageKind::Error);
        return;
    }
    // The window waits for the feedback program, as a modal command does.
    process.waitForFinished(-1);
}

const providers::BlogProvider& MainDialog::lookupProvider(std::wstring& userName) const {
    return m_registry.findProvider(UrlUtil::withHttpScheme(addressText()), userName);
}

void MainDialog::onAddressChanged() {
    if (!run()->isIdle()) return;
    std::wstring userName;
    const providers::BlogProvider& provider = lookupProvider(userName);
    setStatusText(provider.describeUser(userName));
}

void MainDialog::onVisit() {
    if (!m_browser) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_browser->Navigate(m_address->text());
    QApplication::restoreOverrideCursor();
}

void MainDialog::onOptions() {
    COptionDlg dialog(m_settings, this);
    if (dialog.exec() == QDialog::Accepted) m_settings = dialog.settings();
}

void MainDialog::onVisitWebSite() { QDesktopServices::openUrl(QUrl(u8(MakerWebAddress))); }

void MainDialog::reject() {
    if (!run()->onClose()) return;
    m_closed = true;
    QDialog::reject();
}

void MainDialog::showEvent(QShowEvent* event) {
    m_closed = false;
    QDialog::showEvent(event);
}

bool MainDialog::event(QEvent* event) {
    // Menu prompts show in the status line while an item is highlighted; the
    // last status text comes back when the menu closes.
    if (event->type() == QEvent::StatusTip) {
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        m_statusLine->setText(tip.isEmpty() ? toQString(m_statusText) : tip);
        return true;
    }
    return QDialog::event(event);
}

bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
    if ((isEnterKey(event) || isEscKey(event)) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->window() != this) return QDialog::eventFilter(watched, event);
        const bool inBrowser = m_browser && (widget == m_browser || m_browser->isAncestorOf(widget));
        if (isEscKey(event)) {
            // The page would keep Esc to itself; in this window it always
            // takes the cancel path.
            if (!inBrowser) return QDialog::eventFilter(watched, event);
            reject();
            return true;
        }
        // Enter starts nothing in this window: not in a field, not on a
        // button. Pages in the browser pane keep their own Enter (forms,
        // links), and the menu bar its keyboard navigation.
        if (!inBrowser && !qobject_cast<QMenuBar*>(widget)) return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace qk::app
