#include "providers/pattern_search.h"

#include <unordered_map>

#include <boost/regex.hpp>

#include "platform/counting_iterator.h"
#include "platform/exception.h"

namespace qk::providers {
namespace {

// Compiled expressions of this thread. Patterns are a small fixed set plus one
// per enumerated NetEase user; the cache is emptied if it ever grows large.
const boost::wregex& compiled(const std::wstring& pattern) {
    constexpr std::size_t MaxCached = 64;
    thread_local std::unordered_map<std::wstring, boost::wregex> cache;
    if (const auto found = cache.find(pattern); found != cache.end()) return found->second;
    boost::wregex expression(pattern, boost::regex_constants::icase);
    if (cache.size() >= MaxCached) cache.clear();
    return cache.emplace(pattern, std::move(expression)).first->second;
}

using qk::CountingIterator;
using Match = boost::match_results<CountingIterator>;

PatternMatch toMatch(const Match& match) {
    std::vector<std::optional<std::wstring>> groups;
    groups.reserve(match.size());
    for (std::size_t i = 0; i < match.size(); ++i) {
        if (match[i].matched)
            groups.emplace_back(std::wstring(match[i].first.base(), match[i].second.base()));
        else
            groups.emplace_back(std::nullopt);
    }
    return PatternMatch(std::move(groups));
}

// Runs a search over `text` within the work budget of budgetFor, so a
// hostile page ends the search with a clear error instead of taking minutes.
template <typename Search>
auto withinBudget(const std::wstring& text, Search search) {
    std::ptrdiff_t budget = budgetFor(text);
    try {
        return search(CountingIterator(text.data(), &budget), CountingIterator(text.data() + text.size(), &budget));
    } catch (const TooComplex&) {
        throw Exception(ErrorKind::PageTooComplex, 0, TooComplexMessage);
    }
}

}  // namespace

std::optional<PatternMatch> searchFirst(const std::wstring& text, const std::wstring& pattern) {
    const boost::wregex& expression = compiled(pattern);
    return withinBudget(text, [&](CountingIterator begin, CountingIterator end) -> std::optional<PatternMatch> {
        Match match;
        if (!boost::regex_search(begin, end, match, expression)) return std::nullopt;
        return toMatch(match);
    });
}

std::vector<PatternMatch> searchAll(const std::wstring& text, const std::wstring& pattern) {
    // The iterator searches on from the end of each match with match_prev_avail
    // and match_not_bob, and does not find the same empty match twice.
    const boost::wregex& expression = compiled(pattern);
    return withinBudget(text, [&](CountingIterator begin, CountingIterator end) {
        std::vector<PatternMatch> matches;
        for (boost::regex_iterator<CountingIterator> it(begin, end, expression), last; it != last; ++it)
            matches.push_back(toMatch(*it));
        return matches;
    });
}

std::wstring escapePattern(std::wstring_view text) {
    constexpr std::wstring_view Special = L"\\^$.|?*+()[]{}";
    std::wstring escaped;
    escaped.reserve(text.size() * 2);
    for (const wchar_t c : text) {
        if (Special.find(c) != std::wstring_view::npos) escaped += L'\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace qk::providers
