#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/download_manager.h"
#include "engine/engine_events.h"
#include "platform/message_channel.h"
#include "http/http_client.h"
#include "output/chm_builder.h"
#include "output/chm_project.h"
#include "output/run_result.h"
#include "providers/article_link.h"
#include "providers/blog_provider.h"
#include "providers/provider_registry.h"
#include "run/backup_front_end.h"
#include "run/credentials_broker.h"
#include "run/progress_tracker.h"

namespace qk::run {

// What the analysis of a blog found: its start pages, the address of its
// start page and whether page links found while downloading are followed.
struct AnalysisResult {
    std::vector<providers::ArticleLink> articles;
    std::wstring startUrl;
    bool followPageLinks = false;
    std::vector<std::wstring> notes;  // what the analysis had to leave out, for the user
};

// What a completed run left, for a front end's summary. A run completes both
// when its last task is done and after a stop.
struct RunOutcome {
    std::wstring outputFolder;  // every file of the run lies under it
    std::wstring resultPage;    // info.html in the output folder; empty when it could not be written
    int tasks = 0;              // tasks added
    int savedFiles = 0;         // tasks whose file was saved
    int savedPages = 0;
    std::vector<engine::FailureRecord> failures;
    int notFetched = 0;         // tasks a stop left unfetched (0 unless stopped)
    bool stopped = false;       // Stop came before the last task had ended
    std::wstring chmFile;       // the CHM, once its build has ended; empty when none was built

    bool operator==(const RunOutcome&) const = default;
};

// Drives one backup after another: checks the inputs, runs the analysis of the
// blog on a thread of its own, starts the download stage, pauses, continues
// and stops it, and completes it with the result page and the CHM hand-off.
// What the analysis had to leave out (its notes) is shown as one warning once
// it has ended; a server that asks to wait is named in the status line and
// in the progress.
//
// Threads. Every operation here (the commands, drain(), the queries, the
// constructor and the destructor) runs on one thread, the front end's. Other
// threads never touch the run's state: the analysis thread, the download
// workers and the CHM build post what they have to say, and drain() handles it
// on the front-end thread, which is also where every BackupFrontEnd member is
// called. A front end calls drain() whenever the wake-up callback has run
// (from any thread) -- a window queues a call onto its own thread, a terminal
// loop waits on a pipe the callback writes to -- and may call it at any other
// time; drain() may be re-entered from a modal loop inside a front-end call.
//
// No command waits for another thread: Stop only asks the download stage to
// end, and the stage's end arrives through drain() like any other message
// (the RunEnded event, which also says whether the stop left tasks unfetched).
// Questions never deadlock the run: a credentials question of a worker or of
// the analysis blocks only the asking thread, and Stop, cancelAnalysis() and
// the destructor answer every open question with "refused".
//
// Lifetime: the analysis thread and the CHM build thread are owned and joined,
// never detached. Only the destructor, at the end of the program, waits: it
// cancels the analysis, stops a download stage that is still active and waits
// for its workers (writing its result page without showing anything), and
// waits for a CHM build in progress. So that the program never lingers
// unseen after its window has gone, the window cannot be closed while a CHM
// build runs (onClose says so in the status line).
class BackupRun {
public:
    enum class State : std::int32_t { Idle = 0, Running = 1, Paused = 2 };

    inline static const std::wstring CaptionBackup = L"备份(&B)";
    inline static const std::wstring CaptionPause = L"暂停(&P)";
    inline static const std::wstring CaptionContinue = L"继续(&C)";

    // Borrows both; they must outlive the run.
    BackupRun(BackupFrontEnd& frontEnd, const providers::ProviderRegistry& registry);
    ~BackupRun();
    BackupRun(const BackupRun&) = delete;
    BackupRun& operator=(const BackupRun&) = delete;

    // HTTP settings of the next analyses and download stages: proxy, time-outs.
    // The credentials callback and the transfer control are the run's own.
    void setHttpOptions(http::HttpOptions options);
    // At most this many list pages per analysis.
    void setMaxListPages(int pages) { m_maxListPages = pages; }
    void setChmBuildOptions(output::ChmBuildOptions options) { m_chmOptions = std::move(options); }

    // Called on the posting thread after every message for drain(); must not
    // block. Set it before the first command. A post racing with the
    // destructor may still call it, so a queued drain must be dropped when the
    // run goes away (a window queues it with a context object that dies with
    // the run). `wakeUpNow`, when given, is called as well for every message
    // but the workers' frequent ones: for the end of the downloads and for the
    // run's own (the analysis's outcome, questions, the CHM build, status).
    // A front end that lets the workers' messages gather before it drains
    // must not make those wait.
    void setWakeUp(std::function<void()> wakeUp, std::function<void()> wakeUpNow = {});

    // The Backup button: starts a run when Idle, pauses when Running,
    // continues when Paused. Ignored while an analysis or a CHM build is under way.
    void onBackup();
    // The menu item "暂停(&P)": continues a paused run; nothing otherwise.
    void onContinue();
    // Stop: asks first when Running; asks a Running or Paused run to stop and
    // returns without waiting for it. The state returns to Idle when the
    // download stage's end has arrived (in drain()); Backup, Continue and Stop
    // do nothing meanwhile.
    void onStop();
    // Closing the window: asks when a run is active and may stop it. Returns
    // false when the window must stay open: after No, and while a CHM build
    // runs (the status line then says why).
    [[nodiscard]] bool onClose();
    // Ends an analysis under way: its transfers end, nothing is shown, and the
    // run stays Idle. For front ends that can interrupt the analysis.
    void cancelAnalysis();

    // Handles every message posted so far (and those posted meanwhile).
    void drain();

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] bool isAnalysing() const { return m_analysing; }
    [[nodiscard]] bool isBuildingChm() const { return m_chmPosted || m_chmBuild != nullptr; }
    // A confirmed Stop is ending the download stage (until its end has arrived).
    [[nodiscard]] bool stopRequested() const { return m_stopRequested; }
    // Something is still to come: an analysis, a download stage or a CHM
    // build. When false, a last drain() shows whatever is still queued.
    [[nodiscard]] bool hasWork() const;
    // The last completed run since the last start of a run.
    [[nodiscard]] const std::optional<RunOutcome>& lastOutcome() const { return m_lastOutcome; }
    [[nodiscard]] const engine::DownloadManager& downloadManager() const { return m_manager; }

private:
    struct AnalysisDone {
        AnalysisResult result;
    };
    struct AnalysisFailed {
        AnalysisResult result;
        std::wstring message;  // empty when the analysis was cancelled
    };
    struct BuildChm {
        output::ChmBuildRequest request;
    };
    struct ChmBuilt {
        bool built = false;
    };
    struct CredentialsAsked {
        std::shared_ptr<CredentialsBroker::Request> request;
    };
    struct ShowMessage {
        std::wstring text;
    };
    struct OpenFile {
        std::wstring path;
    };
    struct SetStatus {
        std::wstring text;
    };
    using RunMessage =
        std::variant<AnalysisDone, AnalysisFailed, BuildChm, ChmBuilt, CredentialsAsked, ShowMessage, OpenFile, SetStatus>;
    using Pending = std::variant<engine::EngineMessage, RunMessage>;

    void startRun();
    void refuseInput(const std::wstring& message, bool destination);
    void analyse(const providers::BlogProvider& provider, const std::wstring& address, const std::wstring& userName,
                 const providers::EnumerationOptions& options);
    void joinAnalysis();
    void stopDownloads();
    [[nodiscard]] http::HttpOptions optionsWithCredentials();
    [[nodiscard]] output::RunResult collectResult() const;
    [[nodiscard]] output::OutputHooks directHooks();
    [[nodiscard]] output::OutputHooks postingHooks();
    void completeQuietly();

    void handle(const engine::EngineMessage& message);
    void handle(RunMessage& message);
    void onAnalysisDone(AnalysisResult& result);
    void onAnalysisFailed(const std::wstring& message, const std::vector<std::wstring>& notes);
    void showNotes(const std::vector<std::wstring>& notes);
    void onTaskFinished(const engine::TaskFinished& event);
    void onServerBusy(const engine::ServerBusy& event);
    void onRunEnded(bool stopped);
    void onBuildChm(output::ChmBuildRequest request);
    void onChmBuilt(bool built);

    BackupFrontEnd& m_frontEnd;
    const providers::ProviderRegistry& m_registry;
    http::HttpOptions m_httpOptions;
    int m_maxListPages = providers::DefaultMaxListPages;
    output::ChmBuildOptions m_chmOptions;

    engine::EngineChannel m_engineChannel;
    MessageChannel<RunMessage> m_runChannel;
    CredentialsBroker m_credentials;
    // Credentials the blog's servers accepted in this run, sent at once from then on.
    std::shared_ptr<http::SiteCredentials> m_siteCredentials;
    // The run's pause between requests to a host, and its robots.txt rules
    // when they are obeyed; shared by the analysis and the download stage.
    std::shared_ptr<http::RequestPacer> m_pacer;
    std::shared_ptr<http::RobotsPolicy> m_robots;
    engine::DownloadManager m_manager;  // after the channel it posts to

    State m_state = State::Idle;
    std::wstring m_destination;
    std::int32_t m_saveKinds = SAVE_HTML;  // of the download stage under way
    bool m_stopRequested = false;
    bool m_analysing = false;
    bool m_analysisCancelled = false;
    bool m_chmPosted = false;  // a BuildChm message is on its way
    std::optional<RunOutcome> m_lastOutcome;
    ProgressTracker m_progress;
    std::deque<Pending> m_pending;  // taken from the channels, handled in order

    std::shared_ptr<http::TransferControl> m_analysisControl;
    std::jthread m_analysis;
    std::unique_ptr<output::ChmBuildThread> m_chmBuild;
    std::wstring m_chmPath;  // of the build under way
};

}  // namespace qk::run
