#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/download_task.h"
#include "engine/engine_events.h"
#include "engine/task_table.h"
#include "http/http_client.h"
#include "engine/engine_settings.h"

namespace qk::engine {

// True when the file at `path` is taken for binary and so is not searched for
// links: one of its first 512 bytes is 0 to 7 or 14 to 16. An empty file is
// text. Throws IOException when the file cannot be opened.
[[nodiscard]] bool looksBinary(const std::wstring& path);

// Downloads one blog per run into a fresh dated folder: seeds one page task per
// article, fetches them on 1 to 10 worker threads, follows their links and
// rewrites every link so the copy works offline. Reused for every run.
//
// Threads: start, pause, resume, stop and reset are called from one controlling
// thread (the front end's; never from the channel's wake-up callback, which runs
// on engine threads). The workers and a supervisor thread belong to the
// manager; nothing is detached. Messages go to the channel passed at
// construction, which must outlive the manager:
//   SetStatus        after every task (not after a transfer ended by stop),
//                    and "停止下载..." when stopped, as the last status
//                    before DownloadFinished;
//   ShowInformation  for messages the user should see (never waited for);
//   DownloadFinished exactly once per started run, after every worker has
//                    been joined: from then on the getters show the final lists.
//
// One lock guards all run state; no thread holds it while downloading or
// writing a file. The getters take it and return copies, so they may be called
// at any time.
class DownloadManager {
public:
    explicit DownloadManager(EngineChannel& channel);
    // Stops a running run (posting its DownloadFinished) and joins its threads.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // HTTP settings of the next runs (proxy, credentials callback, time-outs).
    // Its `control` is ignored: the manager pauses and stops transfers itself.
    // The credentials callback may be called by several workers at once, and
    // must return when the run is stopped (stop waits for the workers).
    void setHttpOptions(http::HttpOptions options);

    // Starts a run: creates a new folder under `destinationFolder` named after
    // the current date and time (never an existing one), seeds one page task
    // per article (duplicates ignoring letter case dropped) and starts
    // `settings.threadCount` workers. `startUrl` is the blog's start page: its
    // directory decides which page links lie inside the blog.
    // `followPageLinks` false: page links found in pages are not followed.
    // With no article, DownloadFinished is posted at once. Throws IOException
    // when the folder cannot be created. A previous run must have finished.
    void start(const std::wstring& startUrl, const std::vector<StartPage>& articles, bool followPageLinks,
               const std::wstring& destinationFolder, const EngineSettings& settings);

    // Holds every worker at its next check: between tasks and inside transfers.
    void pause();
    void resume();
    // Ends the run: transfers in progress end promptly (not failures), queued
    // tasks are dropped, the workers are joined and DownloadFinished is posted.
    // Returns when that is done. Does nothing when no run is active; after a
    // run that has finished by itself it only joins its threads.
    void stop();
    // Empties every list, counter and the naming state (stopping a run that is
    // still active), so the next run starts afresh.
    void reset();

    // What the result page and the CHM project are written from.
    [[nodiscard]] KindCounts kindCounts() const;
    [[nodiscard]] std::vector<DownloadTask> knownTasks() const;
    [[nodiscard]] std::vector<DownloadTask> savedPages() const;
    [[nodiscard]] std::vector<FailureRecord> failures() const;
    [[nodiscard]] std::wstring getOutputFolder() const;  // every file of the run lies under it
    [[nodiscard]] std::wstring getSiteName() const;      // base address made a file name, names the CHM
    [[nodiscard]] std::int32_t layout() const;

private:
    void startWorkers(int count);
    void workerLoop();
    bool takeNextTask(DownloadTask& task);
    void taskDone();
    void processTask(const DownloadTask& task);
    void processPage(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file);
    void addFailure(const DownloadTask& task, const std::wstring& message);
    void postStatus(std::wstring text);
    void joinRun();

    EngineChannel& m_channel;
    http::HttpOptions m_httpOptions;  // for the next run

    // Set by start before any worker exists; read-only while workers run.
    http::HttpOptions m_runOptions;
    std::shared_ptr<http::TransferControl> m_control;
    std::wstring m_outputFolder;
    std::wstring m_siteName;

    mutable std::mutex m_mutex;  // the one lock: everything below
    std::condition_variable m_wake;
    TaskTable m_table;
    int m_busyCount = 0;
    bool m_paused = false;
    bool m_stopping = false;
    bool m_finished = false;

    // Only the controlling thread touches these two; the supervisor joins the
    // workers and then posts DownloadFinished.
    std::vector<std::thread> m_workers;
    std::thread m_supervisor;
};

}  // namespace qk::engine
