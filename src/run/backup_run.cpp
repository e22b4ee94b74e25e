#include "run/backup_run.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "http/robots_txt.h"
#include "platform/url_util.h"
#include "output/result_page.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qk::run {

namespace {

// A destination a run can create its folder under: a valid path whose
// deepest existing part is a folder (not a file, which would only fail when
// the download stage starts).
bool isUsableDestination(const std::wstring& text) {
    if (!isValidPath(text)) return false;
    std::filesystem::path path = toFsPath(text);
    while (!path.empty()) {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (status.type() == std::filesystem::file_type::directory) return true;
        if (status.type() != std::filesystem::file_type::not_found) {
            // A file, or something we may not look at: only a file is refused here.
            return status.type() == std::filesystem::file_type::none ||
                   status.type() == std::filesystem::file_type::unknown;
        }
        const auto parent = path.parent_path();
        if (parent == path) break;
        path = parent;
    }
    return true;
}

// The status line while a worker waits for a busy server.
std::wstring serverBusyText(const std::wstring& url, long status, std::chrono::milliseconds wait, int attempt) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return format(L"服务器繁忙（%d），%d 秒后第 %d 次重试：%s", status, seconds, attempt, url);
}

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction of class templates.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Why a folder could not be created, in the user's language where we know
// the words ("没有那个文件或目录 (错误代码: 2)"), in the OS's otherwise.
std::wstring folderFailureReason(long code) {
    const wchar_t* reason = nullptr;
    switch (code) {
    case EACCES: reason = L"权限不够"; break;
    case EPERM: reason = L"不允许的操作"; break;
    case ENOENT: reason = L"没有那个文件或目录"; break;
    case ENOTDIR: reason = L"路径中有一部分不是文件夹"; break;
    case EEXIST: reason = L"已有同名的文件"; break;
    case EROFS: reason = L"只读文件系统"; break;
    case ENOSPC: reason = L"磁盘空间不足"; break;
    case EDQUOT: reason = L"超出磁盘配额"; break;
    case ENAMETOOLONG: reason = L"文件名过长"; break;
    case EIO: reason = L"输入/输出错误"; break;
    default: return systemErrorText(static_cast<int>(code));
    }
    return systemErrorText(reason, code);
}

// The message that ends a run: "下载完成!" when every task was saved,
// otherwise what kept it from that. A run that saved nothing is a warning.
std::pair<std::wstring, MessageKind> completionMessage(const RunOutcome& outcome) {
    const MessageKind kind = outcome.savedFiles > 0 ? MessageKind::Information : MessageKind::Warning;
    if (outcome.stopped) return {L"下载已停止。", kind};
    if (outcome.failures.empty()) return {L"下载完成!", kind};
    const std::wstring count = std::to_wstring(outcome.failures.size());
    if (outcome.resultPage.empty()) return {L"下载完成，" + count + L" 个文件失败。", kind};
    return {L"下载完成，" + count + L" 个文件失败，详见结果页。", kind};
}

}  // namespace

BackupRun::BackupRun(BackupFrontEnd& frontEnd, const providers::ProviderRegistry& registry)
    : m_frontEnd(frontEnd),
      m_registry(registry),
      m_credentials([this](std::shared_ptr<CredentialsBroker::Request> request) {
          m_runChannel.post(CredentialsAsked{std::move(request)});
      }),
      m_manager(m_engineChannel) {}

BackupRun::~BackupRun() {
    // Nobody drains or answers questions any more; every thread is ended
    // before the channels it posts to go away.
    setWakeUp({});
    m_credentials.release();
    if (m_analysisControl) m_analysisControl->abort();
    joinAnalysis();
    try {
        const bool active = m_state != State::Idle;
        m_manager.stop();
        m_manager.wait();
        m_chmBuild.reset();
        if (active) completeQuietly();
    } catch (...) {
        // A destructor reports nothing; the downloaded files stay as they are.
    }
}

void BackupRun::setHttpOptions(http::HttpOptions options) { m_httpOptions = std::move(options); }

void BackupRun::setWakeUp(std::function<void()> wakeUp, std::function<void()> wakeUpNow) {
    m_engineChannel.setWakeUp(wakeUp, wakeUpNow, [](const engine::EngineMessage& message) {
        return std::holds_alternative<engine::RunEnded>(message);
    });
    m_runChannel.setWakeUp(std::move(wakeUp), std::move(wakeUpNow), [](const RunMessage&) { return true; });
}

bool BackupRun::hasWork() const {
    return m_analysing || m_state != State::Idle || m_chmPosted || m_chmBuild != nullptr || !m_pending.empty();
}

// ---- commands -------------------------------------------------------------

void BackupRun::onBackup() {
    if (m_stopRequested) return;
    switch (m_state) {
    case State::Running:
        m_manager.pause();
        m_frontEnd.setBackupCaption(CaptionContinue);
        m_state = State::Paused;
        return;
    case State::Paused:
        m_manager.resume();
        m_frontEnd.setBackupCaption(CaptionPause);
        m_state = State::Running;
        return;
    case State::Idle:
        if (m_analysing || m_chmBuild) return;
        startRun();
        return;
    }
}

void BackupRun::onContinue() {
    if (m_state != State::Paused || m_stopRequested) return;
    m_manager.resume();
    m_frontEnd.setBackupCaption(CaptionPause);
    m_state = State::Running;
}

void BackupRun::onStop() {
    if (m_stopRequested) return;
    if (m_state == State::Running && !m_frontEnd.askYesNo(L"正在执行备份，您确定需要停止吗？")) return;
    // The run may have ended by itself while the question was open.
    if (m_state == State::Idle) return;
    stopDownloads();
}

bool BackupRun::onClose() {
    if (isBuildingChm()) {
        // The compiler is a program of its own that cannot be interrupted
        // safely; closing now would leave it running behind a window that is
        // gone. The busy indicator shows it is under way.
        m_frontEnd.setStatusText(L"正在生成 CHM 文件，完成后才能退出。");
        return false;
    }
    if (m_state != State::Idle) {
        if (!m_frontEnd.askYesNo(L"正在执行备份，您确定停止当前的备份退出程序吗？")) return false;
        onStop();
    }
    // A No to the stop question still closes: the destructor then stops the
    // workers and writes the result page of what was fetched. After Yes the
    // stop is under way and the destructor waits for its end.
    return true;
}

void BackupRun::cancelAnalysis() {
    if (!m_analysing || !m_analysisControl) return;
    m_analysisCancelled = true;
    m_credentials.release();
    m_analysisControl->abort();
}

// Returns at once: the workers end at their next check, and the stage's end
// comes as RunEnded. The status line says so meanwhile; addresses of tasks
// that still end are no longer shown over it.
void BackupRun::stopDownloads() {
    m_stopRequested = true;
    m_manager.stop();
    // A worker waiting for an answer must not hold up the end of the stage;
    // released after the stop, so its transfer ends as stopped, not refused.
    m_credentials.release();
    m_frontEnd.setStatusText(L"停止下载...");
}

void BackupRun::refuseInput(const std::wstring& message, bool destination) {
    m_frontEnd.showMessage(message, MessageKind::Error);
    if (destination) {
        m_frontEnd.browseForDestination();
        m_frontEnd.focusDestination();
    } else {
        m_frontEnd.focusAddress();
    }
}

void BackupRun::startRun() {
    const std::wstring address = m_frontEnd.addressText();
    if (address.empty()) return refuseInput(L"请输入需要备份的网站地址。", false);
    const std::wstring destination = m_frontEnd.destinationText();
    if (destination.empty()) return refuseInput(L"请选择备份的目的地。", true);
    if (!isUsableDestination(destination)) return refuseInput(L"储存位置不是正确的地址，请重新选择。", true);
    m_destination = destination;

    // Recognition sees the address with "http://" in front; the enumeration
    // gets it as typed.
    std::wstring userName;
    const providers::BlogProvider* found = nullptr;
    try {
        found = &m_registry.findProvider(UrlUtil::withHttpScheme(address), userName);
    } catch (const Exception& e) {
        return refuseInput(e.message(), false);
    }
    const providers::BlogProvider& provider = *found;

    m_lastOutcome.reset();
    m_credentials.rearm();
    m_siteCredentials = std::make_shared<http::SiteCredentials>();
    const BackupSettings settings = m_frontEnd.settings();
    m_pacer = settings.requestInterval > std::chrono::milliseconds(0)
                  ? std::make_shared<http::RequestPacer>(settings.requestInterval)
                  : nullptr;
    m_robots = settings.obeyRobots ? std::make_shared<http::RobotsPolicy>() : nullptr;
    m_analysisControl = std::make_shared<http::TransferControl>();
    providers::EnumerationOptions options;
    options.http = optionsWithCredentials();
    options.maxListPages = m_maxListPages;
    options.http.control = m_analysisControl;
    options.http.onServerBusy = [this](const http::ServerBusy& busy) {
        m_runChannel.post(SetStatus{serverBusyText(busy.url, busy.status, busy.wait, busy.attempt)});
    };
    m_manager.prepare();
    try {
        m_analysis = std::jthread([this, &provider, address, userName, options = std::move(options)] {
            analyse(provider, address, userName, options);
        });
    } catch (const std::system_error& e) {
        m_frontEnd.showMessage(fromUtf8(e.what()), MessageKind::Error);
        return;
    }
    m_analysing = true;
    m_analysisCancelled = false;
    m_frontEnd.setStatusText(L"正在解析需要下载的信息，请耐心等待...");
    m_frontEnd.showStage(RunStage::Analysing);
    m_frontEnd.showBusy();
}

http::HttpOptions BackupRun::optionsWithCredentials() {
    http::HttpOptions options = m_httpOptions;
    options.credentials = [this](const std::wstring& url) { return m_credentials.ask(url); };
    options.siteCredentials = m_siteCredentials;
    options.control = nullptr;
    options.verifyPeer = m_frontEnd.settings().checkCertificates;
    options.pacer = m_pacer;
    options.robots = m_robots;
    return options;
}

// On the analysis thread: touches only its arguments and the run's channel.
void BackupRun::analyse(const providers::BlogProvider& provider, const std::wstring& address,
                        const std::wstring& userName, const providers::EnumerationOptions& options) {
    AnalysisResult result;
    std::wstring message;
    providers::EnumerationOptions withNotes = options;
    withNotes.note = [&result](const std::wstring& note) { result.notes.push_back(note); };
    try {
        result.followPageLinks = provider.followPageLinks();
        result.startUrl = provider.enumerate(address, userName, result.articles, withNotes);
        m_runChannel.post(AnalysisDone{std::move(result)});
        return;
    } catch (const Exception& e) {
        message = e.message();
    } catch (const std::exception& e) {
        message = fromUtf8(e.what());
    } catch (...) {
        message = systemErrorText(errno);
    }
    if (options.http.control && options.http.control->isAborted()) message.clear();
    m_runChannel.post(AnalysisFailed{std::move(result), std::move(message)});
}

void BackupRun::joinAnalysis() {
    if (m_analysis.joinable()) m_analysis.join();
}

// ---- messages ---------------------------------------------------------------

void BackupRun::drain() {
    for (auto& message : m_engineChannel.tryDrain()) m_pending.emplace_back(std::move(message));
    for (auto& message : m_runChannel.tryDrain()) m_pending.emplace_back(std::move(message));
    // One at a time from the member queue, so that a drain() re-entered from a
    // modal loop goes on in order instead of overtaking this one.
    while (!m_pending.empty()) {
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        if (auto* engineMessage = std::get_if<engine::EngineMessage>(&next)) {
            handle(*engineMessage);
        } else {
            handle(std::get<RunMessage>(next));
        }
    }
}

void BackupRun::handle(const engine::EngineMessage& message) {
    std::visit(Overloaded{
                   [this](const engine::TasksAdded& m) { m_progress.tasksAdded(m); },
                   [this](const engine::TaskFinished& m) { onTaskFinished(m); },
                   [this](const engine::ShowInformation& m) { m_frontEnd.showMessage(m.text, MessageKind::Warning); },
                   [this](const engine::ServerBusy& m) { onServerBusy(m); },
                   [this](const engine::RunEnded& m) { onRunEnded(m.stopped); },
               },
               message);
}

void BackupRun::handle(RunMessage& message) {
    std::visit(Overloaded{
                   [this](AnalysisDone& m) { onAnalysisDone(m.result); },
                   [this](AnalysisFailed& m) { onAnalysisFailed(m.message, m.result.notes); },
                   [this](BuildChm& m) { onBuildChm(std::move(m.request)); },
                   [this](ChmBuilt& m) { onChmBuilt(m.built); },
                   [this](CredentialsAsked& m) {
                       m_credentials.serve(m.request, [this](const std::wstring& url) {
                           return m_frontEnd.askCredentials(url);
                       });
                   },
                   [this](ShowMessage& m) { m_frontEnd.showMessage(m.text, MessageKind::Error); },
                   [this](OpenFile& m) { m_frontEnd.openFile(m.path); },
                   [this](SetStatus& m) { m_frontEnd.setStatusText(m.text); },
               },
               message);
}

// The status line names the task just finished, as long as no stop is under way.
void BackupRun::onTaskFinished(const engine::TaskFinished& event) {
    if (m_state == State::Idle) return;
    const RunProgress& progress = m_progress.taskFinished(event);
    if (!m_stopRequested) m_frontEnd.setStatusText(event.url);
    m_frontEnd.showProgress(progress);
}

// A wait is shown like a finished task: in the status line (unless a stop is
// under way) and in the progress, until the next task ends.
void BackupRun::onServerBusy(const engine::ServerBusy& event) {
    if (m_state == State::Idle) return;
    std::wstring text = serverBusyText(event.url, event.status, event.wait, event.attempt);
    if (!m_stopRequested) m_frontEnd.setStatusText(text);
    m_frontEnd.showProgress(m_progress.serverBusy(std::move(text)));
}

void BackupRun::onAnalysisDone(AnalysisResult& result) {
    joinAnalysis();
    m_analysing = false;
    if (m_analysisCancelled) {
        // Cancelled after the enumeration had already ended: no download stage.
        m_frontEnd.showStage(RunStage::Idle);
        m_frontEnd.closeBusy();
        return;
    }
    m_stopRequested = false;
    m_progress.begin();
    m_manager.setHttpOptions(optionsWithCredentials());
    const BackupSettings settings = m_frontEnd.settings();
    std::vector<engine::StartPage> startPages;
    startPages.reserve(result.articles.size());
    for (auto& article : result.articles) startPages.push_back({std::move(article.url), std::move(article.name)});
    bool started = false;
    try {
        if ((settings.saveKinds & (SAVE_HTML | SAVE_CHM)) == 0) {
            m_frontEnd.showMessage(L"没有选择备份到目的地的类型", MessageKind::Warning);
        } else {
            m_manager.start(result.startUrl, startPages, result.followPageLinks, m_destination,
                            settings.engineSettings());
            m_saveKinds = settings.saveKinds;
            started = true;
        }
    } catch (const IOException& e) {
        // The only file work of the start: the run's folder under the destination.
        m_frontEnd.showMessage(L"无法创建备份文件夹：" + m_destination + L"\n" + folderFailureReason(e.code()),
                               MessageKind::Error);
    } catch (const Exception& e) {
        m_frontEnd.showMessage(e.message(), MessageKind::Error);
    } catch (const std::exception& e) {
        m_frontEnd.showMessage(fromUtf8(e.what()), MessageKind::Error);
    }
    if (started) {
        m_frontEnd.setBackupCaption(CaptionPause);
        m_state = State::Running;
        // A refused start leaves the status line as it was: nothing started.
        m_frontEnd.setStatusText(L"开始执行下载任务...");
    }
    m_frontEnd.showStage(started ? RunStage::Downloading : RunStage::Idle);
    m_frontEnd.closeBusy();
    showNotes(result.notes);
}

void BackupRun::onAnalysisFailed(const std::wstring& message, const std::vector<std::wstring>& notes) {
    joinAnalysis();
    m_analysing = false;
    if (!message.empty()) m_frontEnd.showMessage(message, MessageKind::Error);
    m_frontEnd.showStage(RunStage::Idle);
    m_frontEnd.closeBusy();
    if (!message.empty()) showNotes(notes);
}

// One warning with every note, after the busy indicator has gone; the
// download stage is already under way meanwhile.
void BackupRun::showNotes(const std::vector<std::wstring>& notes) {
    if (notes.empty()) return;
    std::wstring text;
    for (const std::wstring& note : notes) {
        if (!text.empty()) text += L'\n';
        text += note;
    }
    m_frontEnd.showMessage(text, MessageKind::Warning);
}

output::RunResult BackupRun::collectResult() const {
    output::RunResult result;
    result.outputFolder = m_manager.getOutputFolder();
    result.siteName = m_manager.getSiteName();
    result.saveKinds = m_saveKinds;
    result.kindCounts = m_manager.kindCounts();
    result.knownPaths = m_manager.knownPaths();
    result.savedPages = m_manager.savedPages();
    result.failures = m_manager.failures();
    const auto ended = static_cast<std::size_t>(m_manager.succeededCount()) + result.failures.size();
    result.notFetched = static_cast<std::int32_t>(result.knownPaths.size() - std::min(ended, result.knownPaths.size()));
    return result;
}

output::OutputHooks BackupRun::directHooks() {
    return {
        [this](const std::wstring& path) { m_frontEnd.openFile(path); },
        [this](const std::wstring& text) { m_frontEnd.showMessage(text, MessageKind::Error); },
        [this](const std::wstring& text) { m_frontEnd.setStatusText(text); },
    };
}

// For the CHM build thread: everything goes through the run's channel.
output::OutputHooks BackupRun::postingHooks() {
    return {
        [this](const std::wstring& path) { m_runChannel.post(OpenFile{path}); },
        [this](const std::wstring& text) { m_runChannel.post(ShowMessage{text}); },
        [this](const std::wstring& text) { m_runChannel.post(SetStatus{text}); },
    };
}

void BackupRun::onRunEnded(bool stopped) {
    if (m_state == State::Idle) return;
    const output::RunResult result = collectResult();
    std::optional<output::ChmBuildRequest> request;
    try {
        request = output::writeRunOutput(result, directHooks());
    } catch (const Exception& e) {
        m_frontEnd.showMessage(e.message(), MessageKind::Error);
    } catch (const std::exception& e) {
        m_frontEnd.showMessage(fromUtf8(e.what()), MessageKind::Error);
    }
    // Handled after "下载完成!" has been shown, like any message posted now.
    if (request) {
        m_chmPosted = true;
        m_runChannel.post(BuildChm{std::move(*request)});
    }

    RunOutcome outcome;
    outcome.outputFolder = result.outputFolder;
    const std::wstring resultPage = pathCombine(result.outputFolder, output::ResultPageFileName);
    if (fileExists(resultPage)) outcome.resultPage = resultPage;
    for (const int count : result.kindCounts) outcome.tasks += count;
    outcome.savedFiles = m_manager.succeededCount();
    outcome.savedPages = static_cast<int>(result.savedPages.size());
    outcome.failures = result.failures;
    outcome.notFetched = result.notFetched;
    outcome.stopped = stopped;
    const auto [message, kind] = completionMessage(outcome);
    m_lastOutcome = std::move(outcome);

    m_manager.reset();
    m_frontEnd.setStatusText(L"备份完成");
    m_frontEnd.showMessage(message, kind);
    m_frontEnd.setBackupCaption(CaptionBackup);
    m_state = State::Idle;
    m_stopRequested = false;
    m_frontEnd.showStage(RunStage::Idle);
}

// The destructor's completion of a run that was still active: the result page
// and the CHM project are written, nothing is shown or opened and no CHM is
// built, so the downloaded files stay.
void BackupRun::completeQuietly() {
    output::writeRunOutput(collectResult(), {});
    m_manager.reset();
    m_state = State::Idle;
}

void BackupRun::onBuildChm(output::ChmBuildRequest request) {
    m_chmPosted = false;
    m_chmBuild.reset();  // a build still running is waited for
    m_chmPath = request.chmPath;
    try {
        m_chmBuild = std::make_unique<output::ChmBuildThread>(
            std::move(request), postingHooks(), [this](bool built) { m_runChannel.post(ChmBuilt{built}); },
            m_chmOptions);
    } catch (const std::system_error& e) {
        m_frontEnd.showMessage(fromUtf8(e.what()), MessageKind::Error);
        return;
    }
    m_frontEnd.setStatusText(L"正在生成 CHM 文件，请稍后...");
    m_frontEnd.showStage(RunStage::BuildingChm);
    m_frontEnd.showBusy();
}

// A failed build has said why in a message box; either way the run is over.
void BackupRun::onChmBuilt(bool built) {
    m_chmBuild.reset();  // its thread has called back as its last step
    if (built && m_lastOutcome) m_lastOutcome->chmFile = m_chmPath;
    m_frontEnd.setStatusText(L"备份完成");
    m_frontEnd.showStage(RunStage::Idle);
    m_frontEnd.closeBusy();
}

}  // namespace qk::run
