/*
 * Turns the program's wide-text paths into UTF-8 for the OS, and offers lexical helpers that never
 * touch the disk. Existence checks use the error_code overloads, so a failure reads as false and
 * nothing is thrown. Operations that change the disk throw IOException built by fileError.
 * FileWriter holds a raw descriptor: construct, write, then close(), the order writeFileBytes
 * follows so that a failing close is reported, not lost in the destructor.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/exception.h"
#include "platform/text.h"

namespace qk {

std::filesystem::path toFsPath(std::wstring_view path) {
    return std::filesystem::path(toUtf8(path));
}

std::wstring fromFsPath(const std::filesystem::path& path) {
    return fromUtf8(path.string());
}

static bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::wstring pathCombine(std::wstring_view a, std::wstring_view b) {
    if (a.empty()) return std::wstring(b);
    if (b.empty()) return std::wstring(a);
    // Trailing separators are dropped, but a lone "/" is kept so that the root survives: ("dir//",
    // "/x") gives "dir/x", while ("/", "a") gives "/a".
    std::wstring out(a);
    while (out.size() > 1 && isSeparator(out.back())) out.pop_back();
    std::size_t skip = 0;
    while (skip < b.size() && isSeparator(b[skip])) ++skip;
    // Only a one-character separator left in out already ends with one.
    if (!isSeparator(out.back())) out += L'/';
    out += b.substr(skip);
    return out;
}

bool isInsideFolder(std::wstring_view folder, std::wstring_view path) {
    while (folder.size() > 1 && isSeparator(folder.back())) folder.remove_suffix(1);
    // A path equal to the folder is not inside it.
    if (folder.empty() || !path.starts_with(folder) || path.size() == folder.size()) return false;
    std::wstring_view rest = path.substr(folder.size());
    // Rejects "/home/ab" for folder "/home/a": "b" follows without a separator. A folder "/"
    // passes because it ends with one.
    if (!isSeparator(rest.front()) && !isSeparator(folder.back())) return false;
    while (!rest.empty()) {
        while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
        // With no separator left the whole rest is the last piece, e.g. "/data/a/../b" in "/data"
        // yields the piece ".." and is refused, while "a..b" is allowed.
        const std::size_t end = std::min(findFirstOf(rest, L"/\\"), rest.size());
        if (rest.substr(0, end) == L"..") return false;
        rest.remove_prefix(end);
    }
    return true;
}

std::wstring getDirectoryName(std::wstring_view path) {
    const std::size_t at = path.find_last_of(L"/\\");
    if (at == std::wstring_view::npos) return {};
    return std::wstring(path.substr(0, at));
}

bool isValidPath(std::wstring_view path) {
    return !path.empty() && path.find(L'\0') == std::wstring_view::npos;
}

bool fileExists(std::wstring_view path) {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    return std::filesystem::exists(toFsPath(path), ec);
}

bool directoryExists(std::wstring_view path) {
    std::error_code ec;
    return std::filesystem::is_directory(toFsPath(path), ec);
}

void createDirectories(std::wstring_view path) {
    std::error_code ec;
    // A folder that already exists is not an error: nothing is created and ec stays clear.
    std::filesystem::create_directories(toFsPath(path), ec);
    if (ec) throw fileError(L"无法创建文件夹", path, ec.value());
}

void removeFile(std::wstring_view path) {
    const auto p = toFsPath(path);
    std::error_code ec;
    // Checked first because std::filesystem::remove would also delete an empty folder.
    if (std::filesystem::is_directory(p, ec)) throw fileError(L"无法删除文件", path, EISDIR);
    // remove returns false with no error when nothing is there; that case is reported as ENOENT.
    if (!std::filesystem::remove(p, ec) || ec) throw fileError(L"无法删除文件", path, ec ? ec.value() : ENOENT);
}

void writeFileBytes(std::wstring_view path, std::string_view bytes) {
    FileWriter file(path);
    file.write(bytes);
    file.close();
}

FileWriter::FileWriter(std::wstring_view path, unsigned mode) : m_path(path) {
    // O_TRUNC empties an existing file; `mode` applies only when the file is new. O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    m_fd = ::open(toUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (m_fd < 0) throw fileError(L"无法创建文件", path, errno);
}

FileWriter::~FileWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void FileWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal that interrupted the call before anything was written: the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            throw fileError(L"无法写入文件", m_path, errno);
        }
        // A write that takes nothing would be asked again forever.
        if (n == 0) throw fileError(L"无法写入文件", m_path, EIO);
        // A partial write leaves the rest for the next round of the loop.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileWriter::close() {
    // m_fd is set to -1 before close runs, so the destructor never closes it a second time, even
    // when this throws.
    if (::close(std::exchange(m_fd, -1)) != 0) throw fileError(L"无法写入文件", m_path, errno);
}

std::wstring executableDirectory() {
    std::error_code ec;
    // On Linux this link names the running binary; without it the working folder is used.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fromFsPath(std::filesystem::current_path());
    return fromFsPath(exe.parent_path());
}

std::wstring tempDirectory() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return fromFsPath(dir);
}

std::wstring currentDateTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads calling this do not share a result.
    localtime_r(&now, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y年%m月%d日 %H:%M:%S", &local);
    return fromUtf8(buffer);
}

}  // namespace qk
