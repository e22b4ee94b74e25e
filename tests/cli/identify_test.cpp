#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs quillkeep with the arguments and collects its standard output.
CommandResult runCli(const std::string& arguments) {
    CommandResult result;
    const std::string command = shellQuote(QK_CLI_BINARY) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        {"https://alice.blog.sohu.com/", "网站地址：http://https://alice.blog.sohu.com/\n"},
    };
    for (const auto& c : cases) {
        const CommandResult result = runCli("identify " + shellQuote(c.address));
        EXPECT_EQ(result.exitCode, 0) << c.address;
        EXPECT_EQ(result.output, c.line) << c.address;
    }
}

TEST(IdentifyCommand, HelpAndMissingAddress) {
    const CommandResult help = runCli("identify --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("ADDRESS"), std::string::npos);
    EXPECT_EQ(runCli("--help").exitCode, 0);
    EXPECT_NE(runCli("identify").exitCode, 0);
}

}  // namespace
