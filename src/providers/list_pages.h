#pragma once

#include <string>
#include <unordered_set>

#include "providers/blog_provider.h"

// Helpers of the paged enumerations (NetEase, Sina, CSDN, BlogCN, Tianya).
namespace qk::providers {

// The anchor pattern of the link extractor: group 1 the link, group 2 the text.
inline constexpr wchar_t AnchorPattern[] =
    LR"re(<\s*a[^>]*href\s*=\s*[\\]?[\"\']?([^"'>\s]*)[\\]?[\"\']?[^>]*>([^<]+|.*?)?<[\\]?/a\s*>)re";

// Keeps a paged enumeration finite: it reads at most `maxPages` list pages (at
// least one) and never the same list page twice, whatever the site answers.
class ListPageBound {
public:
    explicit ListPageBound(int maxPages);

    // Whether the list page at `address` may be read; counts it when so.
    [[nodiscard]] bool admit(const std::wstring& address);

private:
    std::size_t m_maxPages;
    std::unordered_set<std::wstring> m_seen;
};

// The text of the page at `address`, from the enumeration's page source or
// else fetched with its options.
// Throws DownloadAborted when the run was stopped, Exception on failure.
[[nodiscard]] std::wstring fetchPage(const std::wstring& address, const EnumerationOptions& options);

// A page number or count read from digits; an empty or unreadable text gives 0,
// a number too large for an int the largest int.
[[nodiscard]] int readNumber(const std::wstring& digits);

}  // namespace qk::providers
