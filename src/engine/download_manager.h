#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/download_task.h"
#include "engine/engine_events.h"
#include "engine/task_table.h"
#include "http/http_client.h"
#include "http/page_text.h"
#include "engine/engine_settings.h"
#include "platform/adaptive_mutex.h"

namespace qk::engine {

// True when the file at `path` is taken for binary and so is not searched for
// links: one of its first 512 bytes is 0 to 7 or 14 to 16. An empty file is
// text. Throws IOException when the file cannot be opened.
[[nodiscard]] bool looksBinary(const std::wstring& path);
[[nodiscard]] bool looksBinary(std::string_view bytes);  // the same test on bytes in memory

// Downloads one blog per run into a fresh dated folder: seeds one page task per
// article, fetches them on 1 to 10 worker threads, follows their links and
// rewrites every link so the copy works offline. Reused for every run.
//
// Threads: start, pause, resume, stop, wait and reset are called from one
// controlling thread (the front end's; never from the channel's wake-up
// callback, which runs on engine threads). The workers and a supervisor
// thread belong to the manager; nothing is detached. Messages go to the
// channel passed at construction, which must outlive the manager (see
// engine_events.h):
//   TasksAdded       for the start pages, then for the tasks a page adds;
//   TaskFinished     after every task (not after a transfer ended by stop);
//   ShowInformation  for messages the user should see (never waited for);
//   ServerBusy       before a worker waits for a server that asked it to;
//   RunEnded         exactly once per started run, after every worker has
//                    been joined: from then on the getters show the final lists.
//
// One lock guards all run state; no thread holds it while downloading or
// writing a file. TasksAdded is posted while it is held (posting never waits),
// so that it reaches the front end before the TaskFinished of any task it
// counts. The getters take it and return copies, so they may be called at any
// time. Tasks that share a local file (TaskTable::claimPath) never write it at
// the same time, and the file is downloaded once.
class DownloadManager {
public:
    explicit DownloadManager(EngineChannel& channel);
    // Stops a running run (posting its RunEnded) and joins its threads.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // HTTP settings of the next runs (proxy, credentials callback, time-outs).
    // Its `control` and `onServerBusy` are ignored: the manager pauses and
    // stops transfers itself and posts ServerBusy. Its `maxBytesPerSecond` is
    // the whole run's: each worker gets an even share.
    // The credentials callback may be called by several workers at once, and
    // must return when the run is stopped: RunEnded waits for the workers.
    void setHttpOptions(http::HttpOptions options);

    // Starts a run: creates a new folder under `destinationFolder` named after
    // the current date and time (never an existing one), seeds one page task
    // per article (duplicates ignoring letter case dropped) and starts
    // `settings.threadCount` workers. `startUrl` is the blog's start page: its
    // directory decides which page links lie inside the blog.
    // `followPageLinks` false: page links found in pages are not followed.
    // With no article, RunEnded is posted at once. Throws IOException when the
    // folder cannot be created. A previous run must have posted its RunEnded.
    void start(const std::wstring& startUrl, const std::vector<StartPage>& articles, bool followPageLinks,
               const std::wstring& destinationFolder, const EngineSettings& settings);
    // Gets the link patterns compiled on a thread of their own, so that they
    // are ready when the first pages come instead of holding up every worker
    // then. Meant for while the articles are being listed; returns at once.
    void prepare();

    // Holds every worker at its next check: between tasks and inside transfers.
    void pause();
    void resume();
    // Asks the run to end and returns at once, without waiting for a worker:
    // transfers in progress and link rewriting end promptly (not failures),
    // queued tasks are dropped, and RunEnded follows once the last worker has
    // left. Does nothing when no run is active or the run's last task has
    // already ended (RunEnded then reports a completed run).
    void stop();
    // Blocks until the threads of the current run have ended; returns at once
    // when RunEnded has been posted. For the end of the program (and tests).
    void wait();
    // Empties every list, counter and the naming state, so the next run starts
    // afresh. Meant for after RunEnded; a run still active is stopped and
    // waited for first.
    void reset();

    // What the result page and the CHM project are written from.
    [[nodiscard]] KindCounts kindCounts() const;
    [[nodiscard]] std::vector<DownloadTask> knownTasks() const;
    [[nodiscard]] std::vector<std::wstring> knownPaths() const;  // the local path of each, in the same order
    [[nodiscard]] std::vector<DownloadTask> savedPages() const;
    [[nodiscard]] std::vector<FailureRecord> failures() const;
    // Tasks that ended without a failure. With failures() it tells what a
    // stopped run did not fetch.
    [[nodiscard]] int succeededCount() const;
    [[nodiscard]] std::wstring getOutputFolder() const;  // every file of the run lies under it
    [[nodiscard]] std::wstring getSiteName() const;      // base address made a file name, names the CHM
    [[nodiscard]] std::int32_t layout() const;

private:
    // A task as a worker carries it out.
    struct Job {
        TaskTable::TaskId id = 0;
        DownloadTask task;
        PathUse use = PathUse::Fetch;
    };

    void startWorkers(int count);
    void workerLoop(std::stop_token stop);
    bool takeNextJob(Job& job);
    // What a worker keeps from page to page, so that its room is reused.
    struct PageBuffers {
        std::string body;
        std::wstring text;
        std::vector<TextReplacement> replaced;  // the rewritten links of the text
        std::string encoded;                    // the text as written (a UTF-8 page also as rewritten)
        std::vector<ResolvedLink> resolved;     // of the links being mapped
        std::vector<const TaskTable::LocalFile*> targets;
    };

    void runJob(const Job& job, const std::stop_token& stop, PageBuffers& buffers);
    template <typename Text>
    void rewritePage(const std::wstring& pageUrl, const DownloadTask& task, Text& text, PageBuffers& buffers,
                     const std::stop_token& stop, std::vector<TextReplacement>* replaced);
    void processPage(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file,
                     std::string_view body, const http::TextEncoding& encoding, PageBuffers& buffers,
                     const std::stop_token& stop);
    void processUtf8Page(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file,
                         std::string_view mark, std::string_view content, PageBuffers& buffers,
                         const std::stop_token& stop);
    void recordOutcome(const Job& job, bool saved, const std::optional<std::wstring>& failure);
    void taskDone();
    void superviseRun();
    void relinkPage(const TaskTable::UnsavedLinks& page);
    void adoptFolderOfStartPage(const std::wstring& url, const std::wstring& finalUrl);

    EngineChannel& m_channel;
    http::HttpOptions m_httpOptions;  // for the next run

    // Set by start before any worker exists; read-only while workers run.
    http::HttpOptions m_runOptions;
    std::shared_ptr<http::TransferControl> m_control;
    std::stop_source m_stopSource;  // link rewriting polls its tokens
    std::wstring m_outputFolder;
    std::wstring m_startUrl;
    std::wstring m_siteName;

    // The one lock: everything below. Every link of every page takes it for
    // a moment, on as many threads as there are workers.
    mutable AdaptiveMutex m_mutex;
    std::condition_variable_any m_wake;
    TaskTable m_table;
    int m_busyCount = 0;
    bool m_paused = false;
    bool m_stopping = false;  // stop was asked before the run's last task ended
    bool m_finished = false;  // every task has ended
    bool m_ended = true;      // RunEnded is posted (or no run was started)

    // Only the controlling thread touches these two; the supervisor joins the
    // workers and then posts RunEnded.
    std::vector<std::thread> m_workers;
    std::thread m_supervisor;
    std::jthread m_preparer;  // started by the first prepare(); the patterns stay compiled
};

}  // namespace qk::engine
