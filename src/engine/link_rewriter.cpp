#include "engine/link_rewriter.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "engine/page_contexts.h"
#include "platform/counting_iterator.h"
#include "platform/text.h"
#include "platform/url_util.h"

namespace qk::engine {

namespace {

// Kinds a pattern yields besides the task kinds (the first seven are those).
enum class LinkKind { Html, Css, Js, Rss, Image, Media, Font, LinkTag, BaseHref, SrcSet, CssUrl };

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
    {LR"re(<\s*base[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::BaseHref, PageContext::Markup},
    {LR"re(@import\s*[^"'\(]*[\(]?(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\)\s]*)[\\]?[\"\']?)[\)]?)re", LinkKind::Css, PageContext::Style},
    {LR"re(\<content\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"content"},
    {LR"re(\<background\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"background"},
    {LR"re(\<background-image\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"background-image"},
    {LR"re(\<list-style-image\s*:\s*[#|\w]*\s*url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?)\s*\))re", LinkKind::Image, PageContext::Style, L"list-style-image"},
    {LR"re(<\s*link[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::LinkTag, PageContext::Markup},
    {LR"re(<\s*script[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Js, PageContext::Markup},
    {LR"re(\<background\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?))re", LinkKind::Image, PageContext::Markup, L"background"},
    {LR"re(<\s*img[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Image, PageContext::Markup},
    {LR"re(\.src\s*=\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+))re", LinkKind::Image, PageContext::Script},
    {LR"re(<\s*embed[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup},
    {LR"re(<\s*param[^>]*value\s*=\s*(?|"([^"\.]*\.[^"]*)"|'([^'\.]*\.[^']*)'|[\\]?[\"\']?([^"'>\s\.]*\.[^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup},
    {LR"re(<\s*bgsound[^>]*src\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>)re", LinkKind::Media, PageContext::Markup},
    {LR"re(\<location.href\s*=\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+))re", LinkKind::Html, PageContext::Script, L"location"},
    {LR"re(\<open\s*\(\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+)[^)]*\))re", LinkKind::Html, PageContext::Script, L"open"},
    {LR"re(\<location.replace\s*\(\s*(?|"([^"]*)"|'([^']*)')(?!\s*\+)[^)]*\))re", LinkKind::Html, PageContext::Script, L"location"},
    {LR"re(<\s*a[^>]*href\s*=\s*(?|"([^"]*)"|'([^']*)'|[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)[^>]*>([^<]+|.*?)?<[\\]?/a\s*>)re", LinkKind::Html, PageContext::Markup, {}, true},
    {LR"re(\s(?:srcset|data-srcset)\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::SrcSet, PageContext::Markup, {}, false, L"img source"},
    {LR"re(\s(?:data-src|data-original|data-lazy-src)\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"img source"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"img"},
    {LR"re(\sposter\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Image, PageContext::Markup, {}, false, L"video"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Media, PageContext::Markup, {}, false, L"video audio source track embed"},
    {LR"re(\sdata\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Media, PageContext::Markup, {}, false, L"object"},
    {LR"re(\ssrc\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", LinkKind::Html, PageContext::Markup, {}, false, L"iframe"},
    {LR"re(<\s*meta\b[^>]*\scontent\s*=\s*["']?\s*\d*\s*[;,]\s*url\s*=\s*['"]?([^"'>\s]*))re", LinkKind::Html, PageContext::Markup},
    {LR"re(\<url\s*\(\s*(?|"([^"]*)"|'([^']*)'|[\\]?["']?([^"'\)\s]*)[\\]?["']?)\s*\))re", LinkKind::CssUrl, PageContext::Style, L"url", false, {}},
}};

constexpr auto Syntax = boost::regex::perl | boost::regex::icase;

struct CompiledPatterns {
    std::array<boost::wregex, Patterns.size()> entries;
    boost::wregex cssType{LR"re(type\s*=\s*[\"\']?(text/css)[\"\']?)re", Syntax};
    boost::wregex rssType{LR"re(type\s*=\s*[\"\']?(application/rss\+xml)[\"\']?)re", Syntax};
    boost::wregex closingAnchor{LR"re(<[\\]?/a\s*>)re", Syntax};  // how a page link ends
    boost::wregex atomType{LR"re(type\s*=\s*[\"\']?(application/atom\+xml)[\"\']?)re", Syntax};
    boost::wregex rel{LR"re(\srel\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", Syntax};
    boost::wregex as{LR"re(\sas\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"'>]+)))re", Syntax};

    CompiledPatterns() {
        for (std::size_t i = 0; i < Patterns.size(); ++i) {
            entries[i].assign(Patterns[i].expression.data(), Patterns[i].expression.size(), Syntax);
        }
    }
};

// Compiled once per thread: boost::wregex objects are not shared between threads.
const CompiledPatterns& patterns() {
    thread_local const CompiledPatterns compiled;
    return compiled;
}

using Match = boost::match_results<CountingIterator>;

// The words of an attribute value, lower case ("shortcut icon" -> both).
std::vector<std::wstring> attributeWords(const std::wstring& tag, const boost::wregex& attribute) {
    boost::wsmatch match;
    if (!boost::regex_search(tag, match, attribute)) return {};
    std::wstring value = match[1].str();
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

// What a <link> fetches: its type decides, and without a known type its rel.
TaskKind linkTagKind(const Match& match) {
    const auto& compiled = patterns();
    const std::wstring tag(match[0].first.base(), match[0].second.base());
    if (boost::regex_search(tag, compiled.cssType)) return TaskKind::Css;
    if (boost::regex_search(tag, compiled.rssType)) return TaskKind::Rss;
    const auto rel = attributeWords(tag, compiled.rel);
    auto has = [](const std::vector<std::wstring>& words, std::wstring_view word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (has(rel, L"stylesheet")) return TaskKind::Css;
    if (has(rel, L"icon") || has(rel, L"apple-touch-icon") || has(rel, L"apple-touch-icon-precomposed")) {
        return TaskKind::Image;
    }
    if (has(rel, L"preload")) {
        const auto as = attributeWords(tag, compiled.as);
        if (has(as, L"image")) return TaskKind::Image;
        if (has(as, L"font")) return TaskKind::Font;
        if (has(as, L"style")) return TaskKind::Css;
        if (has(as, L"script")) return TaskKind::Js;
    }
    if (has(rel, L"alternate") && boost::regex_search(tag, compiled.atomType)) return TaskKind::Rss;
    return TaskKind::Html;
}

// A part of the text: [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One change of a pass over the text: [begin, end) became `length` characters.
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t length = 0;
};

// Moves spans of the text before `edits` to where they lie after them. Both
// are sorted; an edit lies inside a span or outside it, never across its border.
template <typename SpanType>
void remap(std::vector<SpanType>& spans, const std::vector<Edit>& edits) {
    std::size_t next = 0;
    std::ptrdiff_t delta = 0;
    auto passEditsUpTo = [&](std::size_t position) {
        for (; next < edits.size() && edits[next].end <= position; ++next) {
            delta += static_cast<std::ptrdiff_t>(edits[next].length) -
                     static_cast<std::ptrdiff_t>(edits[next].end - edits[next].begin);
        }
    };
    for (auto& span : spans) {
        passEditsUpTo(span.begin);
        span.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.begin) + delta);
        passEditsUpTo(span.end);
        span.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.end) + delta);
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

// The name of the tag that the text at `position` stands in, lower case;
// empty when it stands outside any tag.
std::wstring enclosingTag(const std::wstring& text, std::size_t position) {
    const std::size_t open = text.rfind(L'<', position);
    if (open == std::wstring::npos || text.find(L'>', open) < position) return {};
    std::size_t at = open + 1;
    while (at < position && std::iswspace(static_cast<std::wint_t>(text[at]))) ++at;
    std::wstring name;
    while (at < position && (std::iswalnum(static_cast<std::wint_t>(text[at])) || text[at] == L'-')) {
        name += static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(text[at++])));
    }
    return name;
}

bool isOneOf(const std::wstring& name, std::wstring_view names) {
    if (name.empty()) return false;
    std::size_t start = 0;
    while (start < names.size()) {
        const std::size_t end = std::min(names.find(L' ', start), names.size());
        if (names.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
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

// An image candidate list ("a.jpg 1x, b.jpg 2x" or "s.jpg 480w, l.jpg 800w"):
// every address replaced by what `mapLink` returns, descriptors, commas and
// spaces kept.
std::wstring rewriteCandidates(const std::wstring& base, const std::wstring& value, const LinkMapper& mapLink) {
    auto isSpace = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f'; };
    std::wstring out;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t start = at;
        while (at < value.size() && (isSpace(value[at]) || value[at] == L',')) ++at;
        out.append(value, start, at - start);
        if (at == value.size()) break;
        std::size_t end = at;
        while (end < value.size() && !isSpace(value[end])) ++end;
        std::size_t urlEnd = end;
        while (urlEnd > at && value[urlEnd - 1] == L',') --urlEnd;
        out += mapLink(base, TaskKind::Image, value.substr(at, urlEnd - at), {});
        at = urlEnd;
        if (urlEnd != end) continue;  // the commas behind it end the candidate
        // The descriptors, up to the comma that ends the candidate.
        std::size_t descriptorsEnd = at;
        int depth = 0;
        while (descriptorsEnd < value.size() && (value[descriptorsEnd] != L',' || depth > 0)) {
            if (value[descriptorsEnd] == L'(') ++depth;
            if (value[descriptorsEnd] == L')' && depth > 0) --depth;
            ++descriptorsEnd;
        }
        out.append(value, at, descriptorsEnd - at);
        at = descriptorsEnd;
    }
    return out;
}

// End of the last closing anchor tag, or 0. A page link ends with one, so no
// match of its pattern lies behind it: searching only up to there finds the
// same matches and spares the hopeless tail of a page full of unclosed tags.
std::size_t endOfLastClosingAnchor(const std::wstring& text, const std::stop_token& stop) {
    std::size_t end = 0;
    auto position = text.cbegin();
    boost::wsmatch match;
    while (boost::regex_search(position, text.cend(), match, patterns().closingAnchor)) {
        if (stop.stop_requested()) throw SearchStopped();
        end = static_cast<std::size_t>(match[0].second - text.cbegin());
        position = match[0].second;
    }
    return end;
}

// How a text character compares with a lower-case ASCII letter of a pattern
// under icase: letters fold to lower case, and the two characters whose lower
// case is an ASCII letter fold to it; no other character can match.
wchar_t foldForWord(wchar_t c) {
    if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    if (c == 0x0130) return L'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c == 0x212A) return L'k';  // KELVIN SIGN
    return 0;
}

// Next place at or after `from`, before `end`, where `word` stands in any letter case.
std::size_t findWord(const std::wstring& text, std::size_t from, std::size_t end, std::wstring_view word) {
    if (end < word.size()) return std::wstring::npos;
    for (std::size_t i = from; i + word.size() <= end; ++i) {
        std::size_t k = 0;
        while (k < word.size() && foldForWord(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::wstring::npos;
}

// One table entry over the whole text. Matches never overlap; each search
// continues behind the previous match, seeing the character before it. Only
// group 1 of a match changes, so the text is rebuilt in one pass. A match
// counts only where its link stands in the entry's context, and only when the
// link does not overlap one that an earlier entry has rewritten (`done`): no
// link is rewritten twice, and no local name is ever taken for an address.
// Returns the edits made, in order; `done` then also holds this entry's links
// (in the new text).
std::vector<Edit> rewriteMatches(const std::wstring& base, std::wstring& text, const boost::wregex& pattern,
                                 const LinkPattern& entry, const LinkMapper& mapLink,
                                 const std::vector<ContextSpan>& contexts, std::vector<Span>& done,
                                 const std::stop_token& stop) {
    const std::size_t searchEnd = entry.endsWithClosingAnchor ? endOfLastClosingAnchor(text, stop) : text.size();

    std::ptrdiff_t budget = budgetFor(text);
    const wchar_t* const data = text.data();
    const CountingIterator end(data + searchEnd, &budget, &stop);
    Match match;

    // The leftmost match at or after `from`. For an expression that begins with
    // a word, only the places where the word stands are tried, each anchored
    // there: the same leftmost match, without testing every character for a
    // word boundary.
    auto nextMatch = [&](std::size_t from) {
        const auto flags = from == 0 ? boost::match_default : boost::match_prev_avail | boost::match_not_bob;
        if (entry.word.empty()) {
            return from < searchEnd && boost::regex_search(CountingIterator(data + from, &budget, &stop), end, match, pattern, flags);
        }
        for (std::size_t at = findWord(text, from, searchEnd, entry.word); at != std::wstring::npos;
             at = findWord(text, at + 1, searchEnd, entry.word)) {
            const auto anchored = (at == 0 ? boost::match_default : boost::match_prev_avail | boost::match_not_bob) |
                                  boost::match_continuous;
            if (boost::regex_search(CountingIterator(data + at, &budget, &stop), end, match, pattern, anchored)) return true;
        }
        return false;
    };

    std::vector<Edit> edits;
    std::vector<Span> added;  // this entry's links, in the new text
    std::size_t nextDone = 0;
    std::size_t nextContext = 0;
    std::size_t written = 0;  // length of the new text up to `copied`

    const wchar_t* copied = data;
    std::wstring out;
    std::size_t position = 0;
    while (nextMatch(position)) {
        if (stop.stop_requested()) throw SearchStopped();
        std::size_t linkBegin = static_cast<std::size_t>(match[1].first.base() - data);
        std::size_t linkEnd = static_cast<std::size_t>(match[1].second.base() - data);
        const std::size_t matchBegin = static_cast<std::size_t>(match[0].first.base() - data);
        position = static_cast<std::size_t>(match[0].second.base() - data);
        if (!standsIn(contexts, nextContext, linkBegin, entry.context)) continue;
        if (overlaps(done, nextDone, linkBegin, linkEnd)) continue;
        if (!entry.tags.empty() && !isOneOf(enclosingTag(text, matchBegin), entry.tags)) continue;
        // A value is taken whole, less the spaces around it.
        while (linkBegin < linkEnd && std::iswspace(static_cast<std::wint_t>(text[linkBegin]))) ++linkBegin;
        while (linkEnd > linkBegin && std::iswspace(static_cast<std::wint_t>(text[linkEnd - 1]))) --linkEnd;
        if (linkBegin == linkEnd && entry.kind != LinkKind::BaseHref) continue;

        const std::wstring link(data + linkBegin, data + linkEnd);
        std::wstring replacement;
        switch (entry.kind) {
            case LinkKind::BaseHref:
                break;
            case LinkKind::LinkTag:
                replacement = mapLink(base, linkTagKind(match), link, {});
                break;
            case LinkKind::Html:
                replacement = mapLink(base, TaskKind::Html, link,
                                      match[2].matched ? std::wstring(match[2].first.base(), match[2].second.base())
                                                       : std::wstring());
                break;
            case LinkKind::SrcSet:
                replacement = rewriteCandidates(base, link, mapLink);
                break;
            case LinkKind::CssUrl:
                replacement = mapLink(base, cssUrlKind(link), link, {});
                break;
            default:
                replacement = mapLink(base, static_cast<TaskKind>(entry.kind), link, {});
                break;
        }
        if (edits.empty()) out.reserve(text.size() + text.size() / 8);
        out.append(copied, data + linkBegin);
        written += static_cast<std::size_t>(data + linkBegin - copied);
        edits.push_back({linkBegin, linkEnd, replacement.size()});
        added.push_back({written, written + replacement.size()});
        out += replacement;
        written += replacement.size();
        copied = data + linkEnd;
    }
    if (edits.empty()) return edits;
    out.append(copied, data + text.size());
    text = std::move(out);

    remap(done, edits);
    std::vector<Span> merged;
    merged.reserve(done.size() + added.size());
    std::merge(done.begin(), done.end(), added.begin(), added.end(), std::back_inserter(merged),
               [](const Span& a, const Span& b) { return a.begin < b.begin; });
    done = std::move(merged);
    return edits;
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

}  // namespace

void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkMapper& mapLink,
                  std::stop_token stop) {
    if (pageKind == TaskKind::Rss || pageKind == TaskKind::Image || pageKind == TaskKind::Media) return;
    const auto& compiled = patterns();

    std::vector<ContextSpan> contexts;
    if (pageKind == TaskKind::Html) {
        contexts = pageContexts(text);
    } else {
        contexts.push_back({0, text.size(), pageKind == TaskKind::Css ? PageContext::Style : PageContext::Script});
    }

    // The first <base href> in the page's markup.
    std::wstring base = pageUrl;
    std::ptrdiff_t budget = budgetFor(text);
    const CountingIterator end(text.data() + text.size(), &budget, &stop);
    Match baseTag;
    std::size_t nextContext = 0;
    for (std::size_t from = 0; from < text.size() &&
                               boost::regex_search(CountingIterator(text.data() + from, &budget, &stop), end, baseTag,
                                                   compiled.entries[0],
                                                   from == 0 ? boost::match_default
                                                             : boost::match_prev_avail | boost::match_not_bob);) {
        const auto at = static_cast<std::size_t>(baseTag[1].first.base() - text.data());
        if (standsIn(contexts, nextContext, at, PageContext::Markup)) {
            base = baseAddress(pageUrl, std::wstring(baseTag[1].first.base(), baseTag[1].second.base()));
            break;
        }
        from = static_cast<std::size_t>(baseTag[0].second.base() - text.data());
    }
    std::vector<Span> done;
    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        const bool anywhere = std::any_of(contexts.begin(), contexts.end(),
                                          [&](const ContextSpan& span) { return span.context == Patterns[i].context; });
        if (!anywhere) continue;
        if (stop.stop_requested()) throw SearchStopped();
        const std::vector<Edit> edits =
            rewriteMatches(base, text, compiled.entries[i], Patterns[i], mapLink, contexts, done, stop);
        remap(contexts, edits);
    }
}

}  // namespace qk::engine
