#include "app/main_dialog.h"

#include <iterator>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStatusTipEvent>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/app_icon.h"
#include "app/busy_dlg.h"
#include "app/credentials_dlg.h"
#include "app/destination_path.h"
#include "app/html_ctrl.h"
#include "app/option_dlg.h"
#include "app/support_dlg.h"
#include "app/widgets.h"
#include "platform/exception.h"
#include "platform/url_util.h"

namespace qk::app {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

constexpr auto StartPage = "qrc:/quillkeep/start.html";
constexpr auto FirstStatus = "如果您向Kestova提交反馈信息，我们将在两个工作日内回复，您的支持将使Kestova做得更好。";

bool isEnterKey(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool isEscKey(const QEvent* event) {
    return event->type() == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape;
}

// Alt with a key that would type a character: it reaches a field only when no
// control took it as its mnemonic.
bool isAltLetter(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    return (key->modifiers() & Qt::AltModifier) && !key->text().isEmpty() && key->text().front().isPrint();
}

bool isTextField(const QObject* object) {
    return qobject_cast<const QLineEdit*>(object) || qobject_cast<const QAbstractSpinBox*>(object);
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
    void cancelAnalysis() override { m_run.cancelAnalysis(); }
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
      m_urlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      m_title(u8(ProductTitle) + u8(" - ") + u8(MakerWebAddress)) {
    // The run's threads call this; one drain at a time is queued onto the GUI thread.
    m_backupRun->setWakeUp([this] {
        if (m_drainQueued.exchange(true)) return;
        QMetaObject::invokeMethod(this, &MainDialog::drainRun, Qt::QueuedConnection);
    });
    setObjectName("mainDialog");
    setWindowTitle(m_title);
    setWindowIcon(appIcon());
    buildControls();
    setMinimumSize(500, 500);
    resize(760, 580);

    m_busy = new CBusyDlg(this);
    connect(m_busy, &CBusyDlg::cancelRequested, this, &MainDialog::onCancelAnalysis);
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
    // The button's own mnemonic follows its caption (Alt+P, Alt+C); Alt+B
    // stays the key of the one button that starts, pauses and continues.
    m_backupKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_B), this);
    connect(m_backupKey, &QShortcut::activated, m_backup, &QPushButton::animateClick);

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

    // The status line widens and stays at the bottom; the link to the last
    // run's folder, the progress field and its bar sit at its right end.
    m_statusLine = new ElidedLabel(this);
    m_statusLine->setObjectName("statusLine");
    m_openFolder = new QLabel(QStringLiteral("<a href=\"folder\">%1</a>").arg(u8("打开备份文件夹")), this);
    m_openFolder->setObjectName("openFolderLink");
    m_openFolder->setToolTip(u8("在文件管理器中打开这次备份的文件夹"));
    m_openFolder->hide();
    m_progress = new QLabel(this);
    m_progress->setObjectName("progressField");
    m_progress->setTextFormat(Qt::PlainText);
    m_progress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Room for large counts, so the status line does not jump while they
    // grow; without counts the status line has the whole width.
    m_progress->setMinimumWidth(m_progress->fontMetrics().horizontalAdvance(u8("已完成 99999/99999  失败 9999")));
    m_progress->hide();
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName("progressBar");
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedSize(100, m_progressBar->fontMetrics().height() / 2 + 4);
    m_progressBar->hide();
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_statusLine, 1);
    bottom->addWidget(m_openFolder);
    bottom->addWidget(m_progress);
    bottom->addWidget(m_progressBar);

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
    connect(m_backup, &QPushButton::clicked, this, &MainDialog::onBackupCommand);
    connect(m_stop, &QPushButton::clicked, this, [this] { run()->onStop(); });
    connect(m_options, &QPushButton::clicked, this, &MainDialog::onOptions);
    connect(m_openFolder, &QLabel::linkActivated, this, &MainDialog::onOpenFolder);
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
    add(operations, "备份(&B)", "执行备份操作", [this] { onBackupCommand(); });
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

void MainDialog::setBackupCaption(const std::wstring& caption) {
    m_backup->setText(toQString(caption));
    // Only one of the two may own Alt+B, or neither would answer it.
    m_backupKey->setEnabled(m_backup->shortcut() != m_backupKey->key());
}

void MainDialog::showProgress(const run::RunProgress& progress) {
    setProgress(progress.finished, progress.added, progress.failed);
}

void MainDialog::setProgress(int finished, int added, int failures) {
    m_progress->setText(u8("已完成 %1/%2  失败 %3").arg(finished).arg(added).arg(failures));
    m_progress->show();
    if (added > 0) {
        m_progressBar->setRange(0, added);
        m_progressBar->setValue(finished);
    }
    if (m_stage == run::RunStage::Downloading && added > 0) {
        setWindowTitle(QStringLiteral("%1% - %2").arg(finished * 100 / added).arg(m_title));
    }
}

void MainDialog::clearProgress() {
    m_progress->clear();
    m_progress->hide();
}

void MainDialog::showStage(run::RunStage stage) {
    m_stage = stage;
    switch (stage) {
    case run::RunStage::Analysing:
        // A new run: nothing of the last one stays up.
        clearProgress();
        m_openFolder->hide();
        m_progressBar->setRange(0, 0);  // no range: it moves to and fro
        m_progressBar->show();
        break;
    case run::RunStage::Downloading:
        m_progressBar->setRange(0, 1);
        m_progressBar->setValue(0);
        setWindowTitle(QStringLiteral("0% - ") + m_title);
        break;
    case run::RunStage::BuildingChm:
        m_progressBar->setRange(0, 0);
        m_progressBar->show();
        break;
    case run::RunStage::Idle:
        m_progressBar->hide();
        setWindowTitle(m_title);
        showFolderLink();
        break;
    }
}

void MainDialog::showFolderLink() {
    const auto& outcome = m_backupRun->lastOutcome();
    m_openFolder->setVisible(outcome && !outcome->outputFolder.empty());
}

void MainDialog::onOpenFolder() {
    const auto& outcome = m_backupRun->lastOutcome();
    if (!outcome) return;
    const QString folder = toQString(outcome->outputFolder);
    if (!m_urlOpener(QUrl::fromLocalFile(folder))) {
        showMessage(toWString(u8("无法打开文件夹：") + folder), run::MessageKind::Warning);
    }
}

void MainDialog::showBusy() { m_busy->showModal(m_stage == run::RunStage::Analysing); }
void MainDialog::closeBusy() { m_busy->finish(); }

void MainDialog::onCancelAnalysis() {
    run()->cancelAnalysis();
    setStatusText(L"已取消解析。");
}

// A run reads the destination as an absolute path; the field shows what it reads.
void MainDialog::onBackupCommand() {
    if (run()->isIdle()) m_destination->setText(absoluteDestination(m_destination->text(), QDir::homePath()));
    run()->onBackup();
}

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

// The pane renders pages itself, where the desktop may have no viewer for them.
void MainDialog::openFile(const std::wstring& path) {
    const QFileInfo file(toQString(path));
    const QString suffix = file.suffix().toLower();
    if (m_browser && (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))) {
        m_browser->load(QUrl::fromLocalFile(file.absoluteFilePath()));
        return;
    }
    m_urlOpener(QUrl::fromLocalFile(file.absoluteFilePath()));
}

void MainDialog::browseForDestination() {
    const QString current = m_destination->text();
    QFileDialog dialog(this, u8("选择备份的目的地"));
    dialog.setObjectName("destinationChooser");
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // A network path ("\\server\share") is not preselected.
    if (!current.startsWith(QStringLiteral("\\\\"))) {
        dialog.setDirectory(absoluteDestination(current.isEmpty() ? QStringLiteral("~") : current, QDir::homePath()));
    }
    dialog.resize(720, 480);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    m_destination->setText(dialog.selectedFiles().front());
}

void MainDialog::launchFeedback(int kind) {
    static const char* const subjects[] = {"推荐给好友", "批评建议", "功能请求", "报告错误"};
    if (kind < 0 || kind >= static_cast<int>(std::size(subjects))) return;
    QUrl mail(QStringLiteral("mailto:") + u8(MakerEmailAddress));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), u8(subjects[kind]));
    mail.setQuery(query);
    if (m_urlOpener(mail)) return;
    showMessage(toWString(u8("无法打开邮件程序。请将反馈信息发送到 %1。").arg(u8(MakerEmailAddress))),
                run::MessageKind::Warning);
}

const providers::BlogProvider& MainDialog::lookupProvider(std::wstring& userName) const {
    return m_registry.findProvider(UrlUtil::withHttpScheme(addressText()), userName);
}

void MainDialog::onAddressChanged() {
    if (!run()->isIdle()) return;
    std::wstring userName;
    try {
        setStatusText(lookupProvider(userName).describeUser(userName));
    } catch (const Exception& e) {
        // An address that cannot be looked up says why; the run refuses it too.
        setStatusText(e.message());
    }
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

void MainDialog::onVisitWebSite() { m_urlOpener(QUrl(u8(MakerWebAddress))); }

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
    // An Alt+letter that no control took (no mnemonic, no menu) does nothing:
    // it never types its letter into a field, here or in a dialog.
    if (isAltLetter(event) && isTextField(watched)) return true;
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
