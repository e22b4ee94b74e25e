#pragma once

#include <string>
#include <string_view>
#include <exception>

namespace qk {

// What failed, so that callers can tell failures apart without reading their
// text. Each kind says what the code beside it holds.
enum class ErrorKind {
    Application,     // the program's own refusal, with a fixed text; code 0
    System,          // an operating-system call failed; code: the errno value
    Network,         // a transfer failed; code: libcurl's error code
    Tls,             // no secure connection could be made; code: libcurl's error code
    HttpStatus,      // the server answered with a status other than 200; code: that status
    PageTooComplex,  // a page would take unbounded work to search; code 0
    TooLarge,        // a download or a document was larger than allowed; code: the limit in bytes
    Stopped,         // the user stopped the work: not a failure to report; code 0
};

// The system's failures. The text comes in two parts: `context`, a sentence
// saying what failed, and `detail`, the reason in the words of a library or
// of the OS (may be empty). message() joins them where the text is shown.
class Exception : public std::exception {
public:
    // The program's own refusal: kind Application, code 0.
    explicit Exception(std::wstring context);
    Exception(ErrorKind kind, long code, std::wstring context, std::wstring detail = {});

    [[nodiscard]] ErrorKind kind() const noexcept { return m_kind; }
    [[nodiscard]] long code() const noexcept { return m_code; }
    [[nodiscard]] const std::wstring& context() const noexcept { return m_context; }
    [[nodiscard]] const std::wstring& detail() const noexcept { return m_detail; }
    // The full text for the user: "context：detail", and " (错误代码: N)" after
    // it for the kinds whose code is a system, network or HTTP code.
    [[nodiscard]] std::wstring message() const;
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    ErrorKind m_kind;
    long m_code;
    std::wstring m_context;
    std::wstring m_detail;
    std::string m_utf8;  // message() for what()
};

// Failures of files and folders.
class IOException : public Exception {
public:
    using Exception::Exception;
};

// The failure `errnoValue` of `action` ("无法写入文件") on the file or folder
// at `path`: kind System, the OS's text as the detail.
[[nodiscard]] IOException fileError(std::wstring_view action, std::wstring_view path, int errnoValue);

// The OS's own text for an errno value ("No such file or directory").
[[nodiscard]] std::wstring errnoText(int errnoValue);

// "leading (错误代码: N)", or the OS's own text for an errno value.
std::wstring systemErrorText(std::wstring_view leading, long code);
std::wstring systemErrorText(int errnoValue);

}  // namespace qk
