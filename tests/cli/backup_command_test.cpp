// End-to-end runs of `quillkeep backup` against the loopback test server.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "support/fifo_gate.h"
#include "support/scoped_environment.h"
#include "support/test_server.h"

namespace qk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// HTML, CSS, JS, RSS, image, media, total, saved, failed: the counts row of info.html.
using Counts = std::array<int, 9>;

// Takes the first nine cells that match, in page order, into the nine slots. Missing cells stay 0
// because counts starts value-initialized, and any cells past nine are ignored. For example,
// serveSite(false) gives {2,1,0,0,2,0,5,5,0}: index and a.html, style.css, pic.png and bg.png,
// five in total, all saved.
Counts countsOf(const fs::path& resultPage) {
    const std::string page = readWholeFile(resultPage);
    // Static, so the pattern is compiled once and shared by every call.
    static const std::regex cell("<td align='center' width='11%'>([0-9]+)</td>");
    Counts counts{};
    std::size_t i = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator() && i < 9;
         ++it) {
        counts[i++] = std::stoi((*it)[1].str());
    }
    return counts;
}

class BackupCommandTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's folder. Anything left by an earlier run is removed before the folder is made.
        m_destination = fs::temp_directory_path() / ("qk_backup_cli_" + std::to_string(::getpid()) + "_" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_destination);
        fs::create_directories(m_destination);
    }
    void TearDown() override { fs::remove_all(m_destination); }

    [[nodiscard]] std::string destination() const { return m_destination.string(); }
    [[nodiscard]] std::string address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    // The arguments of a backup of `path` into the test's folder, plus `more`.
    [[nodiscard]] std::vector<std::string> backupOf(const std::string& path, std::vector<std::string> more = {}) const {
        // Every backup here uses an empty proxy and two threads. Options in `more` are appended
        // after these.
        std::vector<std::string> arguments{"backup", address(path), destination(), "--proxy", "", "--threads", "2"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    [[nodiscard]] std::vector<fs::path> runFolders() const {
        std::vector<fs::path> folders;
        // Lists only the top level of the destination, plain files included. The refused-inputs
        // test relies on this to see its own file.
        for (const auto& entry : fs::directory_iterator(m_destination)) folders.push_back(entry.path());
        return folders;
    }
    // The run's folder: the last line of standard output, which must be the only folder made.
    [[nodiscard]] fs::path runFolderFrom(const std::string& out) const {
        const auto printed = lines(out);
        // Empty output gives an empty path, so the later checks fail instead of reading past the
        // end of the list.
        if (printed.empty()) return {};
        const fs::path folder = printed.back();
        // These are EXPECT checks, so a mismatch is recorded but the printed folder is still
        // returned to the test.
        EXPECT_EQ(folder.parent_path(), m_destination);
        // The destination must hold exactly this one entry, which is the run folder.
        EXPECT_EQ(runFolders(), std::vector<fs::path>{folder});
        return folder;
    }

    // With broken links, two more targets are added that the server does not serve. The run then
    // counts 3 HTML, 1 CSS and 3 images: 7 in total, 5 saved and 2 failed.
    void serveSite(bool withBrokenLinks) {
        server.serve("/index.html",
                     "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"></head><body>"
                     "<a href=\"a.html\">A</a><img src=\"pic.png\">" +
                         std::string(withBrokenLinks ? "<a href=\"gone.html\">x</a><img src=\"gone.png\">" : "") +
                         "</body></html>");
        server.serve("/a.html", "<html><body><a href=\"index.html\">home</a></body></html>");
        server.serve("/style.css", "body { background: url(bg.png); }", "text/css");
        server.serve("/bg.png", std::string(500, 'b'), "image/png");
        server.serve("/pic.png", std::string(800, 'p'), "image/png");
    }

    TestServer server;

private:
    fs::path m_destination;
};

// Success exits with 0. The run folder is printed last, and nothing is written to standard error.
TEST_F(BackupCommandTest, CompletedRunExitsZeroAndPrintsItsFolderLast) {
    serveSite(false);
    CliProcess cli(backupOf("/index.html"));
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    const std::string out = cli.out();
    const fs::path folder = runFolderFrom(out);
    ASSERT_TRUE(fs::exists(folder / "info.html"));
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{2, 1, 0, 0, 2, 0, 5, 5, 0}));
    // Not a terminal: one plain progress line per finished task, then the summary.
    EXPECT_NE(out.find("[5/5, 0 failed, "), std::string::npos) << out;
    EXPECT_NE(out.find("下载完成!\n"), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(cli.err(), "");
}

TEST_F(BackupCommandTest, RunWithFailedDownloadsExitsThreeAndSumsThemUpOnStandardError) {
    serveSite(true);
    CliProcess cli(backupOf("/index.html", {"--quiet"}));
    // Exit status 3 means the run completed but some downloads failed.
    ASSERT_EQ(cli.wait(), 3) << cli.err();
    const fs::path folder = runFolderFrom(cli.out());
    EXPECT_EQ(lines(cli.out()).size(), 1u) << "--quiet prints the folder only";
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{3, 1, 0, 0, 3, 0, 7, 5, 2}));
    const std::string err = cli.err();
    EXPECT_NE(err.find("2 download(s) failed"), std::string::npos) << err;
    // Each failed address is named on standard error.
    EXPECT_NE(err.find(address("/gone.png")), std::string::npos) << err;
}

TEST_F(BackupCommandTest, RefusedOptionsExitTwoAndRefusedInputsExitOne) {
    // Creates a plain file inside the destination to serve as a destination that is not a folder.
    // The block closes the stream before any command runs.
    const fs::path file = fs::path(destination()) / "a-file";
    {
        std::ofstream(file) << "x";
    }
    std::string manyLines;
    // Builds 315 addresses joined by newlines into one argument. It is refused as an input error,
    // with status 1.
    for (int i = 0; i < 315; ++i) manyLines += "http://www.blogcn.com/-/-\n";
    // Bad options exit with 2, and bad inputs exit with 1. Each case must print its message on
    // standard error and nothing on standard output.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    } cases[] = {
        {{"backup", address("/"), destination(), "--threads", "0"}, 2, "线程数只能设置在 1 至 10 之间。\n"},
        {{"backup", address("/"), destination(), "--threads", "11"}, 2, "线程数只能设置在 1 至 10 之间。\n"},
        {{"backup", address("/"), destination(), "--save", ""}, 2, "至少必须选择一种保存方式。\n"},
        {{"backup", address("/"), destination(), "--save", "pdf"}, 2, "--save: unknown output kind 'pdf'"},
        {{"backup", address("/"), destination(), "--layout", "4"}, 2, "--layout"},
        {{"backup", address("/"), destination(), "--user", "alice"}, 2, "USER:PASSWORD"},
        {{"backup"}, 1, "请输入需要备份的网站地址。\n"},
        {{"backup", address("/"), ""}, 1, "请选择备份的目的地。\n"},
        {{"backup", address("/"), file.string()}, 1, "储存位置不是正确的地址，请重新选择。\n"},
        {{"backup", manyLines, destination()}, 1, "网址中不能含有换行符或其他控制字符，请输入一行网址。\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CliProcess cli(c.arguments);
        EXPECT_EQ(cli.wait(), c.status);
        EXPECT_NE(cli.err().find(c.message), std::string::npos) << cli.err();
        EXPECT_EQ(cli.out(), "");
    }
    // Only the plain file made above may remain: no refused case created a run folder.
    EXPECT_EQ(runFolders(), std::vector<fs::path>{file}) << "nothing was created";
}

// "\" separates folders as "/" does when the path is joined: an address
// that hides a ".." behind one still writes inside the run folder only.
TEST_F(BackupCommandTest, LayoutTwoWritesNothingBesideTheRunFolder) {
    // The address's host part is "\..". The fetch fails, which gives exit 3, but no "escaped"
    // folder may appear beside the run folder.
    CliProcess cli(
        {"backup", "--layout", "2", "--proxy", "", "--quiet", "http://\\../escaped/page.html", destination()});
    EXPECT_EQ(cli.wait(), 3) << cli.err();
    const fs::path folder = runFolderFrom(cli.out());
    EXPECT_FALSE(fs::exists(folder.parent_path() / "escaped"));
}

TEST_F(BackupCommandTest, FailedAnalysisExitsOneWithItsMessage) {
    // A paged blog service reached through the proxy, whose list pages are missing.
    CliProcess cli({"backup", "http://alice.blog.163.com/", destination(), "--proxy", server.proxy()});
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_FALSE(cli.err().empty());
    EXPECT_EQ(cli.out(), "正在解析需要下载的信息，请耐心等待...\n");
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(BackupCommandTest, InterruptStopsTheRunWritesTheResultPageAndExits130) {
    server.serve("/index.html", "<html><a href=\"a.html\">a</a><a href=\"stall.html\">s</a></html>");
    server.serve("/a.html", "<html>a</html>");
    server.stallBody("/stall.html", "<html><body>", 100'000);
    // One worker takes the pages in order: once the stalled page is asked for, a.html is saved.
    CliProcess cli({"backup", address("/index.html"), destination(), "--proxy", "", "--threads", "1"});
    // Waiting for the hit, and then checking there was exactly one, makes sure the interrupt lands
    // while the stalled page is being fetched.
    ASSERT_TRUE(server.waitForHit("/stall.html"));
    ASSERT_EQ(server.hits("/stall.html"), 1);
    cli.signal(SIGINT);
    ASSERT_EQ(cli.wait(), 130) << cli.err();

    const fs::path folder = runFolderFrom(cli.out());
    ASSERT_TRUE(fs::exists(folder / "info.html"));
    // The interrupted download is neither a success nor a failure; what was
    // fetched is listed.
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{3, 0, 0, 0, 0, 0, 3, 2, 0}));
    EXPECT_NE(readWholeFile(folder / "info.html").find("未下载：1 个"), std::string::npos);
    EXPECT_NE(readWholeFile(folder / "info.html").find(address("/a.html")), std::string::npos);
    // Nobody at a terminal: the stop question is answered by the interrupt itself.
    EXPECT_NE(cli.err().find("正在执行备份，您确定需要停止吗？ [y/N] y"), std::string::npos) << cli.err();
    EXPECT_NE(cli.out().find("停止下载...\n"), std::string::npos);
    EXPECT_NE(cli.out().find("下载已停止。\n"), std::string::npos);
}

TEST_F(BackupCommandTest, InterruptDuringTheAnalysisEndsItAndExits130WithoutAFolder) {
    // The list pages of a paged blog service never answer.
    server.hang("alice.blog.163.com/*");
    // Both host patterns hang. waitForRequests(1) makes sure the analysis has started before the
    // interrupt arrives.
    server.hang("blog.163.com/*");
    CliProcess cli({"backup", "http://alice.blog.163.com/", destination(), "--proxy", server.proxy()});
    ASSERT_TRUE(server.waitForRequests(1));
    cli.signal(SIGINT);
    // The wait is limited to 20 s, so a stuck cancellation fails the test instead of hanging it.
    EXPECT_EQ(cli.wait(20s), 130);
    EXPECT_EQ(cli.err(), "") << "a cancelled analysis is not an error";
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(BackupCommandTest, ServerAsking401IsAnsweredByUser) {
    server.serve("/index.html", "<html><a href=\"secret/a.html\">a</a><a href=\"secret/b.html\">b</a></html>");
    // The password itself contains a colon.
    server.requireBasicAuth("/secret/*", "alice", "pa:ss", "<html>secret</html>");

    // Without --user, both secret pages fail, so the run exits with 3.
    CliProcess refused(backupOf("/index.html", {"--quiet"}));
    ASSERT_EQ(refused.wait(), 3);
    EXPECT_NE(refused.err().find("访问失败，错误的密码。"), std::string::npos) << refused.err();

    // Access is granted only if "alice:pa:ss" is split at its first colon, which keeps "pa:ss"
    // whole as the password.
    CliProcess answered(backupOf("/index.html", {"--quiet", "--user", "alice:pa:ss"}));
    ASSERT_EQ(answered.wait(), 0) << answered.err();
    // The first run's folder is still in the destination, so runFolderFrom would fail its
    // single-folder check. The folder is taken straight from the output instead.
    const fs::path folder = lines(answered.out()).back();
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{3, 0, 0, 0, 0, 0, 3, 3, 0}));
}

TEST_F(BackupCommandTest, OnATerminalA401AsksForUserAndHiddenPasswordOncePerSite) {
    server.serve("/index.html", "<html><a href=\"secret/a.html\">a</a><a href=\"secret/b.html\">b</a></html>");
    server.requireBasicAuth("/secret/*", "alice", "hidden-word", "<html>secret</html>");
    // Two secret pages need credentials, yet the prompt must appear only once: the answer is
    // reused for the site.
    TerminalProcess cli(backupOf("/index.html"));
    ASSERT_TRUE(cli.waitFor("User: ")) << cli.output();
    cli.type("alice\n");
    ASSERT_TRUE(cli.waitFor("Password: ")) << cli.output();
    cli.type("hidden-word\n");
    ASSERT_EQ(cli.wait(), 0) << cli.output();
    EXPECT_EQ(cli.output().find("hidden-word"), std::string::npos) << "the password is not echoed";
    std::size_t prompts = 0;
    // Counts every occurrence of "User: ", starting each search one character past the previous
    // match.
    for (auto at = cli.output().find("User: "); at != std::string::npos; at = cli.output().find("User: ", at + 1)) {
        ++prompts;
    }
    EXPECT_EQ(prompts, 1u);
}

TEST_F(BackupCommandTest, ChmOnlyBuildsTheHelpFileAndRemovesTheDownloadedFiles) {
    serveSite(false);
    // With CHM as the only output, the downloaded pages are removed. What is left is the CHM file,
    // its project files (named from host_port) and info.html.
    CliProcess cli(backupOf("/index.html", {"--save", "chm"}));
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    const fs::path folder = runFolderFrom(cli.out());
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    const std::string site = "127.0.0.1_" + std::to_string(server.port());
    EXPECT_EQ(files, (std::vector<std::string>{site + ".chm", site + ".hhc", site + ".hhk", site + ".hhp",
                                               "info.html"}));
    EXPECT_NE(cli.out().find("CHM file: " + (folder / (site + ".chm")).string()), std::string::npos) << cli.out();
}

// Ctrl-C while the CHM compiler runs does not leave the user waiting without
// a word: the command says what it waits for and how to leave at once.
TEST_F(BackupCommandTest, InterruptDuringTheChmBuildSaysWhatItWaitsFor) {
    const fs::path tools = fs::path(destination()) / "tools";  // removed with the destination
    fs::create_directories(tools);
    FifoGate gate(tools / "gate");
    const fs::path started = tools / "started";
    // A fake chmcmd script touches `started`, then blocks reading from the FIFO until the gate
    // opens, and finally exits with 1.
    std::ofstream(tools / "chmcmd") << "#!/bin/sh\ntouch '" << started.string() << "'\nread line < '"
                                    << gate.path().string() << "'\nexit 1\n";
    // owner_all includes the execute bit that the shell needs to run the script.
    fs::permissions(tools / "chmcmd", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The tools folder is put first on PATH, so the backup finds the fake compiler before any real
    // one.
    ScopedEnvironment searchPath("PATH", tools.string() + ":" + (path ? path : ""));
    serveSite(false);

    CliProcess cli(backupOf("/index.html", {"--save", "html,chm"}));
    // Polls up to 2000 times at 5 ms, about 10 s, for the compiler to start.
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(started));
    cli.signal(SIGINT);
    const std::string notice = "正在等待 CHM 文件生成完毕；再按一次 Ctrl-C 立即退出。";
    // Gives the notice the same time to appear. It is asserted only after the run ends, so the
    // gate is opened either way.
    for (int i = 0; i < 2000 && cli.err().find(notice) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
    // Opening the gate lets the script read its line and exit with 1. The CHM build therefore
    // fails, and the run exits with 3.
    ASSERT_TRUE(gate.open());  // the compiler ends
    EXPECT_EQ(cli.wait(), 3) << cli.err();  // the run completed; the CHM was not built
    EXPECT_NE(cli.err().find(notice), std::string::npos) << cli.err();
}

TEST_F(BackupCommandTest, OnATerminalShowsALiveLineAndAsksBeforeStopping) {
    server.serve("/index.html",
                 "<html><a href=\"a.html\">a</a><a href=\"gate.html\">g</a><a href=\"stall.html\">s</a></html>");
    server.serve("/a.html", "<html>a</html>");
    // a.html is served at once, gate.html is held until opened, and stall.html never finishes.
    // "[2/4" therefore appears while the gate is still held.
    server.gate("/gate.html", "<html>g</html>");
    server.stallBody("/stall.html", "<html><body>", 100'000);
    TerminalProcess cli(backupOf("/index.html"));
    ASSERT_TRUE(cli.waitFor("[2/4, 0 failed, ")) << cli.output();  // the live line, before the held page
    ASSERT_TRUE(server.waitForHit("/gate.html"));

    const std::string question = "正在执行备份，您确定需要停止吗？ [y/N] ";
    // Types the terminal's interrupt character rather than sending a signal directly.
    cli.type("\x03");  // Ctrl-C
    ASSERT_TRUE(cli.waitFor(question)) << cli.output();
    cli.type("n\n");  // go on
    // The run goes on: the held page arrives and the live line counts it.
    server.open("/gate.html");
    // The search starts at the question, so only a count printed after the "n" answer can match.
    ASSERT_TRUE(cli.waitFor("[3/4, 0 failed, ", cli.output().find(question))) << cli.output();
    ASSERT_TRUE(server.waitForHit("/stall.html"));
    // Remembers how much output has been seen, so the second question cannot be matched by the
    // first one.
    const std::size_t seen = cli.output().size();
    cli.type("\x03");
    ASSERT_TRUE(cli.waitFor(question, seen)) << cli.output();
    cli.type("y\n");
    ASSERT_EQ(cli.wait(), 130) << cli.output();
    // On a terminal, the live line is redrawn in place with '\r'.
    EXPECT_NE(cli.output().find("\r"), std::string::npos);
    EXPECT_NE(cli.output().find("下载已停止。"), std::string::npos);
}

// A start address without its "/" that the server answers from the folder:
// the folder is the blog, not the whole server.
TEST_F(BackupCommandTest, StartAddressRedirectedToItsFolderMakesThatFolderTheBlog) {
    // "/python" is redirected with a 301 to "/python/", which makes that folder the blog.
    // /license.html lies outside it: it is never fetched, and its link is rewritten to the
    // server's absolute address.
    server.redirect("/python", address("/python/"), 301);
    server.serve("/python/", "<html><body><a href=\"tut.html\">tutorial</a> <a href=\"/license.html\">license</a></body></html>");
    server.serve("/python/tut.html", "<html><body>tutorial</body></html>");
    server.serve("/license.html", "<html><body>license</body></html>");
    CliProcess cli(backupOf("/python"));
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    const fs::path folder = runFolderFrom(cli.out());
    EXPECT_EQ(server.hits("/python/tut.html"), 1);
    EXPECT_EQ(server.hits("/license.html"), 0);
    EXPECT_NE(readWholeFile(folder / "index.html").find("href=\"" + address("/license.html") + "\""), std::string::npos);
}

// Layout 3 keeps the server's names: a site whose own script builds links
// from file names still finds its pages in the copy.
TEST_F(BackupCommandTest, LayoutThreeKeepsTheServersNamesForTheSitesOwnScripts) {
    server.serve("/doc/index.html",
                 "<html><head><script>function show(n) { location.href = 'library/' + n + '.html'; }</script></head>"
                 "<body><a href=\"library/os.html#os.getcwd\">os</a> <a href=\"about\">about</a>"
                 " <a href=\"search.html?q=os\">search</a></body></html>");
    server.serve("/doc/library/os.html", "<html><body><a href=\"../index.html\">up</a></body></html>");
    server.serve("/doc/about", "<html><body>about</body></html>");
    server.serve("/doc/search.html", "<html><body>search</body></html>");
    CliProcess cli(backupOf("/doc/index.html", {"--layout", "3"}));
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    // Layout 3 puts the files under a "host:port" folder followed by the server's own path.
    const fs::path site = runFolderFrom(cli.out()) / ("127.0.0.1:" + std::to_string(server.port())) / "doc";
    // "about", which has no extension, gains ".html". The query in "search.html?q=os" becomes
    // "@q=os" in the file name, and the links are rewritten to match.
    for (const char* file : {"index.html", "library/os.html", "about.html", "search@q=os.html"}) {
        EXPECT_TRUE(fs::exists(site / file)) << file;
    }
    const std::string index = readWholeFile(site / "index.html");
    EXPECT_NE(index.find("href=\"library/os.html#os.getcwd\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"about.html\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"search@q=os.html\""), std::string::npos) << index;
    EXPECT_NE(readWholeFile(site / "library/os.html").find("href=\"../index.html\""), std::string::npos);
}

// One blog reached by both schemes through one proxy: http and https forms of
// an address are one task and one file, in one host folder under layout 2.
TEST_F(BackupCommandTest, MixedHttpAndHttpsBlogThroughAProxy) {
    TestAuthority authority;
    TestServer secure(authority.issue({"blog.example.com"}));
    // One proxy fronts both servers: the https pages come from `secure`, and the http ones from
    // `server`.
    TunnelProxy proxy(secure.port(), server.port());
    const std::string page =
        "<!doctype html><html><head><link rel=\"stylesheet\" href=\"https://blog.example.com/s.css\"></head><body>"
        "<a href=\"http://blog.example.com/a.html\">a</a> <a href=\"https://blog.example.com/a.html#top\">a again</a>"
        "<img src=\"http://blog.example.com/p.png\"><img src=\"//blog.example.com/p.png\"></body></html>";
    secure.serve("blog.example.com/index.html", page);
    secure.serve("blog.example.com/s.css", "body { color: red }", "text/css");
    secure.serve("blog.example.com/p.png", std::string(300, 'p'), "image/png");
    server.serve("blog.example.com/a.html", "<html><body><a href=\"https://blog.example.com/index.html\">home</a></body></html>");
    server.serve("blog.example.com/p.png", std::string(300, 'p'), "image/png");

    CliProcess cli({"backup", "https://blog.example.com/index.html", destination(), "--proxy", proxy.address(),
                    "--ca-file", authority.caFile().string(), "--layout", "2", "--threads", "1"});
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    const fs::path folder = runFolderFrom(cli.out());
    const fs::path host = folder / "blog.example.com";
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(host)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // The four files are index, a, s.css and p.png. p.png is linked by both the http and the
    // protocol-relative forms, yet it is saved once.
    EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);  // index, a, s.css, p.png: once each
    // The run counts 2 HTML, 1 CSS and 1 image, for 4 tasks, all saved.
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{2, 1, 0, 0, 1, 0, 4, 4, 0}));
    const std::string saved = readWholeFile(host / "index.html");
    // No absolute link to the blog may survive in the saved index.
    EXPECT_EQ(saved.find("blog.example.com/"), std::string::npos) << saved;
    EXPECT_NE(saved.find(".html#top\""), std::string::npos) << saved;
    // Across both servers, p.png was requested only once.
    EXPECT_EQ(server.hits("blog.example.com/p.png") + secure.hits("blog.example.com/p.png"), 1);
}

// A certificate nobody vouches for is refused with its cause, and accepted
// with --insecure.
TEST_F(BackupCommandTest, SelfSignedSiteIsRefusedUnlessInsecure) {
    TestAuthority authority;
    // The certificate is self-signed, and no --ca-file is passed, so nothing vouches for it.
    TestServer secure(authority.selfSigned({"127.0.0.1"}));
    secure.serve("/index.html", "<html><body>hello</body></html>");
    const std::wstring wide = secure.url("/index.html");
    // Each wide character is narrowed to a char one by one. This holds because the URL is ASCII.
    const std::string url(wide.begin(), wide.end());  // ASCII

    CliProcess refused({"backup", url, destination(), "--proxy", ""});
    // The refusal is a failed download, so the exit is 3 and a run folder is still made. That
    // folder is removed so the second run's single-folder check passes.
    EXPECT_EQ(refused.wait(), 3) << refused.err();
    EXPECT_NE(refused.err().find("无法建立安全连接，网站的证书是自己签发的，不受信任"), std::string::npos) << refused.err();
    fs::remove_all(runFolderFrom(refused.out()));

    CliProcess accepted({"backup", url, destination(), "--proxy", "", "--insecure"});
    ASSERT_EQ(accepted.wait(), 0) << accepted.err();
    EXPECT_TRUE(fs::exists(runFolderFrom(accepted.out()) / "index.html"));
}

// A WordPress blog whose posts no page links to: the sitemap that its
// robots.txt names brings them into the backup.
TEST_F(BackupCommandTest, WordPressPostsReachableOnlyThroughTheSitemapAreBackedUp) {
    server.serveFolder("wp.example.com/", fs::path(QK_SOURCE_DIR) / "tests" / "fixtures" / "wordpress-blog");
    CliProcess cli({"backup", "http://wp.example.com/", destination(), "--proxy", server.proxy(), "--threads", "2"});
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    EXPECT_EQ(cli.err(), "");
    const fs::path folder = runFolderFrom(cli.out());
    // Four pages are counted, all saved, and each post is fetched exactly once.
    EXPECT_EQ(countsOf(folder / "info.html"), (Counts{4, 0, 0, 0, 0, 0, 4, 4, 0}));
    for (const char* post : {"/2024/05/hello-world/", "/2024/06/second-post/", "/about/"})
        EXPECT_EQ(server.hits(std::string("wp.example.com") + post), 1) << post;
}

// The options for servers that throttle or refuse: the name sent, robots.txt
// obeyed, a pause between requests and a bandwidth limit.
TEST_F(BackupCommandTest, PoliteOptionsReachTheServer) {
    // robots.txt disallows private.html. Under --robots that page is never requested, and it
    // counts as a failure, so the exit is 3.
    server.serve("/robots.txt", "User-agent: *\nDisallow: /private.html\n", "text/plain");
    server.serve("/index.html", "<html><body><a href=\"a.html\">a</a> <a href=\"private.html\">p</a></body></html>");
    server.serve("/a.html", "<html><body>a</body></html>");
    server.serve("/private.html", "<html><body>p</body></html>");
    CliProcess cli(backupOf("/index.html", {"--robots", "--user-agent", "FriendlyArchiver/2.0", "--wait", "0.01",
                                            "--limit-rate", "1M"}));
    ASSERT_EQ(cli.wait(), 3) << cli.err();
    EXPECT_NE(cli.err().find("private.html: 网站的 robots.txt 不允许下载这个地址"), std::string::npos) << cli.err();
    EXPECT_EQ(server.hits("/private.html"), 0);
    EXPECT_EQ(server.hits("/a.html"), 1);
    // Every recorded request, robots.txt included, carries the chosen User-Agent.
    for (const RecordedRequest& request : server.requests())
        EXPECT_EQ(request.header("User-Agent"), "FriendlyArchiver/2.0") << request.path;

    const struct {
        std::vector<std::string> options;
        std::string error;
    } refused[] = {
        {{"--limit-rate", "fast"}, "--limit-rate"},
        {{"--limit-rate", "0.5"}, "--limit-rate"},
        {{"--wait", "-1"}, "--wait"},
    };
    // Each bad value for --limit-rate or --wait exits with 2 and names its option on standard
    // error.
    for (const auto& r : refused) {
        CliProcess bad(backupOf("/index.html", r.options));
        EXPECT_EQ(bad.wait(), 2) << r.options[1];
        EXPECT_NE(bad.err().find(r.error), std::string::npos) << bad.err();
    }
}

TEST(QuillkeepCommand, PrintsItsVersion) {
    // The version line is the program name, the QK_VERSION value and a newline, and it exits with
    // 0.
    CliProcess cli({"--version"});
    EXPECT_EQ(cli.wait(), 0);
    EXPECT_EQ(cli.out(), std::string("Quillkeep ") + QK_VERSION + "\n");
}

}  // namespace
}  // namespace qk::test
