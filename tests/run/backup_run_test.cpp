#include "run/backup_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "providers/provider_registry.h"
#include "support/fifo_gate.h"
#include "support/test_server.h"

namespace qk::run {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A front end that records what the run shows and answers from scripts.
class FakeFrontEnd final : public BackupFrontEnd {
public:
    std::wstring address;
    std::wstring destination;
    BackupSettings backupSettings;
    std::deque<bool> answers;  // for askYesNo, in order; No when empty
    std::optional<http::Credentials> credentials;

    std::vector<std::wstring> captions;
    std::vector<std::wstring> statuses;
    std::vector<std::pair<std::wstring, MessageKind>> messages;
    std::vector<std::wstring> questions;
    std::vector<std::wstring> credentialRequests;
    std::vector<std::wstring> openedFiles;
    std::vector<RunProgress> progress;
    std::vector<RunStage> stages;
    std::function<void(const RunProgress&)> onProgress;  // called after each report
    int busyShown = 0;
    int busyClosed = 0;
    int browsed = 0;
    // When set, showBusy() behaves like a modal dialog: it runs a nested loop
    // (this pump, which drains the run) until closeBusy() has ended it.
    std::function<void(std::function<bool()>)> modalLoop;

    std::wstring addressText() const override { return address; }
    std::wstring destinationText() const override { return destination; }
    BackupSettings settings() const override { return backupSettings; }
    void setStatusText(const std::wstring& text) override { statuses.push_back(text); }
    void setBackupCaption(const std::wstring& caption) override { captions.push_back(caption); }
    void showProgress(const RunProgress& p) override {
        progress.push_back(p);
        if (onProgress) onProgress(p);
    }
    void showStage(RunStage stage) override { stages.push_back(stage); }
    void showBusy() override {
        const int shown = ++busyShown;
        if (modalLoop) modalLoop([this, shown] { return busyClosed >= shown; });
    }
    void closeBusy() override { ++busyClosed; }
    void showMessage(const std::wstring& text, MessageKind kind) override { messages.emplace_back(text, kind); }
    bool askYesNo(const std::wstring& text) override {
        questions.push_back(text);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<http::Credentials> askCredentials(const std::wstring& url) override {
        credentialRequests.push_back(url);
        return credentials;
    }
    void openFile(const std::wstring& path) override { openedFiles.push_back(path); }
    void browseForDestination() override { ++browsed; }

    [[nodiscard]] std::vector<std::wstring> messageTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& [text, kind] : messages) texts.push_back(text);
        return texts;
    }
};

class BackupRunTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = std::filesystem::temp_directory_path() /
                   ("qk_backup_run_" + std::to_string(::getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        front.destination = fromFsPath(m_folder);
        front.backupSettings.threadCount = 2;

        http::HttpOptions options;
        options.proxy = server.proxy();
        options.connectTimeout = 2s;
        options.receiveTimeout = 5s;
        options.connectRetries = 0;
        run.setHttpOptions(options);
        run.setWakeUp(wakeUp());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // What a run calls after each message it posts: it wakes this thread.
    std::function<void()> wakeUp() {
        return [this] {
            {
                std::lock_guard lock(m_mutex);
                m_woken = true;
                ++m_posts;
            }
            m_wake.notify_all();
        };
    }

    // Waits until the runs have posted `count` messages since the test began.
    bool waitForPosts(int count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, limit, [&] { return m_posts >= count; });
    }

    // Drains `which` on this thread, as a front end does, until `done` holds or
    // nothing more is posted.
    template <typename Done>
    bool pump(BackupRun& which, Done done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            which.drain();
            if (done()) return true;
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_until(lock, deadline, [this] { return m_woken; })) return done();
            m_woken = false;
        }
    }
    template <typename Done>
    bool pumpUntil(Done done, std::chrono::milliseconds limit = 20s) {
        return pump(run, done, limit);
    }
    bool pumpUntilIdle() { return pumpUntil([this] { return !run.hasWork(); }); }

    // Waits until the server has seen `route` (the run is then in the middle of it).
    bool waitForHit(std::string_view route, int count = 1) { return server.waitForHits(route, count); }

    std::vector<std::filesystem::path> runFolders() const {
        std::vector<std::filesystem::path> folders;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) folders.push_back(entry.path());
        return folders;
    }

    void serveSmallSite() {
        server.serve("/index.html",
                     "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"></head><body>"
                     "<a href=\"a.html\">A</a> <a href=\"missing.html\">gone</a><img src=\"pic.png\"></body></html>");
        server.serve("/a.html", "<html><body><a href=\"index.html\">home</a></body></html>");
        server.serve("/style.css", "body { color: black; }", "text/css");
        server.serve("/pic.png", std::string(1000, 'x'), "image/png");
    }

    // A site whose only page never finishes downloading: the run stays Running
    // until stopped. The analysis, which reads the page first for the feeds it
    // announces, gets it whole; from the second request on it stalls.
    void serveStalledSite() {
        auto analysed = std::make_shared<std::atomic<bool>>(false);
        server.handle("/index.html", [this, analysed](const httplib::Request&, httplib::Response& response) {
            if (!analysed->exchange(true)) return response.set_content("<html><body></body></html>", "text/html");
            response.set_content_provider(100'000, "text/html",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              constexpr std::string_view Head = "<html><body>";
                                              if (offset == 0) return sink.write(Head.data(), Head.size());
                                              server.waitForStop(std::chrono::hours(1));
                                              return false;
                                          });
        });
    }
    // The download stage's request for the stalled page has arrived.
    bool waitForStalledDownload() { return waitForHit("/index.html", 2); }

    TestServer server;
    FakeFrontEnd front;
    providers::ProviderRegistry registry;
    BackupRun run{front, registry};

private:
    std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    int m_posts = 0;  // messages the runs posted
};

std::wstring manyLines(const std::wstring& line, int count) {
    std::wstring text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

TEST_F(BackupRunTest, RefusesMissingOrUnusableInputsWithoutStartingAnything) {
    const auto file = std::filesystem::temp_directory_path() / ("qk_backup_run_file_" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    struct Case {
        std::wstring address;
        std::wstring destination;
        std::wstring message;
        int browsed;
    };
    const std::wstring folder = front.destination;
    const std::vector<Case> cases = {
        {L"", folder, L"请输入需要备份的网站地址。", 0},
        {L"http://127.0.0.1/", L"", L"请选择备份的目的地。", 1},
        {L"http://127.0.0.1/", fromFsPath(file), L"储存位置不是正确的地址，请重新选择。", 1},
        {L"http://127.0.0.1/", fromFsPath(file / "below"), L"储存位置不是正确的地址，请重新选择。", 1},
        // An address is one line; many would let recognition run out of its work budget.
        {manyLines(L"http://www.blogcn.com/-/-\n", 315), folder, providers::ControlCharacterMessage, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.message));
        FakeFrontEnd fresh;
        fresh.address = c.address;
        fresh.destination = c.destination;
        BackupRun other(fresh, registry);
        other.onBackup();
        EXPECT_FALSE(other.hasWork());
        EXPECT_EQ(other.state(), BackupRun::State::Idle);
        ASSERT_EQ(fresh.messages.size(), 1u);
        EXPECT_EQ(fresh.messages[0].first, c.message);
        EXPECT_EQ(fresh.messages[0].second, MessageKind::Error);
        EXPECT_EQ(fresh.browsed, c.browsed);
        EXPECT_EQ(fresh.busyShown, 0);
    }
    std::filesystem::remove(file);
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(BackupRunTest, CompletesARunWithResultPageProgressAndMessages) {
    serveSmallSite();
    front.address = server.url("/index.html");
    run.onBackup();
    EXPECT_EQ(front.busyShown, 1);
    EXPECT_EQ(front.statuses.back(), L"正在解析需要下载的信息，请耐心等待...");
    ASSERT_TRUE(pumpUntilIdle());

    EXPECT_EQ(front.busyClosed, 1);
    EXPECT_EQ(front.captions, (std::vector<std::wstring>{L"暂停(&P)", L"备份(&B)"}));
    // missing.html failed: the message says so, and the run saved something.
    EXPECT_EQ(front.messages, (std::vector<std::pair<std::wstring, MessageKind>>{
                                  {L"下载完成，1 个文件失败，详见结果页。", MessageKind::Information}}));
    EXPECT_EQ(front.statuses.back(), L"备份完成");
    EXPECT_EQ(front.stages, (std::vector<RunStage>{RunStage::Analysing, RunStage::Downloading, RunStage::Idle}));
    EXPECT_EQ(run.state(), BackupRun::State::Idle);

    ASSERT_TRUE(run.lastOutcome());
    const RunOutcome& outcome = *run.lastOutcome();
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.tasks, 5);
    EXPECT_EQ(outcome.savedFiles, 4);
    EXPECT_EQ(outcome.savedPages, 2);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].url, server.url("/missing.html"));
    EXPECT_TRUE(std::filesystem::exists(toFsPath(outcome.resultPage)));
    EXPECT_EQ(front.openedFiles, std::vector<std::wstring>{outcome.resultPage});
    ASSERT_EQ(runFolders().size(), 1u);
    EXPECT_EQ(fromFsPath(runFolders()[0]), outcome.outputFolder);

    // One progress report per finished task, never more done than added;
    // the last one has every count, and the bytes of every file as its task
    // left it (the start page grows once more at the end, when its link to
    // the missing page is pointed back at the server).
    ASSERT_EQ(front.progress.size(), 5u);
    for (std::size_t i = 0; i < front.progress.size(); ++i) {
        EXPECT_EQ(front.progress[i].finished, static_cast<int>(i + 1));
        EXPECT_LE(front.progress[i].finished, front.progress[i].added);
    }
    const RunProgress& last = front.progress.back();
    EXPECT_EQ(last.finished, 5);
    EXPECT_EQ(last.added, 5);
    EXPECT_EQ(last.failed, 1);
    std::uintmax_t onDisk = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(toFsPath(outcome.outputFolder))) {
        if (entry.is_regular_file() && entry.path().filename() != "info.html") onDisk += entry.file_size();
    }
    const std::wstring missing = server.url("/missing.html");
    const std::string index = readWholeFile(toFsPath(outcome.outputFolder) / "index.html");
    EXPECT_NE(index.find(toUtf8(missing)), std::string::npos) << index;
    EXPECT_LT(last.bytes, onDisk);
    EXPECT_GT(last.bytes + missing.size(), onDisk);
    EXPECT_EQ(front.statuses[front.statuses.size() - 2], last.lastAddress);  // then "备份完成"

    // The manager is empty again and the same run object starts afresh.
    EXPECT_TRUE(run.downloadManager().knownTasks().empty());
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(runFolders().size(), 2u);
    EXPECT_EQ(run.lastOutcome()->savedPages, 2);
}

TEST_F(BackupRunTest, NoOutputKindStartsNoDownloadStageAndLeavesNoFolder) {
    serveSmallSite();
    front.address = server.url("/index.html");
    front.backupSettings.saveKinds = 0;
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(front.messages, (std::vector<std::pair<std::wstring, MessageKind>>{
                                  {L"没有选择备份到目的地的类型", MessageKind::Warning}}));
    EXPECT_EQ(run.state(), BackupRun::State::Idle);
    EXPECT_TRUE(front.captions.empty());
    EXPECT_EQ(front.statuses.back(), L"正在解析需要下载的信息，请耐心等待...");
    EXPECT_EQ(front.stages, (std::vector<RunStage>{RunStage::Analysing, RunStage::Idle}));
    EXPECT_TRUE(runFolders().empty());
}

// A run folder that cannot be created is named, with the reason; nothing
// started, so the status line keeps what it said.
TEST_F(BackupRunTest, ADestinationThatCannotBeCreatedIsReportedInChinese) {
    serveSmallSite();
    front.address = server.url("/index.html");
    front.destination = L"/proc/qk-test";  // not even root creates folders there
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    ASSERT_EQ(front.messages.size(), 1u);
    EXPECT_EQ(front.messages[0].first, L"无法创建备份文件夹：/proc/qk-test\n没有那个文件或目录 (错误代码: 2)");
    EXPECT_EQ(front.messages[0].second, MessageKind::Error);
    EXPECT_EQ(front.statuses.back(), L"正在解析需要下载的信息，请耐心等待...");
    EXPECT_EQ(front.stages, (std::vector<RunStage>{RunStage::Analysing, RunStage::Idle}));
    EXPECT_TRUE(front.captions.empty());
    EXPECT_FALSE(run.lastOutcome());
}

// Nothing saved at all is a warning, whatever the reason.
TEST_F(BackupRunTest, ARunThatSavedNothingEndsWithAWarning) {
    server.requireBasicAuth("/index.html", "alice", "s3cret", "<html>secret</html>");
    front.address = server.url("/index.html");
    run.onBackup();  // the password question is refused
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(front.credentialRequests.size(), 1u);
    EXPECT_EQ(front.messages, (std::vector<std::pair<std::wstring, MessageKind>>{
                                  {L"下载完成，1 个文件失败，详见结果页。", MessageKind::Warning}}));
    EXPECT_EQ(run.lastOutcome()->savedFiles, 0);
}

TEST_F(BackupRunTest, HandsTheChmBuildToItsOwnThreadWithTheBusyIndicatorShown) {
    serveSmallSite();
    front.address = server.url("/index.html");
    front.backupSettings.saveKinds = SAVE_HTML | SAVE_CHM;
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(front.busyShown, 2);
    EXPECT_EQ(front.busyClosed, 2);
    EXPECT_NE(std::find(front.statuses.begin(), front.statuses.end(), L"正在生成 CHM 文件，请稍后..."),
              front.statuses.end());
    // The completion message comes first; the build is handled after it, and
    // the status line ends where any run's does.
    EXPECT_EQ(front.messageTexts(), std::vector<std::wstring>{L"下载完成，1 个文件失败，详见结果页。"});
    EXPECT_EQ(front.statuses.back(), L"备份完成");
    EXPECT_EQ(front.stages, (std::vector<RunStage>{RunStage::Analysing, RunStage::Downloading, RunStage::Idle,
                                                   RunStage::BuildingChm, RunStage::Idle}));
    ASSERT_TRUE(run.lastOutcome());
    const std::wstring chm = run.lastOutcome()->chmFile;
    ASSERT_FALSE(chm.empty());
    EXPECT_TRUE(std::filesystem::exists(toFsPath(chm)));
    EXPECT_EQ(front.openedFiles, (std::vector<std::wstring>{run.lastOutcome()->resultPage, chm}));
}

TEST_F(BackupRunTest, AModalBusyIndicatorIsEndedThroughNestedDrains) {
    serveSmallSite();
    front.address = server.url("/index.html");
    front.backupSettings.saveKinds = SAVE_HTML | SAVE_CHM;
    front.modalLoop = [this](std::function<bool()> closed) { ASSERT_TRUE(pumpUntil(closed)); };
    run.onBackup();  // returns once the analysis has ended the busy indicator
    EXPECT_EQ(front.busyClosed, 1);
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    ASSERT_TRUE(pumpUntilIdle());  // the CHM build's busy indicator blocks inside this drain
    EXPECT_EQ(front.busyShown, 2);
    EXPECT_EQ(front.busyClosed, 2);
    ASSERT_TRUE(run.lastOutcome());
    EXPECT_FALSE(run.lastOutcome()->chmFile.empty());
}

TEST_F(BackupRunTest, BackupButtonPausesAndContinuesAndTheMenuItemOnlyContinues) {
    serveStalledSite();
    front.address = server.url("/index.html");
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));

    run.onContinue();  // does not pause a running backup
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    run.onBackup();
    EXPECT_EQ(run.state(), BackupRun::State::Paused);
    run.onBackup();
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    run.onBackup();
    run.onContinue();
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    EXPECT_EQ(front.captions,
              (std::vector<std::wstring>{L"暂停(&P)", L"继续(&C)", L"暂停(&P)", L"继续(&C)", L"暂停(&P)"}));

    front.answers = {true};
    run.onStop();
    ASSERT_TRUE(pumpUntilIdle());
}

TEST_F(BackupRunTest, StopWhileRunningAnsweredNoKeepsRunningAndWhilePausedAsksNothing) {
    serveStalledSite();
    front.address = server.url("/index.html");
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));
    ASSERT_TRUE(waitForStalledDownload());

    front.answers = {false};
    run.onStop();
    EXPECT_EQ(front.questions, std::vector<std::wstring>{L"正在执行备份，您确定需要停止吗？"});
    run.drain();
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    EXPECT_FALSE(run.lastOutcome());

    run.onBackup();  // pause
    run.onStop();
    EXPECT_EQ(front.questions.size(), 1u);
    ASSERT_TRUE(pumpUntilIdle());

    // The stopped run completes like any other, from what it fetched so far;
    // the download it interrupted is not a failure.
    ASSERT_TRUE(run.lastOutcome());
    EXPECT_TRUE(run.lastOutcome()->stopped);
    EXPECT_TRUE(run.lastOutcome()->failures.empty());
    EXPECT_FALSE(run.lastOutcome()->resultPage.empty());
    // The only page never arrived: nothing was saved.
    EXPECT_EQ(front.messages, (std::vector<std::pair<std::wstring, MessageKind>>{
                                  {L"下载已停止。", MessageKind::Warning}}));
    EXPECT_EQ(front.captions.back(), L"备份(&B)");
    EXPECT_NE(std::find(front.statuses.begin(), front.statuses.end(), L"停止下载..."), front.statuses.end());
}

TEST_F(BackupRunTest, ClosingAsksFirstAndStopsOnlyWhenBothAnswersAreYes) {
    EXPECT_TRUE(run.onClose());  // idle: nothing to ask
    EXPECT_TRUE(front.questions.empty());

    serveStalledSite();
    front.address = server.url("/index.html");
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));

    front.answers = {false};
    EXPECT_FALSE(run.onClose());
    EXPECT_EQ(run.state(), BackupRun::State::Running);

    front.answers = {true, true};
    EXPECT_TRUE(run.onClose());
    EXPECT_EQ(front.questions, (std::vector<std::wstring>{L"正在执行备份，您确定停止当前的备份退出程序吗？",
                                                          L"正在执行备份，您确定停止当前的备份退出程序吗？",
                                                          L"正在执行备份，您确定需要停止吗？"}));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(run.lastOutcome()->stopped);
}

TEST_F(BackupRunTest, DestroyingARunThatIsStillDownloadingStopsItAndWritesItsResultPage) {
    serveStalledSite();
    {
        FakeFrontEnd other;
        other.address = server.url("/index.html");
        other.destination = front.destination;
        BackupRun closing(other, registry);
        http::HttpOptions options;
        options.receiveTimeout = 30s;
        closing.setHttpOptions(options);
        closing.setWakeUp(wakeUp());
        closing.onBackup();
        ASSERT_TRUE(pump(closing, [&] { return closing.state() == BackupRun::State::Running; }));
        ASSERT_TRUE(waitForStalledDownload());
        other.answers = {true, false};  // exit: yes; stop: no -- the window closes anyway
        EXPECT_TRUE(closing.onClose());
    }
    const auto folders = runFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(folders[0] / "info.html"));
}

TEST_F(BackupRunTest, FailingAnalysisStaysIdleAndTheNextBackupAnalysesAgain) {
    // A paged blog service whose list pages are missing: the analysis fails.
    front.address = L"http://alice.blog.163.com/";
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(run.state(), BackupRun::State::Idle);
    EXPECT_TRUE(front.captions.empty());
    EXPECT_EQ(front.busyShown, 1);
    EXPECT_EQ(front.busyClosed, 1);
    ASSERT_EQ(front.messages.size(), 1u);
    EXPECT_EQ(front.messages[0].second, MessageKind::Error);
    EXPECT_FALSE(run.lastOutcome());
    EXPECT_TRUE(runFolders().empty());

    run.onBackup();
    EXPECT_EQ(front.busyShown, 2);
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(front.messages.size(), 2u);
    EXPECT_TRUE(front.captions.empty());
}

TEST_F(BackupRunTest, CancelledAnalysisStartsNoDownloadStageEvenWhenItHadAlreadyEnded) {
    serveSmallSite();
    front.address = server.url("/index.html");  // the generic site: its analysis ends at once
    run.onBackup();
    // The analysis posts its result, its one message, and ends; only then is it cancelled.
    ASSERT_TRUE(waitForPosts(1));
    run.cancelAnalysis();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(run.state(), BackupRun::State::Idle);
    EXPECT_TRUE(front.captions.empty());
    EXPECT_TRUE(front.messages.empty());
    EXPECT_EQ(front.busyClosed, 1);
    EXPECT_EQ(front.stages, (std::vector<RunStage>{RunStage::Analysing, RunStage::Idle}));
    EXPECT_FALSE(run.lastOutcome());
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(BackupRunTest, AsksForCredentialsOncePerSiteOnTheFrontEndThread) {
    server.serve("/index.html", "<html><a href=\"secret/a.html\">a</a><a href=\"secret/b.html\">b</a></html>");
    server.requireBasicAuth("/secret/*", "alice", "s3cret", "<html>secret</html>");
    front.address = server.url("/index.html");
    front.credentials = http::Credentials{L"alice", L"s3cret"};
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(front.credentialRequests.size(), 1u);
    ASSERT_TRUE(run.lastOutcome());
    EXPECT_TRUE(run.lastOutcome()->failures.empty());
    EXPECT_EQ(run.lastOutcome()->savedPages, 3);
}

// Credentials a site accepted go with every later request of the run, and are
// forgotten with the run: the next run asks again.
TEST_F(BackupRunTest, AcceptedCredentialsAreSentAtOnceForTheRestOfTheRun) {
    server.serve("/index.html",
                 "<html><a href=\"secret/a.html\">a</a><a href=\"secret/b.html\">b</a><a href=\"secret/c.html\">c</a>"
                 "</html>");
    server.requireBasicAuth("/secret/*", "alice", "s3cret", "<html>secret</html>");
    front.address = server.url("/index.html");
    front.credentials = http::Credentials{L"alice", L"s3cret"};
    front.backupSettings.threadCount = 1;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        run.onBackup();
        ASSERT_TRUE(pumpUntilIdle());
        ASSERT_TRUE(run.lastOutcome());
        EXPECT_TRUE(run.lastOutcome()->failures.empty());
        EXPECT_EQ(run.lastOutcome()->savedPages, 4);
        EXPECT_EQ(server.answers(401), round);
        EXPECT_EQ(front.credentialRequests.size(), static_cast<std::size_t>(round));
    }
}

TEST_F(BackupRunTest, AnUnansweredCredentialsQuestionDoesNotHoldUpStop) {
    // The protected page is linked from the start page, so the worker, not
    // the analysis, is the one that asks.
    server.serve("/index.html", "<html><body><a href=\"secret.html\">secret</a></body></html>");
    server.requireBasicAuth("/secret.html", "alice", "s3cret", "<html>secret</html>");
    front.address = server.url("/index.html");
    front.backupSettings.threadCount = 1;
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));
    ASSERT_TRUE(waitForHit("/secret.html"));
    // After the analysis' result, the worker's question is the next message:
    // the worker now waits for an answer that this thread has not drained yet.
    ASSERT_TRUE(waitForPosts(2));
    front.answers = {true};
    run.onStop();  // returns: the question is refused, the worker ends
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(front.credentialRequests.empty());
    EXPECT_TRUE(run.lastOutcome()->stopped);
}

// Stop returns at once; the run goes on being Running until its end arrives
// through drain(). A stopped run's result page tells saved, failed and not
// fetched tasks apart.
TEST_F(BackupRunTest, AStoppedRunEndsThroughDrainAndCountsWhatItDidNotFetch) {
    server.serve("/index.html", "<html><a href=\"a.html\">a</a><a href=\"gone.html\">g</a>"
                                "<a href=\"stall.html\">s</a><a href=\"c.html\">c</a></html>");
    server.serve("/a.html", "<html>a</html>");
    server.stallBody("/stall.html", "<html><body>", 100'000);
    server.serve("/c.html", "<html>c</html>");
    front.address = server.url("/index.html");
    front.backupSettings.threadCount = 1;  // index, a, gone, then the stalled page: c never starts
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));
    ASSERT_TRUE(waitForHit("/stall.html"));

    front.answers = {true};
    run.onStop();
    EXPECT_TRUE(run.stopRequested());
    EXPECT_EQ(run.state(), BackupRun::State::Running);
    EXPECT_EQ(front.statuses.back(), L"停止下载...");
    run.onStop();  // already stopping: asks nothing
    run.onBackup();  // nor pauses
    EXPECT_EQ(front.questions.size(), 1u);
    ASSERT_TRUE(pumpUntilIdle());

    ASSERT_TRUE(run.lastOutcome());
    const RunOutcome& outcome = *run.lastOutcome();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.tasks, 5);
    EXPECT_EQ(outcome.savedPages, 2);
    EXPECT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.notFetched, 2);
    EXPECT_EQ(front.captions.back(), L"备份(&B)");
    const std::string page = readWholeFile(toFsPath(outcome.resultPage));
    std::string values;
    static const std::regex cell("<td align='center' width='11%'>([0-9]+)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator(); ++it) {
        values += (*it)[1].str() + " ";
    }
    EXPECT_EQ(values, "5 0 0 0 0 0 5 2 1 ");
    EXPECT_NE(page.find("<td align='center' colspan='9'>未下载：2 个</td>"), std::string::npos);
}

// The user stops just as the last task ends: nothing was left to fetch, so
// the run counts as completed, not stopped.
TEST_F(BackupRunTest, AStopPressedAsTheLastTaskEndsReportsACompletedRun) {
    serveSmallSite();
    front.address = server.url("/index.html");
    front.answers = {true};
    front.onProgress = [this](const RunProgress& progress) {
        if (progress.finished == progress.added) run.onStop();
    };
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    ASSERT_EQ(front.questions, std::vector<std::wstring>{L"正在执行备份，您确定需要停止吗？"});
    ASSERT_TRUE(run.lastOutcome());
    EXPECT_FALSE(run.lastOutcome()->stopped);
    EXPECT_EQ(run.lastOutcome()->notFetched, 0);
    EXPECT_EQ(run.lastOutcome()->savedPages, 2);
}

// A CHM project that cannot be written is an error the user sees in a message
// box, not a status text that "备份完成" replaces at once.
TEST_F(BackupRunTest, AChmProjectThatCannotBeWrittenIsShownInAMessageBox) {
    server.serve("/index.html", "<html><a href=\"stall.html\">s</a></html>");
    server.stallBody("/stall.html", "<html><body>", 100'000);
    front.address = server.url("/index.html");
    front.backupSettings.threadCount = 1;
    front.backupSettings.saveKinds = SAVE_HTML | SAVE_CHM;
    run.setChmBuildOptions({L"/bin/true"});
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return run.state() == BackupRun::State::Running; }));
    ASSERT_TRUE(waitForHit("/stall.html"));
    // A folder where the project file should go.
    const auto project = runFolders().at(0) / ("127.0.0.1_" + std::to_string(server.port()) + ".hhp");
    std::filesystem::create_directory(project);
    front.answers = {true};
    run.onStop();
    ASSERT_TRUE(pumpUntilIdle());

    ASSERT_GE(front.messages.size(), 2u);
    EXPECT_EQ(front.messages[0].second, MessageKind::Error);
    EXPECT_NE(front.messages[0].first.find(fromFsPath(project)), std::wstring::npos) << toUtf8(front.messages[0].first);
    EXPECT_EQ(front.messages[1], std::make_pair(std::wstring(L"下载已停止。"), MessageKind::Information));
    for (const auto& status : front.statuses) EXPECT_EQ(status.find(fromFsPath(project)), std::wstring::npos);
}

// Closing the window while the CHM compiler runs would leave the program
// waiting for it unseen: the window stays, and the status line says why.
TEST_F(BackupRunTest, ClosingWhileTheChmIsBuiltIsRefusedWithAReason) {
    const auto tools = std::filesystem::temp_directory_path() / ("qk_backup_run_compiler_" + std::to_string(::getpid()));
    std::filesystem::remove_all(tools);
    std::filesystem::create_directories(tools);
    test::FifoGate gate(tools / "gate");
    const auto compiler = tools / "hhc";
    std::ofstream(compiler) << "#!/bin/sh\nread line < '" << gate.path().string() << "'\nexit 1\n";
    std::filesystem::permissions(compiler, std::filesystem::perms::owner_all);

    serveSmallSite();
    front.address = server.url("/index.html");
    front.backupSettings.saveKinds = SAVE_HTML | SAVE_CHM;
    run.setChmBuildOptions({fromFsPath(compiler)});
    run.onBackup();
    ASSERT_TRUE(pumpUntil([this] { return front.busyShown == 2; }));
    ASSERT_TRUE(run.isBuildingChm());

    EXPECT_FALSE(run.onClose());
    EXPECT_EQ(front.statuses.back(), L"正在生成 CHM 文件，完成后才能退出。");
    EXPECT_TRUE(front.questions.empty());

    ASSERT_TRUE(gate.open());  // the compiler ends
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_FALSE(run.isBuildingChm());
    EXPECT_TRUE(run.onClose());
    std::filesystem::remove_all(tools);
}

// A page the server answers twice with 429 and "Retry-After: 1": the waits
// are shown in the status line and in the progress, then the page is saved.
TEST_F(BackupRunTest, AServerThatAsksToWaitIsShownWaitingAndThenServes) {
    http::HttpOptions options;
    options.proxy = server.proxy();
    options.connectTimeout = 2s;
    options.receiveTimeout = 5s;
    options.maxRetryAfter = 10ms;  // the test's cap on the second the server asks for
    run.setHttpOptions(options);
    server.serve("/index.html", "<html><body><a href=\"a.html\">A</a></body></html>");
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.handle("/a.html", [calls](const httplib::Request&, httplib::Response& response) {
        if (++*calls > 2) return response.set_content("<html><body>A</body></html>", "text/html");
        response.status = 429;
        response.set_header("Retry-After", "1");
    });
    front.address = server.url("/index.html");
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());

    const std::wstring page = server.url("/a.html");
    const std::vector<std::wstring> waits{L"服务器繁忙（429），1 秒后第 1 次重试：" + page,
                                          L"服务器繁忙（429），1 秒后第 2 次重试：" + page};
    std::vector<std::wstring> shown;
    for (const std::wstring& status : front.statuses)
        if (status.starts_with(L"服务器繁忙")) shown.push_back(status);
    EXPECT_EQ(shown, waits);
    std::vector<std::wstring> progressWaits;
    for (const RunProgress& progress : front.progress)
        if (!progress.waiting.empty()) progressWaits.push_back(progress.waiting);
    EXPECT_EQ(progressWaits, waits);
    EXPECT_TRUE(front.progress.back().waiting.empty());  // the page has come since
    ASSERT_TRUE(run.lastOutcome());
    EXPECT_TRUE(run.lastOutcome()->failures.empty());
    EXPECT_EQ(run.lastOutcome()->savedPages, 2);
}

// The notes of the analysis come as one warning once it has ended; the run goes on.
TEST_F(BackupRunTest, WhatTheAnalysisLeftOutIsShownAsOneWarning) {
    server.serve("/robots.txt", "Sitemap: " + toUtf8(server.url("/broken.xml")) + "\n", "text/plain");
    server.serve("/broken.xml", "<urlset><url><loc>" + toUtf8(server.url("/listed.html")) + "</loc></url>\n<url>",
                 "text/xml");
    server.serve("/index.html", "<html><body>home</body></html>");
    server.serve("/listed.html", "<html><body>only in the sitemap</body></html>");
    front.address = server.url("/index.html");
    run.onBackup();
    ASSERT_TRUE(pumpUntilIdle());
    ASSERT_EQ(front.messages.size(), 2u);
    EXPECT_EQ(front.messages[0].first, L"网站地图 " + server.url("/broken.xml") +
                                           L" 的格式有错误（第 2 行），只读取了出错之前的网页地址。");
    EXPECT_EQ(front.messages[0].second, MessageKind::Warning);
    EXPECT_EQ(front.messages[1].first, L"下载完成!");
    EXPECT_EQ(run.lastOutcome()->savedPages, 2);
    EXPECT_EQ(server.hits("/listed.html"), 1);
}

// A personal backup fetches what robots.txt forbids; obeyed, it is refused.
TEST_F(BackupRunTest, RobotsTxtIsObeyedOnlyWhenAsked) {
    server.serve("/robots.txt", "User-agent: *\nDisallow: /private/\n", "text/plain");
    server.serve("/index.html", "<html><body><a href=\"private/p.html\">p</a></body></html>");
    server.serve("/private/p.html", "<html><body>p</body></html>");
    front.address = server.url("/index.html");
    for (const bool obey : {false, true}) {
        SCOPED_TRACE(obey);
        front.backupSettings.obeyRobots = obey;
        run.onBackup();
        ASSERT_TRUE(pumpUntilIdle());
        ASSERT_TRUE(run.lastOutcome());
        EXPECT_EQ(run.lastOutcome()->savedPages, obey ? 1 : 2);
        ASSERT_EQ(run.lastOutcome()->failures.size(), obey ? 1u : 0u);
        if (obey) {
            EXPECT_EQ(run.lastOutcome()->failures[0].url, server.url("/private/p.html"));
            EXPECT_EQ(run.lastOutcome()->failures[0].message, L"网站的 robots.txt 不允许下载这个地址");
        }
    }
    EXPECT_EQ(server.hits("/private/p.html"), 1);
}

// A pause of an hour between two requests to the blog's host: the analysis
// reads robots.txt and then waits for its next turn, until it is cancelled.
TEST_F(BackupRunTest, ThePauseBetweenRequestsHoldsTheRunAndEndsWithIt) {
    server.serve("/robots.txt", "User-agent: *\n", "text/plain");
    front.address = server.url("/index.html");
    front.backupSettings.requestInterval = 1h;
    run.onBackup();
    ASSERT_TRUE(waitForHit("/robots.txt"));
    run.cancelAnalysis();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_FALSE(run.lastOutcome());
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qk::run
