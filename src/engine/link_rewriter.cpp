#include "engine/link_rewriter.h"

#include <array>
#include <string_view>

#include <boost/regex.hpp>

namespace qk::engine {

namespace {

// Kinds a pattern yields besides the task kinds.
enum class LinkKind { Html, Css, Js, Rss, Image, Media, LinkTag, BaseHref };

struct LinkPattern {
    std::wstring_view expression;  // capture group 1 is the link; entry 18 has the anchor text as group 2
    LinkKind kind;
};

// Applied in this order; each works on the text as the entries before it left it.
// "@import" is matched without a leading start-of-word assertion: "@" is not a
// word character, so with one the style-sheet imports would never be found.
constexpr std::array<LinkPattern, 18> Patterns = {{
    {LR"re(<\s*base[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::BaseHref},
    {LR"re(@import\s*[^"'\(]*[\(]?[\\]?[\"\']?([^"'\)\s]*)[\\]?[\"\']?[\)]?)re", LinkKind::Css},
    {LR"re(\<content\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image},
    {LR"re(\<background\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image},
    {LR"re(\<background-image\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image},
    {LR"re(\<list-style-image\s*:\s*[#|\w]*\s*url\s*\([\\]?[\"\']?([^"'\s]*)[\\]?[\"\']?\))re", LinkKind::Image},
    {LR"re(<\s*link[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::LinkTag},
    {LR"re(<\s*script[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Js},
    {LR"re(\<background\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?)re", LinkKind::Image},
    {LR"re(<\s*img[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Image},
    {LR"re(\.src\s*=\s*[\"\']([^"'\s]*)[\"\'])re", LinkKind::Image},
    {LR"re(<\s*embed[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(<\s*param[^>]*value\s*=\s*[\\]?[\"\']?([^"'>\s\.]*\.[^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(<\s*bgsound[^>]*src\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>)re", LinkKind::Media},
    {LR"re(\<location.href\s*=\s*[\"\']([^"'\s]*)[\"\'])re", LinkKind::Html},
    {LR"re(\<open\s*\(\s*[\"\']([^"')\s]*)[\"\'][^)]*\))re", LinkKind::Html},
    {LR"re(\<location.replace\s*\(\s*[\"\']([^"')\s]*)[\"\'][^)]*\))re", LinkKind::Html},
    {LR"re(<\s*a[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>([^<]+|.*?)?<[\\]?/a\s*>)re", LinkKind::Html},
}};

constexpr auto Syntax = boost::regex::perl | boost::regex::icase;

struct CompiledPatterns {
    std::array<boost::wregex, Patterns.size()> entries;
    boost::wregex cssType{LR"re(type\s*=\s*[\"\']?(text/css)[\"\']?)re", Syntax};
    boost::wregex rssType{LR"re(type\s*=\s*[\"\']?(application/rss\+xml)[\"\']?)re", Syntax};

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

using Iterator = std::wstring::const_iterator;

TaskKind linkTagKind(const boost::match_results<Iterator>& match) {
    const auto& compiled = patterns();
    if (boost::regex_search(match[0].first, match[0].second, compiled.cssType)) return TaskKind::Css;
    if (boost::regex_search(match[0].first, match[0].second, compiled.rssType)) return TaskKind::Rss;
    return TaskKind::Html;
}

// One table entry over the whole text. Matches never overlap; each search
// continues behind the previous match, seeing the character before it. Only
// group 1 of a match changes, so the text is rebuilt in one pass.
void rewriteMatches(const std::wstring& base, std::wstring& text, const boost::wregex& pattern, LinkKind kind,
                    const LinkMapper& mapLink) {
    std::wstring out;
    const Iterator end = text.cend();
    Iterator position = text.cbegin();
    Iterator copied = position;
    boost::match_results<Iterator> match;
    auto flags = boost::match_default;
    bool changed = false;
    while (boost::regex_search(position, end, match, pattern, flags)) {
        const std::wstring link = match.str(1);
        std::wstring replacement;
        switch (kind) {
            case LinkKind::BaseHref:
                break;
            case LinkKind::LinkTag:
                replacement = mapLink(base, linkTagKind(match), link, {});
                break;
            case LinkKind::Html:
                replacement = mapLink(base, TaskKind::Html, link, match[2].matched ? match.str(2) : std::wstring());
                break;
            default:
                replacement = mapLink(base, static_cast<TaskKind>(kind), link, {});
                break;
        }
        if (!changed) out.reserve(text.size() + text.size() / 8);
        changed = true;
        out.append(copied, match[1].first);
        out += replacement;
        copied = match[1].second;
        position = match[0].second;
        flags = boost::match_prev_avail | boost::match_not_bob;
        if (position == end) break;
    }
    if (!changed) return;
    out.append(copied, end);
    text = std::move(out);
}

}  // namespace

void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkMapper& mapLink) {
    if (pageKind == TaskKind::Rss || pageKind == TaskKind::Image || pageKind == TaskKind::Media) return;
    const auto& compiled = patterns();

    std::wstring base = pageUrl;
    boost::wsmatch baseTag;
    if (boost::regex_search(text, baseTag, compiled.entries[0])) base = baseTag.str(1);

    for (std::size_t i = 0; i < Patterns.size(); ++i) {
        rewriteMatches(base, text, compiled.entries[i], Patterns[i].kind, mapLink);
    }
}

}  // namespace qk::engine
