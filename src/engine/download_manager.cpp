#include "engine/download_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/file_name.h"
#include "engine/link_rewriter.h"
#include "platform/counting_iterator.h"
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

// Size of the file a task left, read on the worker's thread; 0 when it is not there.
std::uint64_t fileSize(const std::wstring& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(toFsPath(path), ec);
    return ec ? 0 : size;
}

}  // namespace

bool looksBinary(std::string_view bytes) {
    return std::any_of(bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 512)),
                       [](char c) {
                           const auto byte = static_cast<unsigned char>(c);
                           return byte <= 7 || (byte >= 14 && byte <= 16);
                       });
}

bool looksBinary(const std::wstring& path) {
    std::ifstream in(toFsPath(path), std::ios::binary);
    if (!in) throw fileError(L"无法打开文件", path, errno);
    char buffer[512];
    in.read(buffer, sizeof buffer);
    return looksBinary(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
}

DownloadManager::DownloadManager(EngineChannel& channel) : m_channel(channel) {}

DownloadManager::~DownloadManager() {
    stop();
    wait();
}

void DownloadManager::setHttpOptions(http::HttpOptions options) { m_httpOptions = std::move(options); }

void DownloadManager::start(const std::wstring& startUrl, const std::vector<StartPage>& articles,
                            bool followPageLinks, const std::wstring& destinationFolder,
                            const EngineSettings& settings) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) throw std::logic_error("DownloadManager::start while a run is active");
    }
    wait();  // the previous run's supervisor has posted its RunEnded: it is leaving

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

    m_startUrl = startUrl;
    m_control = std::make_shared<http::TransferControl>();
    m_runOptions = m_httpOptions;
    m_runOptions.control = m_control;
    m_runOptions.onServerBusy = [this](const http::ServerBusy& busy) {
        m_channel.post(ServerBusy{busy.url, busy.status, busy.wait, busy.attempt});
    };
    if (m_runOptions.maxBytesPerSecond > 0)
        m_runOptions.maxBytesPerSecond = std::max<std::int64_t>(1, m_runOptions.maxBytesPerSecond / copy.threadCount);
    m_stopSource = std::stop_source();
    int seeded = 0;
    {
        std::lock_guard lock(m_mutex);
        m_siteName = std::move(siteName);
        m_table.begin(baseUrl, followPageLinks, copy);
        m_busyCount = 0;
        m_paused = false;
        m_stopping = false;
        for (const auto& article : articles) {
            if (m_table.isKnown(TaskKind::Html, article.url)) continue;
            const std::wstring localPath = m_table.localPathFor(TaskKind::Html, article.url);
            m_table.addTask(TaskKind::Html, article.url, TaskKind::Html, article.url, localPath, article.name);
        }
        seeded = static_cast<int>(m_table.taskCount());
        m_finished = seeded == 0;
        m_ended = m_finished;
    }
    if (seeded == 0) {
        m_channel.post(RunEnded{});
        return;
    }
    m_channel.post(TasksAdded{seeded});
    startWorkers(copy.threadCount);
}

void DownloadManager::prepare() {
    if (m_preparer.joinable()) return;
    try {
        m_preparer = std::jthread([] {
            try {
                prepareLinkPatterns();
            } catch (...) {
                // Left to the first page, which reports what fails.
            }
        });
    } catch (const std::system_error&) {
        // Without a thread the first page compiles them.
    }
}

void DownloadManager::startWorkers(int count) {
    try {
        for (int i = 0; i < count; ++i) {
            m_workers.emplace_back([this, stop = m_stopSource.get_token()] { workerLoop(stop); });
        }
        m_supervisor = std::thread([this] { superviseRun(); });
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_finished = true;
            m_ended = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers) worker.join();
        m_workers.clear();
        throw;
    }
}

// Whether the run was stopped is decided here, under the lock, once every
// worker has left: a Stop counts only when it left a task unfinished. A Stop
// pressed while the last task was ending reports a completed run.
void DownloadManager::superviseRun() {
    for (auto& worker : m_workers) worker.join();
    m_workers.clear();
    std::vector<TaskTable::UnsavedLinks> unsaved;
    {
        std::lock_guard lock(m_mutex);
        unsaved = m_table.unsavedLinks();
    }
    for (const auto& page : unsaved) relinkPage(page);
    bool stopped = false;
    {
        std::lock_guard lock(m_mutex);
        stopped = m_stopping && m_table.endedCount() < m_table.taskCount();
        m_ended = true;
    }
    m_channel.post(RunEnded{stopped});
}

// A start address without its last "/" ("http://host/python") that the
// server answers from the folder ("http://host/python/") makes that folder
// the blog, not the whole server.
void DownloadManager::adoptFolderOfStartPage(const std::wstring& url, const std::wstring& finalUrl) {
    if (UrlUtil::addressKey(url) != UrlUtil::addressKey(m_startUrl)) return;
    const std::wstring folder = UrlUtil::getDirectory(finalUrl);
    if (UrlUtil::addressKey(folder) != UrlUtil::addressKey(m_startUrl + L"/")) return;
    std::lock_guard lock(m_mutex);
    m_table.setBaseUrl(folder);
}

// Points the links of a saved page that lead to files never saved back at
// their addresses, so that they still lead somewhere. Only those links
// change; a page that cannot be read or written stays as it is.
void DownloadManager::relinkPage(const TaskTable::UnsavedLinks& page) {
    const std::wstring file = pathCombine(m_outputFolder, page.pagePath);
    try {
        if (looksBinary(file)) return;
        std::wstring text;
        const http::TextEncoding encoding = http::readTextFile(file, text);
        bool changed = false;
        rewriteLinks(text, {}, page.pageKind,
                     [&](const std::wstring&, TaskKind, const std::wstring& link, const std::wstring&) {
                         const std::size_t end = std::min(link.find(L'#'), link.size());
                         std::size_t pathEnd = end;
                         if (pathEnd > 0 && link[pathEnd - 1] == L'\\') --pathEnd;
                         const auto live = page.liveAddresses.find(link.substr(0, pathEnd));
                         if (live == page.liveAddresses.end()) return link;
                         changed = true;
                         return live->second + link.substr(pathEnd);
                     });
        if (changed) http::writeTextFile(file, text, encoding);
    } catch (const std::exception&) {
        // The page keeps its local links; the failure list names the files.
    }
}

// The transfer control has a lock of its own inside the HTTP client; it is
// never called under the manager's lock.
void DownloadManager::pause() {
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_finished || m_stopping) return;
        m_paused = true;
    }
    m_control->pause();
}

void DownloadManager::resume() {
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        m_paused = false;
    }
    m_control->resume();
    m_wake.notify_all();
}

// Only flags and wake-ups: the workers see the stop at their next check (the
// queue, the transfer loop, the link searches) and the supervisor posts
// RunEnded when the last of them has left. Nothing here waits for them.
void DownloadManager::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_finished || m_stopping) return;
        m_stopping = true;
        m_paused = false;
    }
    m_stopSource.request_stop();
    m_control->resume();
    m_control->abort();
    m_wake.notify_all();
}

void DownloadManager::wait() {
    if (m_supervisor.joinable()) m_supervisor.join();
}

void DownloadManager::reset() {
    stop();
    wait();
    std::lock_guard lock(m_mutex);
    m_table.reset();
    m_busyCount = 0;
}

void DownloadManager::workerLoop(std::stop_token stop) {
    Job job;
    PageBuffers buffers;
    while (takeNextJob(job)) {
        try {
            runJob(job, stop, buffers);
        } catch (const Exception& e) {
            m_channel.post(ShowInformation{e.message()});
        } catch (const std::exception& e) {
            m_channel.post(ShowInformation{fromUtf8(e.what())});
        }
        taskDone();
    }
}

// Idle workers wait here; tasks are taken first in, first out. A task whose
// file another task is fetching stays in the table until that one is over.
// Returns false when the run is over (finished or stopped).
bool DownloadManager::takeNextJob(Job& job) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_finished || (!m_paused && !m_table.queueEmpty()); });
        if (m_stopping || m_finished) return false;
        const TaskTable::TaskId id = *m_table.takeNext();
        const PathUse use = m_table.claimPath(id);
        if (use == PathUse::Wait) continue;
        job = Job{id, m_table.task(id), use};
        ++m_busyCount;
        return true;
    }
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

// One task: fetch its file (or take the one another task of the same path
// saved), rewrite it when it is a page, record the outcome and post it. A
// task cut short by stop is neither saved nor failed and posts nothing.
void DownloadManager::runJob(const Job& job, const std::stop_token& stop, PageBuffers& buffers) {
    const DownloadTask& task = job.task;
    const bool fetch = job.use == PathUse::Fetch;
    bool saved = false;  // this task has left the whole file at its path
    std::optional<std::uint64_t> written;  // the size of the file it left, when it wrote it itself
    std::wstring file;
    std::optional<std::wstring> failure;
    try {
        // Checked on the very path written, whatever the layout named.
        const std::wstring target = pathCombine(m_outputFolder, task.localPath);
        if (!isInsideFolder(m_outputFolder, target)) {
            throw Exception(L"本地文件路径超出了备份目录: " + task.localPath);
        }
        file = target;
        const bool isText = task.kind == TaskKind::Html || task.kind == TaskKind::Css || task.kind == TaskKind::Js;
        if (!fetch) {
            // A reused file is taken for what the task's own address gives.
            if (isText && !looksBinary(file)) {
                const http::TextEncoding encoding = http::readTextFile(file, buffers.text);
                processPage(task.url, task, file, {}, encoding, buffers, stop);
            }
        } else {
            const std::wstring folder = getDirectoryName(file);
            if (!directoryExists(folder)) createDirectories(folder);
            if (!isText) {
                std::uint64_t size = 0;
                (void)http::downloadToFile(task.url, file, m_runOptions, &size);
                written = size;
                saved = true;
            } else {
                // A page is rewritten before it is written; whatever keeps it
                // from being rewritten, the file gets the bytes as they came.
                std::string& body = buffers.body;
                const std::wstring pageUrl = http::downloadHeld(task.url, file, body, m_runOptions);
                saved = true;
                if (task.kind == TaskKind::Html && pageUrl != task.url) adoptFolderOfStartPage(task.url, pageUrl);
                try {
                    if (looksBinary(body)) {
                        writeFileBytes(file, body);
                        written = body.size();
                    } else {
                        std::string_view content;  // behind the byte-order mark
                        const http::TextEncoding found = http::pageEncoding(body, content);
                        if (found.verbatim && !content.empty()) {
                            const std::string_view mark =
                                std::string_view(body).substr(0, body.size() - content.size());
                            processUtf8Page(pageUrl, task, file, mark, content, buffers, stop);
                        } else {
                            processPage(pageUrl, task, file, body, http::decodeContent(content, found, buffers.text),
                                        buffers, stop);
                        }
                        if (!body.empty()) written = buffers.encoded.size();
                    }
                } catch (...) {
                    writeFileBytes(file, body);
                    throw;
                }
            }
        }
    } catch (const Exception& e) {
        if (e.kind() == ErrorKind::Stopped) {
            // Stopped by the user: neither a failure nor a finished task.
            if (fetch) {
                std::lock_guard lock(m_mutex);
                m_table.releasePath(task.localPath, saved);
            }
            return;
        }
        failure = e.message();
    } catch (const std::exception& e) {
        failure = fromUtf8(e.what());
    }
    const std::uint64_t bytes = !fetch || file.empty() ? 0 : written ? *written : fileSize(file);
    recordOutcome(job, saved, failure);
    m_channel.post(TaskFinished{task.url, task.localPath, bytes, failure.has_value()});
}

// Records how a task that was not stopped has ended. A task that fetched its
// file gives up its claim on the path: `saved` when the whole file is there
// (even if rewriting the page failed afterwards), so the other tasks of the
// path reuse it instead of fetching it again.
void DownloadManager::recordOutcome(const Job& job, bool saved, const std::optional<std::wstring>& failure) {
    std::size_t requeued = 0;
    {
        std::lock_guard lock(m_mutex);
        if (job.use == PathUse::Fetch) requeued = m_table.releasePath(job.task.localPath, saved);
        if (failure) {
            m_table.addFailure(job.task.url, job.task.referrer, *failure);
        } else {
            m_table.recordSucceeded();
            if (job.task.kind == TaskKind::Html) m_table.recordSavedPage(job.id);
        }
    }
    if (requeued > 0) m_wake.notify_all();
}

// Rewrites the links of a page, style sheet or script held in `text` (wide,
// or UTF-8 bytes). `pageUrl` (where it was fetched from, after redirects)
// resolves its links and is the referrer of the tasks it adds; the page's own
// place is the path its task was saved under. Throws when the page cannot be
// rewritten; `text` is then partly rewritten.
template <typename Text>
void DownloadManager::rewritePage(const std::wstring& pageUrl, const DownloadTask& task, Text& text,
                                  PageBuffers& buffers, const std::stop_token& stop,
                                  std::vector<TextReplacement>* replaced) {
    TaskTable::LinkingPage page{task.kind, pageUrl, task.localPath, {}, {}};
    std::optional<UrlUtil::ResolveBase> resolveBase;  // the links' base, taken apart once
    try {
        // The links one pattern found are resolved first, then decided
        // under one hold of the lock, then replaced.
        std::vector<ResolvedLink>& resolved = buffers.resolved;
        std::vector<const TaskTable::LocalFile*>& targets = buffers.targets;
        const LinkBatchMapper mapLinks = [&](const std::wstring& base, std::span<FoundLink> links) {
            if (!resolveBase || resolveBase->url != base) resolveBase.emplace(base);
            // Never shrunk, so that every resolved link keeps its room.
            if (resolved.size() < links.size()) resolved.resize(links.size());
            bool fetchable = false;
            for (std::size_t i = 0; i < links.size(); ++i) {
                resolveLink(*resolveBase, links[i].link, resolved[i]);
                fetchable = fetchable || resolved[i].fetchable;
            }
            targets.assign(links.size(), nullptr);
            if (fetchable) {
                std::lock_guard lock(m_mutex);
                const std::size_t known = m_table.taskCount();
                for (std::size_t i = 0; i < links.size(); ++i) {
                    targets[i] = m_table.decideLink(resolved[i], page, links[i].kind, links[i].name);
                }
                if (const std::size_t added = m_table.taskCount() - known; added > 0) {
                    // Posted under the lock: no worker can take a new task, let
                    // alone post its TaskFinished, before this is queued.
                    m_channel.post(TasksAdded{static_cast<int>(added)});
                    for (std::size_t i = 0; i < added; ++i) m_wake.notify_one();
                }
            }
            for (std::size_t i = 0; i < links.size(); ++i) {
                m_table.replacement(resolved[i], links[i].link, page, targets[i], links[i].replacement);
            }
        };
        if constexpr (std::is_same_v<Text, std::wstring>) {
            rewriteLinks(text, pageUrl, task.kind, mapLinks, stop, replaced);
        } else {
            rewriteLinks(text, pageUrl, task.kind, mapLinks, stop);
        }
    } catch (const SearchStopped&) {
        throw http::DownloadAborted();
    } catch (const std::runtime_error&) {
        // Over the work budget, or beyond what the regular-expression engine
        // can do: the downloaded file stays as it is.
        throw Exception(ErrorKind::PageTooComplex, 0, L"分析网页中的链接时出错", L"网页过于复杂，无法找出其中的链接。");
    }
}

// Rewrites buffers.text, as decoded from `body` in `encoding`, and writes it
// to `file` in its encoding; `body` may be empty when the bytes are not at
// hand any more. Throws, having written nothing, when the page cannot be
// rewritten.
void DownloadManager::processPage(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file,
                                  std::string_view body, const http::TextEncoding& encoding, PageBuffers& buffers,
                                  const std::stop_token& stop) {
    std::wstring& text = buffers.text;
    rewritePage(pageUrl, task, text, buffers, stop, &buffers.replaced);
    if (body.empty()) {
        http::writeTextFile(file, text, encoding);
    } else {
        http::encodeText(body, text, encoding, buffers.replaced, buffers.encoded);
        writeFileBytes(file, buffers.encoded);
    }
}

// The same for a page whose `content` (behind its byte-order `mark`, if any)
// is standard UTF-8 with LF line ends: rewritten as those bytes, with no
// decoding and encoding, into buffers.encoded, and written with its mark.
// Its last line ends with LF, as decoding would have made it.
void DownloadManager::processUtf8Page(const std::wstring& pageUrl, const DownloadTask& task, const std::wstring& file,
                                      std::string_view mark, std::string_view content, PageBuffers& buffers,
                                      const std::stop_token& stop) {
    std::string& text = buffers.encoded;
    text.assign(content);
    if (!text.empty() && text.back() != '\n') text += '\n';
    rewritePage(pageUrl, task, text, buffers, stop, nullptr);
    if (!mark.empty()) text.insert(0, mark);
    writeFileBytes(file, text);
}

KindCounts DownloadManager::kindCounts() const {
    std::lock_guard lock(m_mutex);
    return m_table.kindCounts();
}

std::vector<DownloadTask> DownloadManager::knownTasks() const {
    std::lock_guard lock(m_mutex);
    return m_table.knownTasks();
}

std::vector<std::wstring> DownloadManager::knownPaths() const {
    std::lock_guard lock(m_mutex);
    return m_table.knownPaths();
}

std::vector<DownloadTask> DownloadManager::savedPages() const {
    std::lock_guard lock(m_mutex);
    return m_table.savedPages();
}

std::vector<FailureRecord> DownloadManager::failures() const {
    std::lock_guard lock(m_mutex);
    return m_table.failures();
}

int DownloadManager::succeededCount() const {
    std::lock_guard lock(m_mutex);
    return m_table.succeededCount();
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
