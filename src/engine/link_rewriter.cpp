#include "engine/link_rewriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "engine/page_contexts.h"
#include "http/page_text.h"
#include "platform/counting_iterator.h"
#include "platform/text.h"
#include "platform/url_util.h"

namespace qk::engine {

namespace {

// Kinds a pattern yields besides the task kinds (the first seven are those).
enum class LinkKind { Html, Css, Js, Rss, Image, Media, Font, LinkTag, BaseHref, SrcSet, CssUrl };

enum class Shape {
    Regex,                // the expression
    TagAttribute,         // "<\\s*TAG[^>]*ATTR\\s*=\\s*VALUE[^>]*>"
    TagAttributeWithDot,  // the same, with a "." in the value
    Anchor,               // the same for <a>, up to its closing "</a>"
    Attribute,            // "\\s(NAME|NAME...)\\s*=\\s*VALUE" inside a tag
};

struct LinkPattern {
    std::wstring_view expression;  // capture group 1 is the link; entry 18 has the anchor text as group 2
    LinkKind kind;
    // Where in a page the link may stand: script patterns only in scripts,
    // style patterns only in styles, tag patterns only in markup. A style
    // sheet is all style and a script all script.
    PageContext context;
    // The word an expression beginning with "\<" starts with: a match can only
    // start where the word stands, so only those places are tried.
    std::wstring_view word = {};
    bool endsWithClosingAnchor = false;  // every match ends with "</a>"
    // An attribute: the match counts only inside a tag of one of these names
    // (separated by spaces). Empty: anywhere.
    std::wstring_view tags = {};
    // How a match is found: by the expression, or by a scan of the tag that
    // finds exactly what the expression would (see matchTagAttribute and
    // matchAttribute); `attribute` names the attribute(s) of such a scan.
    Shape shape = Shape::Regex;
    std::wstring_view attribute = {};
};

// Applied in this order; each works on the text as the entries before it left it,
// and never on a link an entry before it has rewritten.
// "@import" is matched without a leading start-of-word assertion: "@" is not a
// word character, so with one the style-sheet imports would never be found.
// The entries after the page links take the markup of today's pages: image
// candidates, lazy images, video, audio, frames, refreshes and every CSS url().
// An attribute's value stands in double, single or no quotes ("(?|" numbers
// the three alternatives' groups alike, so group 1 is the value).
constexpr std::array<LinkPattern, 27> Patterns = {{
    {LR"re(<\s*base[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::BaseHref, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"href"},
    {LR"re(@import\s*[^"'\(]*[\(]?(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\)\s]*)[\\]?[\"\']?)[\)]?)re", LinkKind::Css, PageContext::Style, {}, false, {}, Shape::Regex, {}},
    {LR"re(\<content\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"content", false, {}, Shape::Regex, {}},
    {LR"re(\<background\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"background", false, {}, Shape::Regex, {}},
    {LR"re(\<background-image\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"background-image", false, {}, Shape::Regex, {}},
    {LR"re(\<list-style-image\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"list-style-image", false, {}, Shape::Regex, {}},
    {LR"re(<\s*link[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::LinkTag, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"href"},
    {LR"re(<\s*script[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Js, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"src"},
    {LR"re(\<background\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?))re", LinkKind::Image, PageContext::Markup, L"background", false, {}, Shape::Regex, {}},
    {LR"re(<\s*img[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Image, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"src"},
    {LR"re(\.src\s*=\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+))re", LinkKind::Image, PageContext::Script, {}, false, {}, Shape::Regex, {}},
    {LR"re(<\s*embed[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"src"},
    {LR"re(<\s*param[^>]*value\s*=\s*(?|"([^"\.]*\.[^"]*)"|'([^'\.]*\.[^']*)'|[\\]?[\"\']?([^"'>\s\.]*\.[^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup, {}, false, {}, Shape::TagAttributeWithDot, L"value"},
    {LR"re(<\s*bgsound[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup, {}, false, {}, Shape::TagAttribute, L"src"},
    {LR"re(\<location.href\s*=\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+))re", LinkKind::Html, PageContext::Script, L"location", false, {}, Shape::Regex, {}},
    {LR"re(\<open\s*\(\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+)[^)]*\))re", LinkKind::Html, PageContext::Script, L"open", false, {}, Shape::Regex, {}},
    {LR"re(\<location.replace\s*\(\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+)[^)]*\))re", LinkKind::Html, PageContext::Script, L"location", false, {}, Shape::Regex, {}},
    {LR"re(<\s*a[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>([^<]+|.*?)?<[\\]?/a\s*>)re", LinkKind::Html, PageContext::Markup, {}, true, {}, Shape::Anchor, L"href"},
    {LR"re(\s(?:srcset|data-srcset)\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::SrcSet, PageContext::Markup, {}, false, L"img source", Shape::Attribute, L"srcset data-srcset"},
    {LR"re(\s(?:data-src|data-original|data-lazy-src)\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"img source", Shape::Attribute, L"data-src data-original data-lazy-src"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"img", Shape::Attribute, L"src"},
    {LR"re(\sposter\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"video", Shape::Attribute, L"poster"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Media, PageContext::Markup, {}, false, L"video audio source track embed", Shape::Attribute, L"src"},
    {LR"re(\sdata\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Media, PageContext::Markup, {}, false, L"object", Shape::Attribute, L"data"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Html, PageContext::Markup, {}, false, L"iframe", Shape::Attribute, L"src"},
    {LR"re(<\s*meta\b[^>]*\scontent\s*=\s*["']?\s*\d*\s*[;,]\s*url\s*=\s*['"]?([^"'>\s]*))re", LinkKind::Html, PageContext::Markup, {}, false, {}, Shape::Regex, {}},
    {LR"re(\<url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?["']?([^"'\)\s]*)[\\]?["']?)\s*\))re", LinkKind::CssUrl, PageContext::Style, L"url", false, {}, Shape::Regex, {}},
}};

constexpr auto Syntax = boost::regex::perl;

// How a text character compares with a lower-case ASCII letter of a pattern
// under icase: letters fold to lower case, and the two characters whose lower
// case is an ASCII letter fold to it; no other character can match.
constexpr wchar_t foldForWord(wchar_t c) {
    if (c < 0x80) return lowerAscii(c);
    if (c == 0x0130) return L'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c == 0x212A) return L'k';  // KELVIN SIGN
    return 0;
}

// The same for a byte of UTF-8: those two characters take several bytes,
// which wordEnd compares together.
constexpr wchar_t foldForWord(char c) {
    return static_cast<unsigned char>(c) < 0x80 ? lowerAscii(static_cast<wchar_t>(c)) : 0;
}

// The UTF-8 bytes of the character beyond ASCII that folds to `letter`, or nothing.
constexpr std::string_view utf8FoldingTo(wchar_t letter) {
    if (letter == L'i') return "\xC4\xB0";
    if (letter == L'k') return "\xE2\x84\xAA";
    return {};
}

// Copies an expression, passing each ASCII letter outside escapes and
// character sets to `letter` and each "." there to `dot`.
template <typename String, typename Letter, typename Dot>
String rewrittenExpression(std::wstring_view expression, Letter letter, Dot dot) {
    String out;
    out.reserve(expression.size() * 2);
    using Char = typename String::value_type;
    auto copy = [&](wchar_t c) { out += static_cast<Char>(c); };  // the expressions are ASCII
    bool inSet = false;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const wchar_t c = expression[i];
        if (c == L'\\' && i + 1 < expression.size()) {
            copy(c);
            copy(expression[++i]);
        } else if (inSet) {
            copy(c);
            if (c == L']') inSet = false;
        } else if (c == L'[') {
            copy(c);
            inSet = true;
            // A "]" or "^]" right at the start belongs to the set.
            if (i + 1 < expression.size() && expression[i + 1] == L'^') copy(expression[++i]);
            if (i + 1 < expression.size() && expression[i + 1] == L']') copy(expression[++i]);
        } else if (c == L'(' && i + 1 < expression.size() && expression[i + 1] == L'?') {
            // "(?:", "(?|", "(?!", "(?=": the letter-free group syntax stays.
            copy(c);
            copy(expression[++i]);
        } else if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) {
            letter(out, static_cast<wchar_t>(c | 0x20));
        } else if (c == L'.') {
            dot(out);
        } else {
            copy(c);
        }
    }
    return out;
}

// The expression with every ASCII letter outside escapes and character sets
// matched in either case ("img" -> "[iI][mM][gG]"). The patterns are meant to
// ignore letter case; spelt out like this they need no case folding of every
// character the matcher examines, which made it several times slower.
std::wstring ignoringCase(std::wstring_view expression) {
    return rewrittenExpression<std::wstring>(
        expression,
        [](std::wstring& out, wchar_t lower) {
            // Every character that folds to the letter, as foldForWord says.
            out += L'[';
            out += lower;
            out += static_cast<wchar_t>(lower - 0x20);
            for (wchar_t other : {wchar_t{0x0130}, wchar_t{0x212A}}) {
                if (foldForWord(other) == lower) out += other;
            }
            out += L']';
        },
        [](std::wstring& out) { out += L'.'; });
}

// The same expression for a page held as UTF-8, matching what the wide one
// matches in the page's characters: a character beyond ASCII that folds to a
// letter is its bytes, and "." is one character, however many bytes it takes
// (a lone byte that does not decode counts as one).
std::string ignoringCaseInUtf8(std::wstring_view expression) {
    return rewrittenExpression<std::string>(
        expression,
        [](std::string& out, wchar_t lower) {
            const std::string_view other = utf8FoldingTo(lower);
            if (!other.empty()) out += "(?:";
            out += '[';
            out += static_cast<char>(lower);
            out += static_cast<char>(lower - 0x20);
            out += ']';
            if (other.empty()) return;
            out += '|';
            for (const char byte : other) {
                static constexpr char Hex[] = "0123456789ABCDEF";
                const auto value = static_cast<unsigned char>(byte);
                out += "\\x";
                out += Hex[value >> 4];
                out += Hex[value & 0xF];
            }
            out += ')';
        },
        [](std::string& out) { out += R"((?:[\x00-\x7F]|[\xC0-\xFF][\x80-\xBF]*|[\x80-\xBF]))"; });
}

template <typename Char>
boost::basic_regex<Char> compile(std::wstring_view expression) {
    if constexpr (std::is_same_v<Char, wchar_t>) {
        return boost::wregex(ignoringCase(expression), Syntax);
    } else {
        return boost::regex(ignoringCaseInUtf8(expression), Syntax);
    }
}

template <typename Char>
struct CompiledPatterns {
    std::array<boost::basic_regex<Char>, Patterns.size()> entries;

    CompiledPatterns() {
        for (std::size_t i = 0; i < Patterns.size(); ++i) {
            entries[i] = compile<Char>(Patterns[i].expression);
        }
    }
};

// Compiled once for the run, for wide text and for UTF-8: a compiled
// expression may be shared by threads that search with it at the same time
// (each with its own match results).
template <typename Char>
const CompiledPatterns<Char>& patterns() {
    static const CompiledPatterns<Char> compiled;
    return compiled;
}

template <typename Char>
using Match = boost::match_results<BasicCountingIterator<Char>>;

constexpr std::size_t npos = std::string_view::npos;

// Where `word` (lower case ASCII) standing at `at` in any letter case ends
// (before `end`), or npos.
inline std::size_t wordEnd(std::wstring_view text, std::size_t at, std::size_t end, std::wstring_view word) {
    if (at > end || end - at < word.size()) return npos;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (foldForWord(text[at + i]) != word[i]) return npos;
    }
    return at + word.size();
}

inline std::size_t wordEnd(std::string_view text, std::size_t at, std::size_t end, std::wstring_view word) {
    if (at > end) return npos;
    for (const wchar_t letter : word) {
        if (at >= end) return npos;
        if (foldForWord(text[at]) == letter) {
            ++at;
            continue;
        }
        const std::string_view other = utf8FoldingTo(letter);
        if (other.empty() || end - at < other.size() || text.substr(at, other.size()) != other) return npos;
        at += other.size();
    }
    return at;
}

// Whether a character beyond ASCII that folds to a letter stands in `text`.
bool hasFoldingBytes(std::wstring_view) { return false; }  // wide text: one character each

bool hasFoldingBytes(std::string_view text) {
    return text.find(utf8FoldingTo(L'i')) != npos || text.find(utf8FoldingTo(L'k')) != npos;
}

// The characters (or in UTF-8 the first bytes of those) that fold to one
// character of a word, as foldForWord says: itself, the upper case of a
// letter, and for "i" and "k" one more beyond ASCII.
template <typename Char>
class FoldsTo {
public:
    constexpr explicit FoldsTo(wchar_t c)
        : m_lower(static_cast<Char>(c)),
          m_upper(static_cast<Char>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c)),
          m_other(beyondAscii(c)) {}
    [[nodiscard]] constexpr bool operator()(Char c) const { return c == m_lower || c == m_upper || c == m_other; }

private:
    static constexpr Char beyondAscii(wchar_t c) {
        if constexpr (std::is_same_v<Char, wchar_t>) {
            return c == L'i' ? wchar_t{0x0130} : c == L'k' ? wchar_t{0x212A} : c;
        } else {
            const std::string_view other = utf8FoldingTo(c);
            return other.empty() ? static_cast<char>(c) : other[0];
        }
    }

    Char m_lower;
    Char m_upper;
    Char m_other;
};

// Beyond ASCII only the two characters foldForWord names fold to anything.
static_assert([] {
    for (const wchar_t letter : std::wstring_view(L"abcdefghijklmnopqrstuvwxyz/+-")) {
        const FoldsTo<wchar_t> folds(letter);
        for (wchar_t c = 0; c < 0x80; ++c) {
            if (folds(c) != (foldForWord(c) == letter)) return false;
        }
        for (const wchar_t c : {wchar_t{0x0130}, wchar_t{0x212A}, wchar_t{0x0131}, wchar_t{0x017F}}) {
            if (folds(c) != (foldForWord(c) == letter)) return false;
        }
    }
    return true;
}());

// Finds a word (lower case ASCII) in any letter case as Horspool's search
// does: each try compares the character under the word's end, and moves on by
// as much as that character allows.
class WordFinder {
public:
    constexpr WordFinder() = default;
    constexpr explicit WordFinder(std::wstring_view word) : m_word(word) {
        m_shift.fill(static_cast<std::uint8_t>(word.size()));
        for (std::size_t i = 0; i + 1 < word.size(); ++i) {
            m_shift[static_cast<std::size_t>(word[i])] = static_cast<std::uint8_t>(word.size() - 1 - i);
        }
    }

    // Next place at or after `from`, before `end`, where the word stands.
    // In UTF-8 the word is longer where a character beyond ASCII stands for
    // one of its letters: `withFolds` when [from, end) may have one of those,
    // so that every place is tried.
    template <typename Char>
    [[nodiscard]] std::size_t find(std::basic_string_view<Char> text, std::size_t from, std::size_t end,
                                   bool withFolds = false) const {
        if (withFolds) {
            for (std::size_t at = from; at < end; ++at) {
                if (wordEnd(text, at, end, m_word) != npos) return at;
            }
            return npos;
        }
        const std::size_t length = m_word.size();
        if (end < length) return npos;
        for (std::size_t at = from; at <= end - length;) {
            // foldForWord gives a character below 0x80.
            const wchar_t last = foldForWord(text[at + length - 1]);
            if (last == m_word.back() && wordEnd(text, at, end, m_word) != npos) return at;
            at += m_shift[static_cast<std::size_t>(last)];
        }
        return npos;
    }

private:
    std::wstring_view m_word;
    std::array<std::uint8_t, 0x80> m_shift{};
};

// A part of the text: [begin, end); for a rewritten link, the length of the
// link it replaced.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t original = 0;
};

// One change of a pass over the text: [begin, end) became `length` characters.
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t length = 0;
};

// Moves spans of the text before `edits` to where they lie after them. Both
// are sorted. A quoted link can run on past the end of its tag, so that its
// edit takes in the border of a span: such a border moves to the end of what
// replaced the link, and a tag whose start was taken in is gone (left empty).
template <typename SpanType>
void remap(std::vector<SpanType>& spans, const std::vector<Edit>& edits) {
    if (edits.empty()) return;
    std::size_t next = 0;
    std::ptrdiff_t delta = 0;
    // Where `position` lies after the edits, and whether it was within one.
    auto moved = [&](std::size_t position) {
        for (; next < edits.size() && edits[next].end <= position; ++next) {
            delta += static_cast<std::ptrdiff_t>(edits[next].length) -
                     static_cast<std::ptrdiff_t>(edits[next].end - edits[next].begin);
        }
        const bool inside = next < edits.size() && edits[next].begin < position;
        const std::size_t at = inside ? edits[next].begin + edits[next].length : position;
        return std::pair{static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + delta), inside};
    };
    for (auto& span : spans) {
        const auto [begin, beginInside] = moved(span.begin);
        span.begin = begin;
        span.end = moved(span.end).first;
        if constexpr (std::is_same_v<SpanType, TagSpan>) {
            if (beginInside) span.end = span.begin;
        }
    }
}

// True when [begin, end) overlaps one of `spans` (sorted); `next` walks along
// them for positions that only grow.
bool overlaps(const std::vector<Span>& spans, std::size_t& next, std::size_t begin, std::size_t end) {
    while (next < spans.size() && spans[next].end <= begin && spans[next].begin < begin) ++next;
    if (next >= spans.size()) return false;
    const Span& span = spans[next];
    return span.begin < std::max(end, begin + 1) && begin < std::max(span.end, span.begin + 1);
}

// True when `position` lies in a part of the page of `context`; `next` walks
// along the parts for positions that only grow.
bool standsIn(const std::vector<ContextSpan>& contexts, std::size_t& next, std::size_t position, PageContext context) {
    while (next < contexts.size() && contexts[next].end <= position) ++next;
    return next < contexts.size() && contexts[next].begin <= position && contexts[next].context == context;
}

// A tag's name (as it stands in the page) starts with `prefix` (lower case) in
// any ASCII letter case, as the page scanner compares names.
template <typename Char>
bool nameStartsWith(std::basic_string_view<Char> name, std::wstring_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (static_cast<wchar_t>(lowerAscii(name[i])) != prefix[i]) return false;
    }
    return true;
}

// A font or an image, by the extension of a CSS url().
TaskKind cssUrlKind(const std::wstring& link) {
    static constexpr std::array<std::wstring_view, 5> FontExtensions = {L".woff2", L".woff", L".ttf", L".otf", L".eot"};
    const std::wstring extension = UrlUtil::getExtension(link.substr(0, link.find_first_of(L"?#")));
    for (const auto font : FontExtensions) {
        if (equalsIgnoreCase(extension, font)) return TaskKind::Font;
    }
    return TaskKind::Image;
}

// The addresses of an image candidate list ("a.jpg 1x, b.jpg 2x" or "s.jpg
// 480w, l.jpg 800w") standing at [begin, end) of `text`, in order: each is
// passed to `add` as its own [begin, end). Descriptors, commas and spaces are
// not addresses.
template <typename Char, typename Add>
void forEachCandidate(std::basic_string_view<Char> text, std::size_t begin, std::size_t end, Add add) {
    auto isSpace = [](Char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::size_t at = begin;
    while (at < end) {
        while (at < end && (isSpace(text[at]) || text[at] == ',')) ++at;
        if (at == end) break;
        std::size_t valueEnd = at;
        while (valueEnd < end && !isSpace(text[valueEnd])) ++valueEnd;
        std::size_t urlEnd = valueEnd;
        while (urlEnd > at && text[urlEnd - 1] == ',') --urlEnd;
        add(at, urlEnd);
        at = urlEnd;
        if (urlEnd != valueEnd) continue;  // the commas behind it end the candidate
        // The descriptors, up to the comma that ends the candidate.
        int depth = 0;
        while (at < end && (text[at] != ',' || depth > 0)) {
            if (text[at] == '(') ++depth;
            if (text[at] == ')' && depth > 0) --depth;
            ++at;
        }
    }
}

// What "\\s" takes (no character beyond ASCII, so no byte of one in UTF-8).
template <typename Char>
bool isRegexSpace(Char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The closing "</a>" (or "<\\/a>") at `at`: its end, or npos.
template <typename Char>
std::size_t closingAnchorAt(std::basic_string_view<Char> text, std::size_t at, std::size_t end) {
    std::size_t i = at + 1;
    if (i < end && text[i] == '\\') ++i;
    if (i >= end || text[i] != '/') return npos;
    ++i;
    if (i >= end || (text[i] != 'a' && text[i] != 'A')) return npos;
    ++i;
    while (i < end && isRegexSpace(text[i])) ++i;
    return i < end && text[i] == '>' ? i + 1 : npos;
}

// End of the last closing anchor tag, or 0. A page link ends with one, so no
// match of its pattern lies behind it: searching only up to there finds the
// same matches and spares the hopeless tail of a page full of unclosed tags.
template <typename Char>
std::size_t endOfLastClosingAnchor(std::basic_string_view<Char> text, const std::stop_token& stop) {
    for (std::size_t at = text.rfind('<'); at != npos; at = at == 0 ? npos : text.rfind('<', at - 1)) {
        if (const std::size_t end = closingAnchorAt(text, at, text.size()); end != npos) return end;
        if (stop.stop_requested()) throw SearchStopped();
    }
    return 0;
}

// A part of the text one entry searches: [begin, end); `anchored`: a match
// must start at `begin`.
struct Region {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool anchored = false;
};

// The tag name an expression starts with ("<\\s*img..." -> "img"), or nothing.
constexpr std::wstring_view leadingTag(std::wstring_view expression) {
    constexpr std::wstring_view Open = L"<\\s*";
    if (!expression.starts_with(Open)) return {};
    std::size_t end = Open.size();
    while (end < expression.size() && expression[end] >= L'a' && expression[end] <= L'z') ++end;
    return expression.substr(Open.size(), end - Open.size());
}

constexpr auto LeadingTags = [] {
    std::array<std::wstring_view, Patterns.size()> tags{};
    for (std::size_t i = 0; i < Patterns.size(); ++i) tags[i] = leadingTag(Patterns[i].expression);
    return tags;
}();

// The word search of each entry that starts with a word.
constexpr auto WordFinders = [] {
    std::array<WordFinder, Patterns.size()> finders{};
    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        if (!Patterns[i].word.empty()) finders[i] = WordFinder(Patterns[i].word);
    }
    return finders;
}();

// A set of table entries: bit i stands for entry i.
using EntrySet = std::uint32_t;
static_assert(Patterns.size() <= 32);

// One reason for a markup entry to look at a tag: its name is `name` (lower
// case) or, with `prefix`, begins so.
struct TagRule {
    std::wstring_view name;
    bool prefix = false;
    std::size_t entry = 0;
};

// Calls `add` with the rules of the table: an entry that starts with a tag
// looks at every tag whose name begins so, one with names at tags of those names.
template <typename Add>
constexpr void forEachTagRule(Add add) {
    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        if (Patterns[i].context != PageContext::Markup) continue;
        if (!LeadingTags[i].empty()) {
            add(TagRule{LeadingTags[i], true, i});
            continue;
        }
        const std::wstring_view names = Patterns[i].tags;
        for (std::size_t start = 0; start < names.size();) {
            const std::size_t end = std::min(names.find(L' ', start), names.size());
            add(TagRule{names.substr(start, end - start), false, i});
            start = end + 1;
        }
    }
}

constexpr auto TagRules = [] {
    constexpr std::size_t Count = [] {
        std::size_t count = 0;
        forEachTagRule([&](const TagRule&) { ++count; });
        return count;
    }();
    std::array<TagRule, Count> rules{};
    std::size_t next = 0;
    forEachTagRule([&](const TagRule& rule) { rules[next++] = rule; });
    return rules;
}();

// The markup entries that look inside every opening tag, whatever its name.
constexpr EntrySet EveryTagEntries = [] {
    EntrySet entries = 0;
    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        if (Patterns[i].context == PageContext::Markup && LeadingTags[i].empty() && Patterns[i].tags.empty()) {
            entries |= EntrySet{1} << i;
        }
    }
    return entries;
}();

// The rules (bit i for rule i) whose names begin with each letter a to z.
constexpr auto RulesByInitial = [] {
    static_assert(TagRules.size() <= 32);
    std::array<std::uint32_t, 26> rules{};
    for (std::size_t i = 0; i < TagRules.size(); ++i) rules[TagRules[i].name[0] - L'a'] |= std::uint32_t{1} << i;
    return rules;
}();

// The markup entries that look at an opening tag of this name (as it stands
// in the page).
template <typename Char>
EntrySet entriesLookingAt(std::basic_string_view<Char> name) {
    EntrySet entries = EveryTagEntries;
    if (name.empty()) return entries;
    const auto first = static_cast<wchar_t>(lowerAscii(name[0]));
    if (first < L'a' || first > L'z') return entries;
    for (std::uint32_t rules = RulesByInitial[first - L'a']; rules != 0; rules &= rules - 1) {
        const TagRule& rule = TagRules[static_cast<std::size_t>(std::countr_zero(rules))];
        if ((rule.prefix || name.size() == rule.name.size()) && nameStartsWith(name, rule.name)) {
            entries |= EntrySet{1} << rule.entry;
        }
    }
    return entries;
}

// The tags each entry looks at. Named once, on the page as it was read: a
// link rewritten later never renames a tag.
struct TagsLookedAt {
    std::array<std::vector<std::size_t>, Patterns.size()> byEntry;  // indices into the layout's tags, in order

    // Fills `byEntry` and leaves in `tags` only those some entry looks at.
    template <typename Char>
    void assign(std::basic_string_view<Char> text, std::vector<TagSpan>& tags) {
        for (auto& indices : byEntry) indices.clear();
        std::size_t kept = 0;
        for (const TagSpan& tag : tags) {
            if (tag.closing) continue;
            const EntrySet entries = entriesLookingAt(tagName(text, tag));
            if (entries == 0) continue;
            for (EntrySet left = entries; left != 0; left &= left - 1) {
                byEntry[static_cast<std::size_t>(std::countr_zero(left))].push_back(kept);
            }
            tags[kept++] = tag;
        }
        tags.resize(kept);
    }
};

// Where entry `index` can match, in order, into `regions`: for a pattern that
// starts with a tag, the start of every tag whose name begins so (the match may
// run on behind the tag); for another markup pattern, the inside of every
// opening tag (of the entry's names, when it has some); for script and style
// patterns, the parts of the page that are script or style.
void regionsFor(std::size_t index, const PageLayout& layout, const TagsLookedAt& looked, std::size_t searchEnd,
                std::vector<Region>& regions) {
    regions.clear();
    const LinkPattern& entry = Patterns[index];
    if (entry.context != PageContext::Markup) {
        for (const auto& span : layout.contexts) {
            if (span.context == entry.context && span.begin < searchEnd) {
                regions.push_back({span.begin, std::min(span.end, searchEnd), false});
            }
        }
        return;
    }
    const bool anchored = !LeadingTags[index].empty();
    for (const std::size_t i : looked.byEntry[index]) {
        const TagSpan& span = layout.tags[i];
        if (span.begin >= searchEnd || span.begin == span.end) continue;  // an empty tag is gone
        regions.push_back({span.begin, anchored ? searchEnd : std::min(span.end, searchEnd), anchored});
    }
}

// A match of one entry: [begin, end) in all, the link [linkBegin, linkEnd)
// and, for a page link, its anchor text.
struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t linkBegin = 0;
    std::size_t linkEnd = 0;
    bool named = false;
    std::size_t nameBegin = 0;
    std::size_t nameEnd = 0;
};

// The first `c` in [from, end), or npos.
std::size_t findIn(std::wstring_view text, wchar_t c, std::size_t from, std::size_t end) {
    if (from >= end) return npos;
    const wchar_t* const at = std::wmemchr(text.data() + from, c, end - from);
    return at ? static_cast<std::size_t>(at - text.data()) : npos;
}

std::size_t findIn(std::string_view text, char c, std::size_t from, std::size_t end) {
    if (from >= end) return npos;
    const auto* const at = static_cast<const char*>(std::memchr(text.data() + from, c, end - from));
    return at ? static_cast<std::size_t>(at - text.data()) : npos;
}

// What the expression "<\\s*TAG[^>]*ATTR\\s*=\\s*VALUE[^>]*>" finds when tried at
// the "<" of a tag named TAG..., VALUE being a value in double quotes, single
// quotes (with a "." in it for `withDot`), or the old unquoted form
// "[\\]?[\"\']?([^\"'>\\s]*)[\\]?[\"\']?". As the expression does, it takes the
// last ATTR before the tag's first ">" that is followed by a value and a ">".
// With `anchor`, the match goes on to the first closing "</a>" behind the
// tag, and the text between is the link's name.
template <typename Char>
std::optional<Found> matchTagAttribute(std::basic_string_view<Char> text, std::size_t tagBegin, std::size_t nameLength,
                                       std::wstring_view attribute, bool withDot, bool anchor, std::size_t end) {
    const std::size_t first = tagBegin + 1 + nameLength;
    const std::size_t firstGreater = std::min(findIn(text, Char('>'), first, end), end);
    auto hasDot = [&](std::size_t from, std::size_t to) { return findIn(text, Char('.'), from, to) != npos; };
    const FoldsTo<Char> initial(attribute[0]);
    for (std::size_t at = firstGreater; at-- > first;) {
        if (!initial(text[at])) continue;
        const std::size_t nameEnd = wordEnd(text, at, end, attribute);
        if (nameEnd == npos || nameEnd > firstGreater) continue;
        std::size_t q = nameEnd;
        while (q < end && isRegexSpace(text[q])) ++q;
        if (q >= end || text[q] != '=') continue;
        ++q;
        while (q < end && isRegexSpace(text[q])) ++q;
        Found found{tagBegin, 0, 0, 0};
        std::size_t valueEnd = npos;  // where "[^>]*>" starts
        if (q < end && (text[q] == '"' || text[q] == '\'')) {
            const std::size_t close = findIn(text, text[q], q + 1, end);
            if (close != npos && (!withDot || hasDot(q + 1, close)) && findIn(text, '>', close + 1, end) != npos) {
                found.linkBegin = q + 1;
                found.linkEnd = close;
                valueEnd = close + 1;
            }
        }
        if (valueEnd == npos) {
            std::size_t r = q;
            if (r < end && text[r] == '\\') ++r;
            if (r < end && (text[r] == '"' || text[r] == '\'')) ++r;
            const std::size_t valueBegin = r;
            while (r < end && text[r] != '"' && text[r] != '\'' && text[r] != '>' && !isRegexSpace(text[r])) ++r;
            if (withDot && !hasDot(valueBegin, r)) continue;
            found.linkBegin = valueBegin;
            found.linkEnd = r;
            valueEnd = r;
        }
        const std::size_t greater = findIn(text, '>', valueEnd, end);
        if (greater == npos) continue;
        found.end = greater + 1;
        if (anchor) {
            std::size_t close = npos;
            for (std::size_t lt = findIn(text, '<', found.end, end); lt != npos; lt = findIn(text, '<', lt + 1, end)) {
                if ((close = closingAnchorAt(text, lt, end)) != npos) {
                    found.named = true;
                    found.nameBegin = found.end;
                    found.nameEnd = lt;
                    break;
                }
            }
            if (close == npos) return std::nullopt;
            found.end = close;
        }
        return found;
    }
    return std::nullopt;
}

// What the expression "\\s(NAME|...)\\s*=\\s*(?|"([^"]*)"|'([^']*)'|([^\\s"'>]+))"
// finds first in [from, end): a space, then one of `names` (separated by
// spaces, tried in their order), "=" and a quoted or unquoted value.
template <typename Char>
std::optional<Found> matchAttribute(std::basic_string_view<Char> text, std::size_t from, std::size_t end,
                                    std::wstring_view names) {
    for (std::size_t at = from; at < end; ++at) {
        if (!isRegexSpace(text[at])) continue;
        std::size_t start = 0;
        while (start < names.size()) {
            const std::size_t stop = std::min(names.find(' ', start), names.size());
            const std::wstring_view name = names.substr(start, stop - start);
            start = stop + 1;
            std::size_t q = wordEnd(text, at + 1, end, name);
            if (q == npos) continue;
            while (q < end && isRegexSpace(text[q])) ++q;
            if (q >= end || text[q] != '=') continue;
            ++q;
            while (q < end && isRegexSpace(text[q])) ++q;
            if (q >= end) continue;
            if (text[q] == '"' || text[q] == '\'') {
                const std::size_t close = findIn(text, text[q], q + 1, end);
                if (close != npos) return Found{at, close + 1, q + 1, close};
            }
            std::size_t r = q;
            while (r < end && text[r] != '"' && text[r] != '\'' && text[r] != '>' && !isRegexSpace(text[r])) ++r;
            if (r > q) return Found{at, r, q, r};
        }
    }
    return std::nullopt;
}

// The characters of a part of the page (decoded from UTF-8).
void assignCharacters(std::wstring& out, std::wstring_view part) { out.assign(part); }

void assignCharacters(std::wstring& out, std::string_view part) {
    out.clear();
    http::appendPageCharacters(part, out);
}

// Appends a link's replacement to the text being built (as UTF-8).
void appendReplacement(std::wstring& out, const std::wstring& replacement) { out += replacement; }

void appendReplacement(std::string& out, const std::wstring& replacement) { http::appendPageText(replacement, out); }

// Moves `begin` and `end` past the characters at either end of [begin, end)
// that std::iswspace takes.
void trimSpaces(std::wstring_view text, std::size_t& begin, std::size_t& end) {
    while (begin < end && std::iswspace(static_cast<std::wint_t>(text[begin]))) ++begin;
    while (end > begin && std::iswspace(static_cast<std::wint_t>(text[end - 1]))) --end;
}

void trimSpaces(std::string_view text, std::size_t& begin, std::size_t& end) {
    // The length of the character at `at`, when it ends by `to` and is a
    // space; a byte that does not decode is none.
    auto spaceAt = [&](std::size_t at, std::size_t to) -> std::size_t {
        char32_t code = 0;
        const std::size_t length = utf8Sequence(text.substr(0, to), at, code);
        return length > 0 && std::iswspace(static_cast<std::wint_t>(code)) ? length : 0;
    };
    while (begin < end) {
        const std::size_t length = spaceAt(begin, end);
        if (length == 0) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t last = end - 1;
        while (last > begin && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
        if (spaceAt(last, end) != end - last) break;
        end = last;
    }
}

// Whether the tag has the type `value` (lower case) in any letter case:
// what the expression "type\\s*=\\s*[\"\']?(VALUE)" finds, tried where
// "type" stands.
template <typename Char>
bool hasType(std::basic_string_view<Char> tag, std::wstring_view value) {
    constexpr std::wstring_view Type = L"type";
    static constexpr WordFinder TypeFinder(Type);
    for (std::size_t at = TypeFinder.find(tag, 0, tag.size()); at != npos;
         at = TypeFinder.find(tag, at + 1, tag.size())) {
        std::size_t q = at + Type.size();
        while (q < tag.size() && isRegexSpace(tag[q])) ++q;
        if (q >= tag.size() || tag[q] != '=') continue;
        ++q;
        while (q < tag.size() && isRegexSpace(tag[q])) ++q;
        // The value starts with a letter: an optional quote before it is there or not.
        if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) ++q;
        if (wordEnd(tag, q, tag.size(), value) != npos) return true;
    }
    return false;
}

// The words of the tag's attribute `name`, lower case ("shortcut icon" ->
// both): the value that "\\sNAME\\s*=\\s*VALUE" finds first.
template <typename Char>
std::vector<std::wstring> attributeWords(std::basic_string_view<Char> tag, std::wstring_view name) {
    const auto found = matchAttribute(tag, 0, tag.size(), name);
    if (!found) return {};
    std::wstring value;
    assignCharacters(value, tag.substr(found->linkBegin, found->linkEnd - found->linkBegin));
    for (auto& c : value) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    std::vector<std::wstring> words;
    std::size_t start = 0;
    while ((start = value.find_first_not_of(L" \t\r\n\f", start)) != std::wstring::npos) {
        const std::size_t end = std::min(value.find_first_of(L" \t\r\n\f", start), value.size());
        words.push_back(value.substr(start, end - start));
        start = end;
    }
    return words;
}

// What a <link> tag fetches: its type decides, and without a known type its rel.
template <typename Char>
TaskKind linkTagKind(std::basic_string_view<Char> tag) {
    if (hasType(tag, L"text/css")) return TaskKind::Css;
    if (hasType(tag, L"application/rss+xml")) return TaskKind::Rss;
    const auto rel = attributeWords(tag, L"rel");
    auto has = [](const std::vector<std::wstring>& words, std::wstring_view word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (has(rel, L"stylesheet")) return TaskKind::Css;
    if (has(rel, L"icon") || has(rel, L"apple-touch-icon") || has(rel, L"apple-touch-icon-precomposed")) {
        return TaskKind::Image;
    }
    if (has(rel, L"preload")) {
        const auto as = attributeWords(tag, L"as");
        if (has(as, L"image")) return TaskKind::Image;
        if (has(as, L"font")) return TaskKind::Font;
        if (has(as, L"style")) return TaskKind::Css;
        if (has(as, L"script")) return TaskKind::Js;
    }
    if (has(rel, L"alternate") && hasType(tag, L"application/atom+xml")) return TaskKind::Rss;
    return TaskKind::Html;
}

// A match an entry rewrites: its value at [begin, end) is replaced by the
// replacements of its links (the workspace's links up to `linksEnd`, from the
// previous rewrite's), the text around them kept; a <base href> is blanked.
struct Rewrite {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t linksEnd = 0;
};

struct Place {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// What one rewrite works with besides the text and the table. Each thread
// keeps one from page to page, so that its buffers are allocated once.
template <typename Char>
struct Workspace {
    PageLayout layout;
    TagsLookedAt tagsLookedAt;
    std::vector<Region> regions;  // of the entry at work
    std::vector<Edit> edits;      // of the entry at work
    std::vector<Span> done;       // the links rewritten so far, in the text as it now is
    std::vector<Span> added;      // the entry's own links, in the text it builds
    std::vector<Span> merged;
    std::vector<Rewrite> rewrites;  // of the entry at work
    // The links of the entry at work: the first `linkCount`, in the order
    // found, with where each stands. Kept with their buffers from page to page.
    std::vector<FoundLink> links;
    std::vector<Place> places;
    std::size_t linkCount = 0;
    std::basic_string<Char> rebuilt;  // the text the entry builds, then the one it replaced
    Match<Char> match;
};

// This thread's workspace, lent out for one rewrite: a rewrite started from
// within a mapper gets a fresh one of its own.
template <typename Char>
class BorrowedWorkspace {
public:
    explicit BorrowedWorkspace(std::size_t pageLength)
        : m_workspace(std::exchange(kept(), Workspace<Char>())), m_pageLength(pageLength) {}
    ~BorrowedWorkspace() {
        // A very long page's buffers are not kept for every page after it.
        constexpr std::size_t KeptPageLength = std::size_t{1} << 20;
        if (m_pageLength <= KeptPageLength) kept() = std::move(m_workspace);
    }
    BorrowedWorkspace(const BorrowedWorkspace&) = delete;
    BorrowedWorkspace& operator=(const BorrowedWorkspace&) = delete;

    Workspace<Char>& operator*() { return m_workspace; }

private:
    static Workspace<Char>& kept() {
        thread_local Workspace<Char> workspace;
        return workspace;
    }

    Workspace<Char> m_workspace;
    std::size_t m_pageLength;
};

// One table entry over the whole text. Matches never overlap; each search
// continues behind the previous match, seeing the character before it. The
// links of all matches are handed to the mapper together; only group 1 of a
// match changes, so the text is then rebuilt in one pass. A match
// counts only where its link stands in the entry's context, and only when the
// link does not overlap one that an earlier entry has rewritten (`done`): no
// link is rewritten twice, and no local name is ever taken for an address.
// Leaves the edits made in `work.edits`, in order; `work.done` then also holds
// this entry's links (in the new text).
template <typename Char>
void rewriteMatches(const std::wstring& base, std::basic_string<Char>& text, std::size_t index,
                    const boost::basic_regex<Char>& pattern, const LinkBatchMapper& mapLinks, Workspace<Char>& work,
                    const std::stop_token& stop) {
    using Iterator = BasicCountingIterator<Char>;
    const LinkPattern& entry = Patterns[index];
    const std::basic_string_view<Char> view(text);  // the text before this entry's rewrite
    std::vector<Edit>& edits = work.edits;
    edits.clear();
    const std::size_t searchEnd = entry.endsWithClosingAnchor ? endOfLastClosingAnchor(view, stop) : text.size();
    regionsFor(index, work.layout, work.tagsLookedAt, searchEnd, work.regions);
    const std::vector<Region>& regions = work.regions;
    if (regions.empty()) return;

    std::ptrdiff_t budget = budgetFor(text);
    const Char* const data = text.data();
    Match<Char>& match = work.match;
    Found found;
    const std::size_t tagNameLength = LeadingTags[index].size();
    auto fromRegex = [&] {
        found = {static_cast<std::size_t>(match[0].first.base() - data), static_cast<std::size_t>(match[0].second.base() - data),
                 static_cast<std::size_t>(match[1].first.base() - data), static_cast<std::size_t>(match[1].second.base() - data)};
        if (match.size() > 2 && match[2].matched) {
            found.named = true;
            found.nameBegin = static_cast<std::size_t>(match[2].first.base() - data);
            found.nameEnd = static_cast<std::size_t>(match[2].second.base() - data);
        }
        return true;
    };

    // The leftmost match at or after `from` in the regions. A pattern that
    // begins with a tag is tried only at the start of each tag of that name;
    // one that begins with a word only where the word stands, anchored there:
    // the same leftmost match, without testing every character.
    std::size_t nextRegion = 0;
    auto nextMatch = [&](std::size_t from) {
        for (; nextRegion < regions.size(); ++nextRegion) {
            const Region& region = regions[nextRegion];
            if (region.end <= from) continue;
            const std::size_t start = std::max(region.begin, from);
            if (region.anchored && start != region.begin) continue;
            if (entry.shape != Shape::Regex && entry.shape != Shape::Attribute) {
                const auto scanned = matchTagAttribute(view, region.begin, tagNameLength, entry.attribute,
                                                       entry.shape == Shape::TagAttributeWithDot,
                                                       entry.shape == Shape::Anchor, region.end);
                if (!scanned) continue;
                found = *scanned;
                return true;
            }
            if (entry.shape == Shape::Attribute) {
                const auto scanned = matchAttribute(view, start, region.end, entry.attribute);
                if (!scanned) continue;
                found = *scanned;
                return true;
            }
            const Iterator end(data + region.end, &budget, &stop);
            auto flags = start == 0 ? boost::match_default : boost::match_prev_avail | boost::match_not_bob;
            if (region.anchored) flags |= boost::match_continuous;
            if (entry.word.empty()) {
                if (boost::regex_search(Iterator(data + start, &budget, &stop), end, match, pattern, flags)) {
                    return fromRegex();
                }
                continue;
            }
            const WordFinder& word = WordFinders[index];
            const bool withFolds = hasFoldingBytes(view.substr(start, region.end - start));
            for (std::size_t at = word.find(view, start, region.end, withFolds); at != npos;
                 at = word.find(view, at + 1, region.end, withFolds)) {
                const auto anchored = (at == 0 ? boost::match_default : boost::match_prev_avail | boost::match_not_bob) |
                                      boost::match_continuous;
                if (boost::regex_search(Iterator(data + at, &budget, &stop), end, match, pattern, anchored)) {
                    return fromRegex();
                }
            }
        }
        return false;
    };
    const std::vector<ContextSpan>& contexts = work.layout.contexts;
    std::vector<Span>& done = work.done;
    std::size_t nextDone = 0;
    std::size_t nextContext = 0;
    std::vector<Rewrite>& rewrites = work.rewrites;
    rewrites.clear();
    work.linkCount = 0;
    auto addLink = [&](TaskKind kind, std::size_t begin, std::size_t end) -> FoundLink& {
        if (work.linkCount == work.links.size()) {
            work.links.emplace_back();
            work.places.emplace_back();
        }
        work.places[work.linkCount] = {begin, end};
        FoundLink& link = work.links[work.linkCount++];
        link.kind = kind;
        assignCharacters(link.link, view.substr(begin, end - begin));
        link.name.clear();
        return link;
    };
    std::size_t position = 0;
    while (nextMatch(position)) {
        if (stop.stop_requested()) throw SearchStopped();
        std::size_t linkBegin = found.linkBegin;
        std::size_t linkEnd = found.linkEnd;
        position = found.end;
        if (!standsIn(contexts, nextContext, linkBegin, entry.context)) continue;
        if (overlaps(done, nextDone, linkBegin, linkEnd)) continue;
        // A value is taken whole, less the spaces around it.
        trimSpaces(view, linkBegin, linkEnd);
        if (linkBegin == linkEnd && entry.kind != LinkKind::BaseHref) continue;

        switch (entry.kind) {
            case LinkKind::BaseHref:
                break;
            case LinkKind::LinkTag:
                addLink(linkTagKind(view.substr(found.begin, found.end - found.begin)), linkBegin, linkEnd);
                break;
            case LinkKind::Html: {
                FoundLink& link = addLink(TaskKind::Html, linkBegin, linkEnd);
                if (found.named) {
                    assignCharacters(link.name, view.substr(found.nameBegin, found.nameEnd - found.nameBegin));
                }
                break;
            }
            case LinkKind::SrcSet:
                forEachCandidate(view, linkBegin, linkEnd,
                                 [&](std::size_t begin, std::size_t end) { addLink(TaskKind::Image, begin, end); });
                break;
            case LinkKind::CssUrl: {
                FoundLink& link = addLink(TaskKind::Image, linkBegin, linkEnd);
                link.kind = cssUrlKind(link.link);
                break;
            }
            default:
                addLink(static_cast<TaskKind>(entry.kind), linkBegin, linkEnd);
                break;
        }
        rewrites.push_back({linkBegin, linkEnd, work.linkCount});
    }
    if (rewrites.empty()) return;
    const std::span<FoundLink> links(work.links.data(), work.linkCount);
    if (!links.empty()) mapLinks(base, links);

    std::basic_string<Char>& out = work.rebuilt;
    out.clear();
    out.reserve(text.size() + text.size() / 8);
    std::vector<Span>& added = work.added;  // this entry's links, in the new text
    added.clear();
    const Char* copied = data;
    std::size_t next = 0;  // the first link of the rewrite at hand
    for (const Rewrite& rewrite : rewrites) {
        out.append(copied, data + rewrite.begin);
        const std::size_t start = out.size();
        if (entry.kind != LinkKind::BaseHref) {
            std::size_t at = rewrite.begin;
            for (; next < rewrite.linksEnd; ++next) {
                out.append(data + at, data + work.places[next].begin);
                appendReplacement(out, links[next].replacement);
                at = work.places[next].end;
            }
            out.append(data + at, data + rewrite.end);
        }
        edits.push_back({rewrite.begin, rewrite.end, out.size() - start});
        added.push_back({start, out.size(), rewrite.end - rewrite.begin});
        copied = data + rewrite.end;
    }
    out.append(copied, data + text.size());
    text.swap(out);

    remap(done, edits);
    std::vector<Span>& merged = work.merged;
    merged.clear();
    std::merge(done.begin(), done.end(), added.begin(), added.end(), std::back_inserter(merged),
               [](const Span& a, const Span& b) { return a.begin < b.begin; });
    done.swap(merged);
}

// The address the page's links resolve against, given the value of its
// <base href>. An absolute value is used as it stands; a relative one is taken
// relative to the page, and an empty or fragment-only one leaves the page's own
// address, as a browser does.
std::wstring baseAddress(const std::wstring& pageUrl, const std::wstring& href) {
    if (UrlUtil::getScheme(href) != UrlUtil::UrlScheme::None) return href;
    std::wstring resolved = UrlUtil::resolve(pageUrl, href);
    return UrlUtil::isWebScheme(UrlUtil::getScheme(resolved)) ? resolved : pageUrl;
}

template <typename Char>
void rewriteLinksIn(std::basic_string<Char>& text, const std::wstring& pageUrl, TaskKind pageKind,
                    const LinkBatchMapper& mapLinks, const std::stop_token& stop,
                    std::vector<TextReplacement>* replaced) {
    using Iterator = BasicCountingIterator<Char>;
    if (replaced) replaced->clear();
    if (pageKind == TaskKind::Rss || pageKind == TaskKind::Image || pageKind == TaskKind::Media) return;
    const auto& compiled = patterns<Char>();
    BorrowedWorkspace<Char> borrowed(text.size());
    Workspace<Char>& work = *borrowed;

    PageLayout& layout = work.layout;
    if (pageKind == TaskKind::Html) {
        pageLayout(text, layout);
    } else {
        layout.contexts.assign(1,
                               {0, text.size(), pageKind == TaskKind::Css ? PageContext::Style : PageContext::Script});
        layout.tags.clear();
    }
    work.tagsLookedAt.assign(std::basic_string_view<Char>(text), layout.tags);

    // The first <base href> in the page's markup, among the tags entry 0 looks at.
    std::wstring base = pageUrl;
    std::ptrdiff_t budget = budgetFor(text);
    const Iterator end(text.data() + text.size(), &budget, &stop);
    Match<Char>& baseTag = work.match;
    std::size_t nextContext = 0;
    for (const std::size_t i : work.tagsLookedAt.byEntry[0]) {
        const TagSpan& tag = layout.tags[i];
        const auto flags = (tag.begin == 0 ? boost::match_default : boost::match_prev_avail | boost::match_not_bob) |
                           boost::match_continuous;
        if (!boost::regex_search(Iterator(text.data() + tag.begin, &budget, &stop), end, baseTag, compiled.entries[0],
                                 flags)) {
            continue;
        }
        const auto at = static_cast<std::size_t>(baseTag[1].first.base() - text.data());
        if (standsIn(layout.contexts, nextContext, at, PageContext::Markup)) {
            std::wstring href;
            assignCharacters(href, std::basic_string_view<Char>(baseTag[1].first.base(), baseTag[1].second.base()));
            base = baseAddress(pageUrl, href);
            break;
        }
    }
    work.done.clear();
    // The kinds of part the page has (bit c for context c).
    unsigned contextsFound = 0;
    for (const ContextSpan& span : layout.contexts) contextsFound |= 1u << static_cast<unsigned>(span.context);
    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        if (!(contextsFound & (1u << static_cast<unsigned>(Patterns[i].context)))) continue;
        if (stop.stop_requested()) throw SearchStopped();
        // A markup entry no tag of the page is looked at by finds nothing.
        if (Patterns[i].context == PageContext::Markup && work.tagsLookedAt.byEntry[i].empty()) continue;
        rewriteMatches(base, text, i, compiled.entries[i], mapLinks, work, stop);
        remap(layout.contexts, work.edits);
        remap(layout.tags, work.edits);
    }
    if (replaced) {
        replaced->reserve(work.done.size());
        for (const Span& span : work.done) replaced->push_back({span.begin, span.end, span.original});
    }
}

}  // namespace

void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkBatchMapper& mapLinks,
                  std::stop_token stop, std::vector<TextReplacement>* replaced) {
    rewriteLinksIn(text, pageUrl, pageKind, mapLinks, stop, replaced);
}

void rewriteLinks(std::string& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkBatchMapper& mapLinks,
                  std::stop_token stop) {
    rewriteLinksIn(text, pageUrl, pageKind, mapLinks, stop, nullptr);
}

void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkMapper& mapLink,
                  std::stop_token stop, std::vector<TextReplacement>* replaced) {
    const LinkBatchMapper eachLink = [&](const std::wstring& base, std::span<FoundLink> links) {
        for (FoundLink& link : links) {
            if (stop.stop_requested()) throw SearchStopped();
            link.replacement = mapLink(base, link.kind, link.link, link.name);
        }
    };
    rewriteLinks(text, pageUrl, pageKind, eachLink, stop, replaced);
}

void prepareLinkPatterns() { (void)patterns<char>(); }

}  // namespace qk::engine
