#include "engine/page_contexts.h"

#include <string_view>

namespace qk::engine {
namespace {

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool isSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f'; }

bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

bool startsWithNoCase(std::wstring_view text, std::size_t at, std::wstring_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

// Where the element whose content starts at `from` ends: the "<" of its
// closing tag "</name", or the end of the text.
std::size_t closingTag(std::wstring_view text, std::size_t from, std::wstring_view name) {
    for (std::size_t at = text.find(L"</", from); at != std::wstring_view::npos; at = text.find(L"</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (startsWithNoCase(text, at + 2, name) && (after >= text.size() || !isAsciiLetter(text[after]))) return at;
    }
    return text.size();
}

// Elements whose content is raw text: scripts and styles are looked at in
// their own context, the others never.
enum class RawText { None, Script, Style, Text };

RawText rawTextOf(std::wstring_view name) {
    if (name == L"script") return RawText::Script;
    if (name == L"style") return RawText::Style;
    if (name == L"textarea" || name == L"title" || name == L"xmp" || name == L"plaintext") return RawText::Text;
    return RawText::None;
}

class Scanner {
public:
    explicit Scanner(std::wstring_view text) : m_text(text) {}

    std::vector<ContextSpan> run() {
        std::size_t at = 0;
        while ((at = m_text.find(L'<', at)) != std::wstring_view::npos) {
            if (m_text.compare(at, 4, L"<!--") == 0) {
                const std::size_t end = m_text.find(L"-->", at + 4);
                at = end == std::wstring_view::npos ? m_text.size() : end + 3;
            } else if (at + 1 < m_text.size() && (isAsciiLetter(m_text[at + 1]) || m_text[at + 1] == L'/')) {
                at = tag(at);
            } else {
                ++at;
            }
        }
        return std::move(m_spans);
    }

private:
    void add(std::size_t begin, std::size_t end, PageContext context) {
        if (begin >= end) return;
        if (!m_spans.empty() && m_spans.back().context == context && m_spans.back().end == begin) {
            m_spans.back().end = end;
        } else {
            m_spans.push_back({begin, end, context});
        }
    }

    // The tag starting at `start` ("<"); returns where scanning goes on.
    std::size_t tag(std::size_t start) {
        std::size_t at = start + 1;
        const bool closing = m_text[at] == L'/';
        if (closing) ++at;
        std::wstring name;
        while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != L'>' && m_text[at] != L'/') {
            name += lower(m_text[at++]);
        }
        std::size_t markup = start;  // markup not yet added
        while (at < m_text.size() && m_text[at] != L'>') {
            if (isSpace(m_text[at]) || m_text[at] == L'/') {
                ++at;
                continue;
            }
            const std::size_t nameStart = at;
            while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != L'=' && m_text[at] != L'>' &&
                   (at == nameStart || m_text[at] != L'/')) {
                ++at;
            }
            std::wstring attribute;
            for (std::size_t i = nameStart; i < at; ++i) attribute += lower(m_text[i]);
            std::size_t look = at;
            while (look < m_text.size() && isSpace(m_text[look])) ++look;
            if (look >= m_text.size() || m_text[look] != L'=') continue;
            at = look + 1;
            while (at < m_text.size() && isSpace(m_text[at])) ++at;
            if (at >= m_text.size()) break;
            std::size_t valueBegin = at;
            std::size_t valueEnd = 0;
            if (m_text[at] == L'"' || m_text[at] == L'\'') {
                const std::size_t close = m_text.find(m_text[at], at + 1);
                valueBegin = at + 1;
                valueEnd = close == std::wstring_view::npos ? m_text.size() : close;
                at = close == std::wstring_view::npos ? m_text.size() : close + 1;
            } else {
                while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != L'>') ++at;
                valueEnd = at;
            }
            const auto context = valueContext(attribute, valueBegin, valueEnd);
            if (context != PageContext::Markup) {
                add(markup, valueBegin, PageContext::Markup);
                add(valueBegin, valueEnd, context);
                markup = valueEnd;
            }
        }
        const std::size_t end = at < m_text.size() ? at + 1 : m_text.size();
        add(markup, end, PageContext::Markup);
        if (closing) return end;

        switch (rawTextOf(name)) {
            case RawText::None:
                return end;
            case RawText::Script: {
                const std::size_t close = closingTag(m_text, end, L"script");
                add(end, close, PageContext::Script);
                return close;
            }
            case RawText::Style: {
                const std::size_t close = closingTag(m_text, end, L"style");
                add(end, close, PageContext::Style);
                return close;
            }
            case RawText::Text:
                return closingTag(m_text, end, name);
        }
        return end;
    }

    // An event handler's value is script, a style value style, an address
    // that runs script ("javascript:...") script; any other value is markup.
    PageContext valueContext(const std::wstring& attribute, std::size_t begin, std::size_t end) const {
        if (attribute.size() > 2 && attribute.starts_with(L"on")) return PageContext::Script;
        if (attribute == L"style") return PageContext::Style;
        std::size_t at = begin;
        while (at < end && isSpace(m_text[at])) ++at;
        if (end - at >= 11 && startsWithNoCase(m_text, at, L"javascript:")) return PageContext::Script;
        return PageContext::Markup;
    }

    std::wstring_view m_text;
    std::vector<ContextSpan> m_spans;
};

}  // namespace

std::vector<ContextSpan> pageContexts(const std::wstring& text) { return Scanner(text).run(); }

}  // namespace qk::engine
