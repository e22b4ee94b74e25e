/*
 * Builds the text of failures and keeps their kind and code beside it so callers need not parse
 * it. message() joins the context and the detail with a full-width colon and, for the kinds that
 * carry a system, network or HTTP code, appends that code. The constructor stores message() once
 * as UTF-8, so what() only hands out a pointer to it. fileError and the systemErrorText overloads
 * build the usual parts of these texts from an errno value.
 */
#include "platform/exception.h"

#include <cstring>

#include "platform/text.h"

namespace qk {

namespace {

// Application, PageTooComplex, TooLarge and Stopped fall through here, so their code is never
// printed.
bool carriesCode(ErrorKind kind) {
    return kind == ErrorKind::System || kind == ErrorKind::Network || kind == ErrorKind::Tls ||
           kind == ErrorKind::HttpStatus;
}

}  // namespace

Exception::Exception(std::wstring context) : Exception(ErrorKind::Application, 0, std::move(context)) {}

// m_utf8 is declared after the four fields message() reads, so they are already set when it runs;
// moving it up the class would make message() read unset members.
Exception::Exception(ErrorKind kind, long code, std::wstring context, std::wstring detail)
    : m_kind(kind), m_code(code), m_context(std::move(context)), m_detail(std::move(detail)),
      m_utf8(toUtf8(message())) {}

std::wstring Exception::message() const {
    std::wstring text = m_context;
    // The colon goes in only when both parts exist, e.g. "无法写入文件“a”" and "No space left on device"
    // give "无法写入文件“a”：No space left on device".
    if (!text.empty() && !m_detail.empty()) text += L'：';
    text += m_detail;
    return carriesCode(m_kind) ? systemErrorText(text, m_code) : text;
}

IOException fileError(std::wstring_view action, std::wstring_view path, int errnoValue) {
    std::wstring context(action);
    context += L'“';
    context += path;
    context += L'”';
    return IOException(ErrorKind::System, errnoValue, std::move(context), errnoText(errnoValue));
}

std::wstring errnoText(int errnoValue) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be our buffer.
    return fromUtf8(strerror_r(errnoValue, buffer, sizeof buffer));
}

std::wstring systemErrorText(std::wstring_view leading, long code) {
    std::wstring text(leading);
    // An empty leading text gives just "(错误代码: 5)", with no leading space.
    if (!text.empty()) text += L' ';
    text += L"(错误代码: " + std::to_wstring(code) + L")";
    return text;
}

std::wstring systemErrorText(int errnoValue) {
    return systemErrorText(errnoText(errnoValue), errnoValue);
}

}  // namespace qk
