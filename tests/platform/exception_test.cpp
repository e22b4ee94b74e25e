/*
 * Tests of how Exception builds its message from its parts, and of the IOException thrown by the
 * file helpers. The first test compares message() and the UTF-8 what() against fixed texts for
 * each error kind. The FileErrors fixture creates a folder per process holding a file named "file"
 * and a folder named "folder", and each case runs one file operation that must fail, then checks
 * the kind, the errno value and the full message.
 */
#include "platform/exception.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"

namespace qk {
namespace {

namespace fs = std::filesystem;

// The text shown is put together from the parts: the code follows only where
// it is a system, network or HTTP code.
TEST(Exception, MessageIsComposedFromContextDetailAndCode) {
    // With a detail, the context and the detail are joined by "："; the network case gives
    // "无法连接到服务器：Couldn't connect to server (错误代码: 7)". Page-too-complex and stopped errors show no
    // code.
    const struct {
        Exception error;
        std::wstring message;
    } cases[] = {
        {Exception(L"解析用户目录错误，无法正常备份。"), L"解析用户目录错误，无法正常备份。"},
        {Exception(ErrorKind::HttpStatus, 404, L"访问指定 URL 出错。"), L"访问指定 URL 出错。 (错误代码: 404)"},
        {Exception(ErrorKind::Network, 7, L"无法连接到服务器", L"Couldn't connect to server"),
         L"无法连接到服务器：Couldn't connect to server (错误代码: 7)"},
        {Exception(ErrorKind::Tls, 35, L"无法建立安全连接", L"SSL connect error"),
         L"无法建立安全连接：SSL connect error (错误代码: 35)"},
        {Exception(ErrorKind::PageTooComplex, 0, L"分析网页中的链接时出错", L"网页过于复杂，无法找出其中的链接。"),
         L"分析网页中的链接时出错：网页过于复杂，无法找出其中的链接。"},
        {Exception(ErrorKind::Stopped, 0, L"下载已停止。"), L"下载已停止。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // what() must be the UTF-8 form of the same message.
        EXPECT_EQ(c.error.what(), toUtf8(c.message));
    }
}

class FileErrors : public testing::Test {
protected:
    FileErrors() {
        fs::create_directories(m_folder);
        std::ofstream(m_folder / "file") << "x";
        fs::create_directories(m_folder / "folder");
    }
    ~FileErrors() override { fs::remove_all(m_folder); }

    std::wstring path(const char* name) const { return fromFsPath(m_folder / name); }

private:
    // The process id in the name keeps concurrent test processes from sharing the folder.
    fs::path m_folder = fs::temp_directory_path() / ("qk_file_errors_" + std::to_string(::getpid()));
};

// A failing file operation says what it could not do and to which path, then
// the OS's reason, and carries the errno value.
TEST_F(FileErrors, SayWhatFailedOnWhichPathAndWhy) {
    const struct {
        std::function<void()> operation;
        std::wstring action;
        std::wstring path;
        int code;
    } cases[] = {
        {[&] { createDirectories(path("file/sub")); }, L"无法创建文件夹", path("file/sub"), ENOTDIR},
        {[&] { removeFile(path("folder")); }, L"无法删除文件", path("folder"), EISDIR},
        {[&] { removeFile(path("missing")); }, L"无法删除文件", path("missing"), ENOENT},
        {[&] { writeFileBytes(path("missing/new"), "x"); }, L"无法创建文件", path("missing/new"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.action + L" " + c.path));
        try {
            c.operation();
            // Reached only when the operation did not throw.
            ADD_FAILURE() << "no failure";
        } catch (const IOException& e) {
            EXPECT_EQ(e.kind(), ErrorKind::System);
            EXPECT_EQ(e.code(), c.code);
            // The expected form is the action, the path in “” quotes, "：", the OS text for the
            // code, then the code in parentheses.
            EXPECT_EQ(e.message(), c.action + L"“" + c.path + L"”：" + errnoText(c.code) + L" (错误代码: " +
                                       std::to_wstring(c.code) + L")");
        }
    }
}

}  // namespace
}  // namespace qk
