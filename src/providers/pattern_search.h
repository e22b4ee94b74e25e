#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Searches with the system's expressions: wide, Perl syntax, ignoring case,
// with Boost.Regex's default behaviour ("." matches a line feed, "^" and "$"
// match at line breaks). Each pattern text is compiled once per thread and
// kept in a per-thread cache; no compiled expression is shared between threads.
// An invalid pattern throws std::runtime_error. A search that would take
// unbounded work (a hostile page full of unclosed tags) throws Exception of
// kind PageTooComplex with TooComplexMessage.
namespace qk::providers {

inline constexpr wchar_t TooComplexMessage[] = L"分析网页时出错：网页过于复杂，无法找出其中的链接。";

// One match: group 0 is the whole match.
class PatternMatch {
public:
    explicit PatternMatch(std::vector<std::optional<std::wstring>> groups) : m_groups(std::move(groups)) {}

    // Whether group i took part in the match.
    [[nodiscard]] bool tookPart(std::size_t i) const {
        return i < m_groups.size() && m_groups[i].has_value();
    }
    // The text of group i; empty when it did not take part.
    [[nodiscard]] std::wstring group(std::size_t i) const {
        return tookPart(i) ? *m_groups[i] : std::wstring();
    }

private:
    std::vector<std::optional<std::wstring>> m_groups;
};

// The first match anywhere in `text`, if any.
[[nodiscard]] std::optional<PatternMatch> searchFirst(const std::wstring& text, const std::wstring& pattern);

// Every match in text order: each search starts where the previous match
// ended (an empty match moves one character on).
[[nodiscard]] std::vector<PatternMatch> searchAll(const std::wstring& text, const std::wstring& pattern);

// `text` with every character that has a meaning in a pattern escaped, so that
// it matches itself literally wherever it is spliced in (outside a bracket).
[[nodiscard]] std::wstring escapePattern(std::wstring_view text);

}  // namespace qk::providers
