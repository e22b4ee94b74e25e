/*
 * Splits a page into the spans where link patterns may look (tag markup, script and style) and
 * records every tag it passes. A Scanner walks the text once from each "<". A comment is skipped
 * to its "-->". A letter or "/" after "<" starts a tag, whose attributes are read one by one. The
 * content of a raw-text element is jumped over to its closing tag, and is added as script or style
 * context only for those two elements. Spans go through add in text order and touching spans of
 * one context are merged, so the PageLayout comes out sorted and without overlaps. One template
 * serves wide text and UTF-8 bytes alike.
 */
#include "engine/page_contexts.h"

#include <string_view>

#include "platform/text.h"

namespace qk::engine {
namespace {

// The scanner reads a page as wide characters or as UTF-8 bytes alike: all it
// looks for is ASCII, and no byte of a longer UTF-8 sequence is ASCII.
template <typename Char>
bool isSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

template <typename Char>
bool isAsciiLetter(Char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `prefix` is lower case ASCII.
template <typename Char>
bool startsWithNoCase(std::basic_string_view<Char> text, std::size_t at, std::string_view prefix) {
    // Written as a difference, not a sum: every caller keeps `at` within the text, so this cannot
    // wrap, and a text shorter than the prefix fails here before any character is read.
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only the page character is lowered; the prefix is lower case already.
        if (lowerAscii(text[at + i]) != static_cast<Char>(prefix[i])) return false;
    }
    return true;
}

// `name` as it stands in the page is `lowerName` in any ASCII letter case.
template <typename Char>
bool isNamed(std::basic_string_view<Char> name, std::string_view lowerName) {
    // The lengths must match, so "scripts" or "scr" never count as "script".
    return name.size() == lowerName.size() && startsWithNoCase(name, 0, lowerName);
}

// Where the element whose content starts at `from` ends: the "<" of its
// closing tag "</name", or the end of the text.
template <typename Char>
std::size_t closingTag(std::basic_string_view<Char> text, std::size_t from, std::string_view name) {
    // Each "<" is tried in turn; one not followed by "/" cannot start a closing tag.
    for (std::size_t at = text.find('<', from); at != text.npos; at = text.find('<', at + 1)) {
        if (at + 1 >= text.size() || text[at + 1] != '/') continue;
        const std::size_t after = at + 2 + name.size();
        // The name must be followed by a non-letter or the end of the text, so "</scripts" does
        // not close a script. For "style" at "</style>", `after` is at + 7, the ">".
        if (startsWithNoCase(text, at + 2, name) && (after >= text.size() || !isAsciiLetter(text[after]))) return at;
    }
    // With no closing tag the element runs to the end of the text, and so does its context.
    return text.size();
}

// Elements whose content is raw text: scripts and styles are looked at in
// their own context, the others never.
enum class RawText { None, Script, Style, Text };

struct RawTextElement {
    RawText kind = RawText::None;
    std::string_view name;  // lower case
};

template <typename Char>
RawTextElement rawTextOf(std::basic_string_view<Char> name) {
    // Script and Style content gets its own context. The content of the four Text elements gets
    // none, so no link is looked for there.
    static constexpr RawTextElement Elements[] = {{RawText::Script, "script"}, {RawText::Style, "style"},
                                                  {RawText::Text, "textarea"}, {RawText::Text, "title"},
                                                  {RawText::Text, "xmp"},      {RawText::Text, "plaintext"}};
    for (const auto& element : Elements) {
        if (isNamed(name, element.name)) return element;
    }
    // Any other name gives kind None: an ordinary element whose content is scanned for tags.
    return {};
}

template <typename Char>
class Scanner {
public:
    using View = std::basic_string_view<Char>;

    // The scanner writes straight into the caller's vectors; clearing them keeps their capacity
    // from page to page.
    Scanner(View text, PageLayout& layout) : m_text(text), m_spans(layout.contexts), m_tags(layout.tags) {
        m_spans.clear();
        m_tags.clear();
    }

    void run() {
        std::size_t at = 0;
        static constexpr Char CommentEnd[] = {'-', '-', '>'};
        while ((at = m_text.find('<', at)) != View::npos) {
            // "<!--" starts a comment. Scanning resumes just after "-->", or at the end for an
            // unclosed one, so nothing inside a comment gets a context.
            if (at + 3 < m_text.size() && m_text[at + 1] == '!' && m_text[at + 2] == '-' && m_text[at + 3] == '-') {
                const std::size_t end = m_text.find(View(CommentEnd, 3), at + 4);
                at = end == View::npos ? m_text.size() : end + 3;
            } else if (at + 1 < m_text.size() && (isAsciiLetter(m_text[at + 1]) || m_text[at + 1] == '/')) {
                at = tag(at);
            } else {
                // "<" followed by anything else ("< ", "<!DOCTYPE", "<3") is passed by one
                // character.
                ++at;
            }
        }
    }

private:
    void add(std::size_t begin, std::size_t end, PageContext context) {
        // Empty ranges add nothing, such as an empty quoted value or a script element with no
        // content.
        if (begin >= end) return;
        // Touching spans of one context merge: "<a><b>" gives one Markup span [0, 6) rather than
        // [0, 3) and [3, 6).
        if (!m_spans.empty() && m_spans.back().context == context && m_spans.back().end == begin) {
            m_spans.back().end = end;
        } else {
            m_spans.push_back({begin, end, context});
        }
    }

    // The tag starting at `start` ("<"); returns where scanning goes on.
    std::size_t tag(std::size_t start) {
        std::size_t at = start + 1;
        const bool closing = m_text[at] == '/';
        if (closing) ++at;
        const std::size_t nameBegin = at;
        while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != '>' && m_text[at] != '/') ++at;
        const View name = m_text.substr(nameBegin, at - nameBegin);
        // Where the tag's markup not yet added begins. Each script or style value splits the tag's
        // markup around it.
        std::size_t markup = start;  // markup not yet added
        while (at < m_text.size() && m_text[at] != '>') {
            if (isSpace(m_text[at]) || m_text[at] == '/') {
                ++at;
                continue;
            }
            const std::size_t nameStart = at;
            // The attribute name also ends at "=" or ">", and at a "/" after its first character.
            while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != '=' && m_text[at] != '>' &&
                   (at == nameStart || m_text[at] != '/')) {
                ++at;
            }
            const View attribute = m_text.substr(nameStart, at - nameStart);
            std::size_t look = at;
            while (look < m_text.size() && isSpace(m_text[look])) ++look;
            // No "=" follows: an attribute without a value. Scanning goes on from the end of its
            // name.
            if (look >= m_text.size() || m_text[look] != '=') continue;
            at = look + 1;
            while (at < m_text.size() && isSpace(m_text[at])) ++at;
            // An "=" at the very end of the text has no value to read.
            if (at >= m_text.size()) break;
            std::size_t valueBegin = at;
            std::size_t valueEnd = 0;
            // A quoted value runs to the next quote of the same kind and excludes both quotes. An
            // unclosed quote takes the rest of the text, which also ends the tag.
            if (m_text[at] == '"' || m_text[at] == '\'') {
                const std::size_t close = m_text.find(m_text[at], at + 1);
                valueBegin = at + 1;
                valueEnd = close == View::npos ? m_text.size() : close;
                at = close == View::npos ? m_text.size() : close + 1;
            } else {
                while (at < m_text.size() && !isSpace(m_text[at]) && m_text[at] != '>') ++at;
                valueEnd = at;
            }
            // Markup values stay inside the surrounding markup span. For `<a onclick="f()">` the
            // spans are Markup [0, 12), Script [12, 15) and Markup [15, 17).
            const auto context = valueContext(attribute, valueBegin, valueEnd);
            if (context != PageContext::Markup) {
                add(markup, valueBegin, PageContext::Markup);
                add(valueBegin, valueEnd, context);
                markup = valueEnd;
            }
        }
        // A tag without ">" runs to the end of the text.
        const std::size_t end = at < m_text.size() ? at + 1 : m_text.size();
        add(markup, end, PageContext::Markup);
        // Closing tags are recorded too. The name length is taken as the name stands in the page.
        m_tags.push_back({start, end, name.size(), closing});
        // A closing tag never opens raw text.
        if (closing) return end;

        const RawTextElement element = rawTextOf(name);
        switch (element.kind) {
            case RawText::None:
                return end;
            case RawText::Script: {
                // Script content runs from after ">" to the "<" of "</script". Scanning resumes at
                // that "<", so the closing tag is itself scanned and recorded.
                const std::size_t close = closingTag(m_text, end, element.name);
                add(end, close, PageContext::Script);
                return close;
            }
            case RawText::Style: {
                const std::size_t close = closingTag(m_text, end, element.name);
                add(end, close, PageContext::Style);
                return close;
            }
            case RawText::Text:
                // The content of textarea, title and the like is skipped with no context: scanning
                // jumps to its closing tag.
                return closingTag(m_text, end, element.name);
        }
        return end;
    }

    // An event handler's value is script, a style value style, an address
    // that runs script ("javascript:...") script; any other value is markup.
    // `attribute` is the name as it stands in the page.
    PageContext valueContext(View attribute, std::size_t begin, std::size_t end) const {
        // "on" must be followed by at least one more character: "onclick" counts, an attribute
        // named just "on" does not.
        if (attribute.size() > 2 && startsWithNoCase(attribute, 0, "on")) return PageContext::Script;
        if (isNamed(attribute, "style")) return PageContext::Style;
        std::size_t at = begin;
        while (at < end && isSpace(m_text[at])) ++at;
        // Leading spaces of the value are skipped. The remaining value must hold the 11 characters
        // of "javascript:", compared in any ASCII letter case.
        if (end - at >= 11 && startsWithNoCase(m_text, at, "javascript:")) return PageContext::Script;
        return PageContext::Markup;
    }

    View m_text;
    std::vector<ContextSpan>& m_spans;
    std::vector<TagSpan>& m_tags;
};

}  // namespace

PageLayout pageLayout(const std::wstring& text) {
    PageLayout layout;
    pageLayout(text, layout);
    return layout;
}

// Offsets are indices of wchar_t in the wide text.
void pageLayout(const std::wstring& text, PageLayout& layout) { Scanner<wchar_t>(text, layout).run(); }

// Offsets are byte positions in the UTF-8 text.
void pageLayout(const std::string& text, PageLayout& layout) { Scanner<char>(text, layout).run(); }

}  // namespace qk::engine
