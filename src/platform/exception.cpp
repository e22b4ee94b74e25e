#include "platform/exception.h"

#include <cstring>

#include "platform/text.h"

namespace qk {

Exception::Exception(std::wstring message, long code)
    : m_message(std::move(message)), m_code(code), m_utf8(toUtf8(m_message)) {}

std::wstring systemErrorText(std::wstring_view leading, long code) {
    std::wstring text(leading);
    if (!text.empty()) text += L' ';
    text += L"(错误代码: " + std::to_wstring(code) + L")";
    return text;
}

std::wstring systemErrorText(int errnoValue) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be our buffer.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    return systemErrorText(fromUtf8(text), errnoValue);
}

}  // namespace qk
