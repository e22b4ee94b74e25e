#include "engine/link_rewriter.h"

#include <array>
#include <string_view>

#include <boost/regex.hpp>

#include "platform/counting_iterator.h"
#include "platform/url_util.h"

namespace qk::engine {

namespace {

// Kinds a pattern yields besides the task kinds.
enum class LinkKind { Html, Css, Js, Rss, Image, Media, LinkTag, BaseHref };

struct LinkPattern {
    std::wstring_view expression;  // capture group 1 is the link; entry 18 has the anchor text as group 2
    LinkKind kind;
    // The word an expression beginning with "\<" starts with: a match can only
    // start where the word stands, so only those places are tried.
    std::wstring_view word = {};
    bool endsWithClosingAnchor = false;  // every match ends with "</a>"
};

// Applied in this order; each works on the text as the entries before it left it.
// "@import" is matched without a leading start-of-word assertion: "@" is not a
// word character, so with one the style-sheet imports would never be found.
constexpr std::array<LinkPattern, 18> Patterns = {{
    {LR"re(<\s*base[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::BaseHref},
    {LR"re(@import\s*[^"'\(]*[\(]?[\\]?[\"\']?([^"'\)\s]*)[\\]?[\"\']?[\)]?)re", LinkKind::Css},
    {LR"re(\<content\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image, L"content"},
    {LR"re(\<background\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image, L"background"},
    {LR"re(\<background-image\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image, L"background-image"},
    {LR"re(\<list-style-image\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image, L"list-style-image"},
    {LR"re(<\s*link[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::LinkTag},
    {LR"re(<\s*script[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Js},
    {LR"re(\<background\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)re", LinkKind::Image, L"background"},
    {LR"re(<\s*img[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Image},
    {LR"re(\.src\s*=\s*[\"\']([^"'\s]*)[\"\'])re", LinkKind::Image},
    {LR"re(<\s*embed[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(<\s*param[^>]*value\s*=\s*[\\]?[\"\']?([^"'>\s\.]*\.[^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(<\s*bgsound[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(\<location.href\s*=\s*[\"\']([^"'\s]*)[\"\'])re", LinkKind::Html, L"location"},
    {LR"re(\<open\s*\(\s*[\"\']([^"')\s]*)[\"\'][^)]*\))re", LinkKind::Html, L"open"},
    {LR"re(\<location.replace\s*\(\s*[\"\']([^"')\s]*)[\"\'][^)]*\))re", LinkKind::Html, L"location"},
    {LR"re(<\s*a[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>([^<]+|.*?)?<[\\]?/a\s*>)re", LinkKind::Html, {}, true},
}};

constexpr auto Syntax = boost::regex::perl | boost::regex::icase;

struct CompiledPatterns {
    std::array<boost::wregex, Patterns.size()> entries;
    boost::wregex cssType{LR"re(type\s*=\s*[\"\']?(text/css)[\"\']?)re", Syntax};
    boost::wregex rssType{LR"re(type\s*=\s*[\"\']?(application/rss\+xml)[\"\']?)re", Syntax};
    boost::wregex closingAnchor{LR"re(<[\\]?/a\s*>)re", Syntax};  // how a page link ends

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

TaskKind linkTagKind(const Match& match) {
    const auto& compiled = patterns();
    const std::wstring tag(match[0].first.base(), match[0].second.base());
    if (boost::regex_search(tag, compiled.cssType)) return TaskKind::Css;
    if (boost::regex_search(tag, compiled.rssType)) return TaskKind::Rss;
    return TaskKind::Html;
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
// group 1 of a match changes, so the text is rebuilt in one pass.
void rewriteMatches(const std::wstring& base, std::wstring& text, const boost::wregex& pattern,
                    const LinkPattern& entry, const LinkMapper& mapLink, const std::stop_token& stop) {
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

    const wchar_t* copied = data;
    bool changed = false;
    std::wstring out;
    std::size_t position = 0;
    while (nextMatch(position)) {
        if (stop.stop_requested()) throw SearchStopped();
        const std::wstring link(match[1].first.base(), match[1].second.base());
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
            default:
                replacement = mapLink(base, static_cast<TaskKind>(entry.kind), link, {});
                break;
        }
        if (!changed) out.reserve(text.size() + text.size() / 8);
        changed = true;
        out.append(copied, match[1].first.base());
        out += replacement;
        copied = match[1].second.base();
        position = static_cast<std::size_t>(match[0].second.base() - data);
    }
    if (!changed) return;
    out.append(copied, data + text.size());
    text = std::move(out);
}

// The address the page's links resolve against, given the value of its
// <base href>. An absolute value is used as it stands; a relative one is taken
// relative to the page, and an empty or fragment-only one leaves the page's own
// address, as a browser does.
std::wstring baseAddress(const std::wstring& pageUrl, const std::wstring& href) {
    if (UrlUtil::getScheme(href) != UrlUtil::UrlScheme::None) return href;
    std::wstring resolved = UrlUtil::resolve(pageUrl, href);
    return UrlUtil::getScheme(resolved) == UrlUtil::UrlScheme::Http ? resolved : pageUrl;
}

}  // namespace

void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkMapper& mapLink,
                  std::stop_token stop) {
    if (pageKind == TaskKind::Rss || pageKind == TaskKind::Image || pageKind == TaskKind::Media) return;
    const auto& compiled = patterns();

    std::wstring base = pageUrl;
    std::ptrdiff_t budget = budgetFor(text);
    Match baseTag;
    if (boost::regex_search(CountingIterator(text.data(), &budget, &stop),
                            CountingIterator(text.data() + text.size(), &budget, &stop), baseTag, compiled.entries[0])) {
        base = baseAddress(pageUrl, std::wstring(baseTag[1].first.base(), baseTag[1].second.base()));
    }

    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        if (stop.stop_requested()) throw SearchStopped();
        rewriteMatches(base, text, compiled.entries[i], Patterns[i], mapLink, stop);
    }
}

}  // namespace qk::engine
