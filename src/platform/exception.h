#pragma once

#include <string>
#include <string_view>
#include <exception>

namespace qk {

// The system's own failures: a message for the user and a code (0 for the
// system's own errors, an OS, network or HTTP code otherwise).
class Exception : public std::exception {
public:
    explicit Exception(std::wstring message, long code = 0);

    const std::wstring& message() const noexcept { return m_message; }
    long code() const noexcept { return m_code; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    std::wstring m_message;
    long m_code;
    std::string m_utf8;
};

// Failures of files and folders.
class IOException : public Exception {
public:
    using Exception::Exception;
};

// "leading (错误代码: N)", or the OS's own text for an errno value.
std::wstring systemErrorText(std::wstring_view leading, long code);
std::wstring systemErrorText(int errnoValue);

}  // namespace qk
