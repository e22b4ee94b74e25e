#include "engine/download_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/file_name.h"
#include "engine/link_rewriter.h"
#include "platform/url_util.h"
#include "http/page_text.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qk::engine {

namespace {

// Creates `destination`/`name`, or `name (2)`, `name (3)`, ... when a folder
// of that name exists already: a run never writes into an earlier run's folder.
std::wstring createFreshFolder(const std::wstring& destination, const std::wstring& name) {
    createDirectories(destination);
    for (int attempt = 1;; ++attempt) {
        const std::wstring candidate =
            pathCombine(destination, attempt == 1 ? name : name + L" (" + std::to_wstring(attempt) + L")");
        std::error_code ec;
        if (std::filesystem::create_directory(toFsPath(candidate), ec)) return candidate;
        if (ec) throw fileError(L"无法创建文件夹", candidate, ec.value());
    }
}

bool hasParentPiece(const std::wstring& path) {
    for (const auto& piece : split(path, L"/")) {
        if (piece == L"..") return true;
    }
    return false;
}

}  // namespace

bool looksBinary(const std::wstring& path) {
    std::ifstream in(toFsPath(path), std::ios::binary);
    if (!in) throw fileError(L"无法打开文件", path, errno);
    char buffer[512];
    in.read(buffer, sizeof buffer);
    const auto count = static_cast<std::size_t>(in.gcount());
    return std::any_of(buffer, buffer + count, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 7 || (byte >= 14 && byte <= 16);
    });
}

DownloadManager::DownloadManager(EngineChannel& channel) : m_channel(channel) {}

DownloadManager::~DownloadManager() { stop(); }

void DownloadManager::setHttpOptions(http::HttpOptions options) { m_httpOptions = std::move(options); }

void DownloadManager::start(const std::wstring& startUrl, const std::vector<StartPage>& articles,
                            bool followPageLinks, const std::wstring& destinationFolder,
                            const EngineSettings& settings) {
    if (m_supervisor.joinable()) {
        std::lock_guard lock(m_mutex);
        if (!m_finished) throw std::logic_error("DownloadManager::start while a run is active");
    }
    joinRun();

    std::wstring dateText = currentDateTimeText();
    sanitizeFileName(dateText);
    const std::wstring outputFolder = createFreshFolder(destinationFolder, dateText);
    {
        std::lock_guard lock(m_mutex);
        m_outputFolder = outputFolder;
    }

    EngineSettings copy = settings;
    copy.threadCount = std::clamp(copy.threadCount, MinThreadCount, MaxThreadCount);
    const std::wstring baseUrl = UrlUtil::getDirectory(startUrl);
    std::wstring siteName = baseUrl;
    (void)UrlUtil::stripHttp(siteName);
    sanitizeFileName(siteName);

    m_control = std::make_shared<http::TransferControl>();
    m_runOptions = m_httpOptions;
    m_runOptions.control = m_control;
    bool nothingToFetch = false;
    {
        std::lock_guard lock(m_mutex);
        m_siteName = std::move(siteName);
        m_table.begin(baseUrl, followPageLinks, copy);
        m_busyCount = 0;
        m_paused = false;
        m_stopping = false;
        m_finished = false;
        for (const auto& article : articles) {
            if (m_table.isKnown(TaskKind::Html, article.url)) continue;
            const std::wstring localPath = m_table.localPathFor(TaskKind::Html, article.url);
            m_table.addTask(TaskKind::Html, article.url, TaskKind::Html, article.url, localPath, article.name);
        }
        nothingToFetch = m_table.queueEmpty();
        m_finished = nothingToFetch;
    }
    if (nothingToFetch) {
        m_channel.post(DownloadFinished{});
        return;
    }
    startWorkers(copy.threadCount);
}

void DownloadManager::startWorkers(int count) {
    try {
        for (int i = 0; i < count; ++i) m_workers.emplace_back([this] { workerLoop(); });
        m_supervisor = std::thread([this] {
            for (auto& worker : m_workers) worker.join();
            m_workers.clear();
            bool stopped = false;
            {
                std::lock_guard lock(m_mutex);
                stopped = m_stopping;
            }
            // After the workers, so that no address they finish overwrites it.
            if (stopped) postStatus(L"停止下载...");
            m_channel.post(DownloadFinished{});
        });
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_finished = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers) worker.join();
        m_workers.clear();
        throw;
    }
}

// The transfer control has a lock of its own inside the HTTP client; it is
// never called under the manager's lock.
void DownloadManager::pause() {
    if (!m_supervisor.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_stopping) return;
        m_paused = true;
    }
    m_control->pause();
}

void DownloadManager::resume() {
    if (!m_supervisor.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_control->resume();
    m_wake.notify_all();
}

void DownloadManager::stop() {
    if (!m_supervisor.joinable()) return;
    bool stopNow = false;
    {
        std::lock_guard lock(m_mutex);
        stopNow = !m_finished && !m_stopping;
    }
    if (stopNow) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_paused = false;
        }
        m_control->resume();
        m_control->abort();
        m_wake.notify_all();
    }
    joinRun();
}

void DownloadManager::joinRun() {
    if (m_supervisor.joinable()) m_supervisor.join();
}

void DownloadManager::reset() {
    stop();
    std::lock_guard lock(m_mutex);
    m_table.reset();
    m_busyCount = 0;
}

void DownloadManager::workerLoop() {
    DownloadTask task;
    while (takeNextTask(task)) {
        try {
            processTask(task);
        } catch (const Exception& e) {
            m_channel.post(ShowInformation{e.message()});
        } catch (const std::exception& e) {
            m_channel.post(ShowInformation{fromUtf8(e.what())});
        }
        taskDone();
    }
}

// Idle workers wait here; tasks are taken first in, first out. Returns false
// when the run is over (finished or stopped).
bool DownloadManager::takeNextTask(DownloadTask& task) {
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stopping || m_finished || (!m_paused && !m_table.queueEmpty()); });
    if (m_stopping || m_finished) return false;
    task = *m_table.takeNextTask();
    ++m_busyCount;
    return true;
}

// The run is over when no worker is busy and the queue is empty; a busy worker
// may still add tasks, which keeps it going.
void DownloadManager::taskDone() {
    bool wakeAll = false;
    {
        std::lock_guard lock(m_mutex);
        --m_busyCount;
        if (m_busyCount <= 0 && m_table.queueEmpty()) {
            m_busyCount = 0;
            m_finished = true;
            wakeAll = true;
        }
    }
    if (wakeAll) m_wake.notify_all();
}

void DownloadManager::processTask(const DownloadTask& task) {
    try {
        if (hasParentPiece(task.localPath)) {
            throw Exception(L"本地文件路径超出了备份目录: " + task.localPath);
        }
        const std::wstring file = pathCombine(m_outputFolder, task.localPath);
        const std::wstring folder = getDirectoryName(file);
        if (!directoryExists(folder)) createDirectories(folder);

        const std::wstring finalUrl = http::downloadToFile(task.url, file, m_runOptions);
        const bool isText = task.kind == TaskKind::Html || task.kind == TaskKind::Css || task.kind == TaskKind::Js;
        if (isText && !looksBinary(file)) processPage(finalUrl, task, file);
        if (task.kind == TaskKind::Html) {
            std::lock_guard lock(m_mutex);
            m_table.recordSavedPage(task);
        }
    } catch (const Exception& e) {
        // Stopped by the user: neither a failure nor a finished task.
        if (e.kind() == ErrorKind::Stopped) return;
        addFailure(task, e.message());
    } catch (const std::exception& e) {
        addFailure(task, fromUtf8(e.what()));
    }
    postStatus(task.url);
}

// Rewrites a downloaded page in place. `pageUrl` (where it was fetched from,
// after redirects) resolves its links and is the referrer of the tasks it
// adds; the page's own place is the path its task was saved under.
void DownloadManager::processPage(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file) {
    std::wstring text;
    const http::TextEncoding encoding = http::readTextFile(file, text);
    try {
        rewriteLinks(text, pageUrl, task.kind,
                     [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                         std::lock_guard lock(m_mutex);
                         const std::size_t known = m_table.knownTasks().size();
                         std::wstring replacement =
                             m_table.mapLink(base, task.kind, pageUrl, task.localPath, kind, link, name);
                         if (m_table.knownTasks().size() != known) m_wake.notify_one();
                         return replacement;
                     });
    } catch (const std::runtime_error&) {
        // Over the work budget, or beyond what the regular-expression engine
        // can do: the downloaded file stays as it is.
        throw Exception(ErrorKind::PageTooComplex, 0, L"分析网页中的链接时出错", L"网页过于复杂，无法找出其中的链接。");
    }
    http::writeTextFile(file, text, encoding);
}

void DownloadManager::addFailure(const DownloadTask& task, const std::wstring& message) {
    std::lock_guard lock(m_mutex);
    m_table.addFailure(task.url, task.referrer, message);
}

void DownloadManager::postStatus(std::wstring text) { m_channel.post(SetStatus{std::move(text)}); }

KindCounts DownloadManager::kindCounts() const {
    std::lock_guard lock(m_mutex);
    return m_table.kindCounts();
}

std::vector<DownloadTask> DownloadManager::knownTasks() const {
    std::lock_guard lock(m_mutex);
    return m_table.knownTasks();
}

std::vector<DownloadTask> DownloadManager::savedPages() const {
    std::lock_guard lock(m_mutex);
    return m_table.savedPages();
}

std::vector<FailureRecord> DownloadManager::failures() const {
    std::lock_guard lock(m_mutex);
    return m_table.failures();
}

std::wstring DownloadManager::getOutputFolder() const {
    std::lock_guard lock(m_mutex);
    return m_outputFolder;
}

std::wstring DownloadManager::getSiteName() const {
    std::lock_guard lock(m_mutex);
    return m_siteName;
}

std::int32_t DownloadManager::layout() const {
    std::lock_guard lock(m_mutex);
    return m_table.settings().layout;
}

}  // namespace qk::engine
