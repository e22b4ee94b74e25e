/*
 * Runs the identify subcommand end to end and checks exact exit codes, standard output and
 * standard error. Each run goes through a shell with popen: standard output comes back over the
 * pipe and standard error through a temporary file. The --list cases pass a TestServer as --proxy,
 * so fetched pages come from fixed strings, a handler or a fixture folder. The cases cover printed
 * descriptions, help and argument errors, refused control characters, listed start pages, partial
 * listings that end in failure, and sitemap listings with notes on standard error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_server.h"

namespace {

struct CommandResult {
    // This stays -1 when popen fails or the shell does not exit normally.
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s'. Spaces, tabs and newlines then reach the program
// unchanged.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs quillkeep with the arguments and collects its standard output and error.
CommandResult runCli(const std::string& arguments) {
    CommandResult result;
    const std::filesystem::path errors =
        std::filesystem::temp_directory_path() / ("qk_identify_test_" + std::to_string(::getpid()) + ".err");
    const std::string command =
        shellQuote(QK_CLI_BINARY) + " " + arguments + " 2>" + shellQuote(errors.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // pclose yields the shell's wait status, and the shell exits with the binary's status; a death
    // by signal is recorded as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Standard error is read only after pclose, when the shell has finished writing the file.
    std::ifstream in(errors);
    std::ostringstream text;
    text << in.rdbuf();
    result.errors = text.str();
    std::filesystem::remove(errors);
    return result;
}

TEST(IdentifyCommand, PrintsTheDescription) {
    const struct {
        std::string address;
        std::string line;
    } cases[] = {
        {"http://alice.blog.sohu.com/", "搜狐博客用户，名称： alice\n"},
        {"alice.blog.sohu.com", "搜狐博客用户，名称： alice\n"},  // looked up with "http://" in front
        {"HTTP://blog.sina.com.cn/u/", "新浪博客用户，名称：\n"},
        {"example.com/a b", "网站地址：http://example.com/a b\n"},
        {"https://alice.blog.sohu.com/", "搜狐博客用户，名称： alice\n"},
        {"https://blog.sina.com.cn/u/1234567890", "新浪博客用户，名称：1234567890\n"},
        {"https://example.com/blog/", "网站地址：https://example.com/blog/\n"},
    };
    // Each address prints exactly one line and exits 0. The cases include a missing scheme, an
    // upper-case scheme, a space inside the path and https.
    for (const auto& c : cases) {
        const CommandResult result = runCli("identify " + shellQuote(c.address));
        EXPECT_EQ(result.exitCode, 0) << c.address;
        EXPECT_EQ(result.output, c.line) << c.address;
    }
}

TEST(IdentifyCommand, HelpAndBadArguments) {
    const CommandResult help = runCli("identify --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("ADDRESS"), std::string::npos);
    EXPECT_NE(help.output.find("--list"), std::string::npos);
    EXPECT_EQ(runCli("--help").exitCode, 0);
    EXPECT_NE(runCli("identify").exitCode, 0);
    // A missing address and a zero page limit with --list must both fail.
    EXPECT_NE(runCli("identify --list --max-pages 0 a.blog.sohu.com").exitCode, 0);
}

// An address is one line: one of many lines (or with any control character)
// is refused with a message, not by ending the program.
TEST(IdentifyCommand, RefusesAnAddressOfManyLines) {
    std::string lines;
    // 315 copies of a newline-ended address make a multi-line argument; the tab case covers
    // another control character.
    for (int i = 0; i < 315; ++i) lines += "http://www.blogcn.com/-/-\n";
    for (const std::string& address : {lines, std::string("alice.blog.sohu.com/\t")}) {
        // Each address is tried with and without --list, and every run expects exit 1, no standard
        // output and the same single message.
        for (const char* options : {"", "--list "}) {
            const CommandResult result = runCli(std::string("identify ") + options + shellQuote(address));
            EXPECT_EQ(result.exitCode, 1) << options;
            EXPECT_EQ(result.output, "") << options;
            EXPECT_EQ(result.errors, "网址中不能含有换行符或其他控制字符，请输入一行网址。\n") << options;
        }
    }
}

TEST(IdentifyCommand, ListsTheStartPages) {
    qk::test::TestServer server;
    // The home page links to a post with BlogID=9. The expected listing turns this into page 1 of
    // an archive address that carries idWriter=0&Key=0&BlogID=9.
    server.serve("jack.tianyablog.com/", "<a href=\"/blogger/post_show.asp?BlogID=9\">x</a>");
    server.serve("blog.tianya.cn/blogger/archives.asp",
                 "<meta charset=\"utf-8\"><a href=\"post.asp?id=1\">First\tpost\n</a>");
    const CommandResult list = runCli("identify --list --proxy " + server.proxy() + " jack.tianyablog.com");
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    // The relative post.asp link resolves against the archive's directory, and the tab and newline
    // in its text each become a space.
    EXPECT_EQ(list.output,
              "第 1 页\thttp://blog.tianya.cn/blogger/archives.asp?idWriter=0&Key=0&BlogID=9\n"
              "First post \thttp://blog.tianya.cn/blogger/post.asp?id=1\n");

    const CommandResult home =
        runCli("identify --list --proxy " + server.proxy() + " http://alice.blog.sohu.com");
    EXPECT_EQ(home.exitCode, 0);
    EXPECT_EQ(home.output, "首页\thttp://alice.blog.sohu.com/\n");
}

// A file list holding only a link to the home page makes parsing fail with exit 1, empty standard
// output and one message.
TEST(IdentifyCommand, ListReportsAFailureAfterWhatWasFound) {
    qk::test::TestServer server;
    server.serve("www.blogcn.com/blog/filelist.asp", "<a href=\"/index.html\">home</a>");
    const CommandResult result = runCli("identify --list --proxy " + server.proxy() + " frank.blogcn.com");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "解析用户目录错误，无法正常备份。\n");

    // Tianya: the second archive page is missing; the first one and its anchor stay listed.
    server.serve("jack.tianyablog.com/", "<a href=\"/blogger/post_show.asp?BlogID=9\">x</a>");
    server.handle("blog.tianya.cn/blogger/archives.asp", [](const httplib::Request& request,
                                                            httplib::Response& response) {
        // The handler returns 404 only for the second archive page. What was found before it stays
        // on standard output in order: page 1, its next-page link, and the page 2 line. The
        // failure then sets exit 1.
        if (request.target.find("page=2") != std::string::npos)
            response.status = 404;
        else
            response.set_content("<meta charset=\"utf-8\"><a href=\"archives.asp?page=2\">下一页</a>",
                                 "text/html; charset=utf-8");
    });
    const CommandResult partial =
        runCli("identify --list --proxy " + server.proxy() + " jack.tianyablog.com");
    EXPECT_EQ(partial.exitCode, 1);
    EXPECT_EQ(partial.output,
              "第 1 页\thttp://blog.tianya.cn/blogger/archives.asp?idWriter=0&Key=0&BlogID=9\n"
              "下一页\thttp://blog.tianya.cn/blogger/archives.asp?page=2\n"
              "第 2 页\thttp://blog.tianya.cn/blogger/archives.asp?page=2\n");
    EXPECT_FALSE(partial.errors.empty());
}

// Any other site: the pages of its sitemaps with the list each came from;
// what could not be read is noted on standard error, and the listing goes on.
TEST(IdentifyCommand, ListsTheSitesPagesWithTheirSourceAndNotesWhatItCouldNotRead) {
    qk::test::TestServer server;
    server.serveFolder("wp.example.com/", std::filesystem::path(QK_SOURCE_DIR) / "tests" / "fixtures" / "wordpress-blog");
    // This truncated sitemap (its url and urlset are never closed) replaces the fixture's copy.
    // Its x.html entry does not appear in the expected listing.
    server.serve("wp.example.com/sitemap.xml", "<urlset><url><loc>http://wp.example.com/x.html</loc>", "text/xml");
    const CommandResult list = runCli("identify --list --proxy " + server.proxy() + " wp.example.com");
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    const std::string posts = "http://wp.example.com/wp-sitemap-posts-post-1.xml";
    // After the home line, each page is listed with its address as label, the address itself and
    // the sitemap it came from. The host case is kept exactly as the sitemap gives it.
    EXPECT_EQ(list.output,
              "首页\thttp://wp.example.com\n"
              "http://wp.example.com/2024/05/hello-world/\thttp://wp.example.com/2024/05/hello-world/\t" + posts + "\n" +
              "http://WP.example.com/2024/06/second-post/\thttp://WP.example.com/2024/06/second-post/\t" + posts + "\n" +
              "http://wp.example.com/about/\thttp://wp.example.com/about/\t"
              "http://wp.example.com/wp-sitemap-posts-page-1.xml\n");
    EXPECT_EQ(list.errors, "网站地图 http://wp.example.com/sitemap.xml 的格式有错误（第 1 行），只读取了出错之前的网页地址。\n");
}

}  // namespace
