/*
 * Test helpers shared by the result-page tests: a temporary folder per test, byte-exact file
 * reading and writing, line splitting and line-by-line comparison, GBK-to-UTF-8 conversion through
 * iconv, shell command running with output captured, and shell quoting of paths. A test typically
 * makes a TempDir, points the code under test at it, reads the written bytes back with readBytes,
 * splits them with splitLines and checks them with expectSameLines. HookRecorder hands out
 * OutputHooks whose callbacks store each reported text under a mutex, so a test can read them
 * afterwards even when they were called from another thread.
 */
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "output/run_result.h"
#include "platform/text.h"

namespace qk::output::testing {

// A fresh folder for one test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing six X characters in place, so the pattern must be a
        // writable string; m_path is set only after creation succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "qk-output-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    // Copying is deleted so two objects never remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Converts the narrow path with fromUtf8 for fields that take wide strings, such as
    // RunResult's output folder.
    std::wstring wpath() const { return fromUtf8(m_path.string()); }

private:
    std::filesystem::path m_path;
};

inline std::string readBytes(const std::filesystem::path& path) {
    // Binary mode keeps line feeds and carriage returns as written; if the file cannot be opened,
    // nothing is inserted and an empty string comes back.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Missing parent folders are created first, so a nested path can be written in one call.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Splits at line feeds; a text ending in a line feed has no empty last piece.
inline std::vector<std::string> splitLines(const std::string& text) {
    // For example "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"} and an empty text gives no
    // lines at all.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Compares line by line, so a failure names the first differing line.
inline void expectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    // Only the common prefix is compared line by line; extra or missing lines then show up as a
    // size mismatch.
    const std::size_t n = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "line " << (i + 1);
    }
    EXPECT_EQ(actual.size(), expected.size());
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

inline std::string fromGbk(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // A two-byte GBK character becomes at most three UTF-8 bytes and ASCII stays one byte, so
    // twice the input plus 16 bytes is enough room.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    // iconv advances in and outPtr and lowers both counts as it converts; it returns (size_t)-1 on
    // failure.
    const auto result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    EXPECT_NE(result, static_cast<std::size_t>(-1)) << "not GBK";
    // Trims the buffer to what was written: its size minus the space left over.
    out.resize(out.size() - outLeft);
    return out;
}

struct CommandResult {
    // Stays -1 when popen fails; otherwise holds what pclose returns.
    int status = -1;
    std::string output;
};

// Runs a shell command line (arguments quoted by the caller), stdout and stderr captured.
inline CommandResult runCommand(const std::string& commandLine) {
    CommandResult result;
    // Appending 2>&1 sends stderr into the same pipe, so output holds both streams in the order
    // they arrive.
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

inline std::string quoted(const std::filesystem::path& path) {
    // Each embedded single quote becomes '\'' (close, escaped quote, reopen); for example a'b
    // becomes 'a'\''b'.
    std::string out = "'";
    for (const char c : path.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Records what the output functions tell the user (any thread).
class HookRecorder {
public:
    OutputHooks hooks() {
        // The lambdas capture this, so the recorder must outlive every use of the returned hooks.
        return {[this](const std::wstring& p) { add(m_opened, p); },
                [this](const std::wstring& m) { add(m_messages, m); },
                [this](const std::wstring& s) { add(m_statuses, s); }};
    }
    // Each getter returns a copy taken under the lock, so a reader never sees a list while a
    // callback is appending to it.
    std::vector<std::wstring> opened() const { return get(m_opened); }
    std::vector<std::wstring> messages() const { return get(m_messages); }
    std::vector<std::wstring> statuses() const { return get(m_statuses); }

private:
    void add(std::vector<std::wstring>& list, const std::wstring& text) {
        std::lock_guard lock(m_mutex);
        list.push_back(text);
    }
    std::vector<std::wstring> get(const std::vector<std::wstring>& list) const {
        std::lock_guard lock(m_mutex);
        return list;
    }

    // Mutable so the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_opened, m_messages, m_statuses;
};

}  // namespace qk::output::testing
