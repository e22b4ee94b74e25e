/*
 * Keeps paged list reading finite, fetches page text from a given source or over HTTP, and reads
 * leading digits as an int.
 */
#include "providers/list_pages.h"

#include <algorithm>
#include <climits>

#include "http/page_text.h"

namespace qk::providers {

// Zero or negative maxPages becomes 1.
ListPageBound::ListPageBound(int maxPages) : m_maxPages(static_cast<std::size_t>(std::max(1, maxPages))) {}

bool ListPageBound::admit(const std::wstring& address) {
    // Once full, every address is refused, repeated or not.
    if (m_seen.size() >= m_maxPages) return false;
    return m_seen.insert(address).second;
}

std::wstring fetchPage(const std::wstring& address, const EnumerationOptions& options) {
    if (options.http.control && options.http.control->isAborted()) throw http::DownloadAborted();
    if (options.pageSource) return options.pageSource(address);
    std::wstring text;
    http::fetchPageText(address, text, options.http);
    return text;
}

int readNumber(const std::wstring& digits) {
    long long value = 0;
    for (const wchar_t c : digits) {
        if (c < L'0' || c > L'9') break;
        // Clamping each step keeps value*10 within long long; "12ab" gives 12.
        value = std::min<long long>(value * 10 + (c - L'0'), INT_MAX);
    }
    return static_cast<int>(value);
}

}  // namespace qk::providers
