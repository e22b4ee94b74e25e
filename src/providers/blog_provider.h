#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "providers/article_link.h"

namespace qk::providers {

inline constexpr int DefaultMaxListPages = 10'000;
inline constexpr int DefaultMaxListedPages = 50'000;
inline constexpr std::uint64_t DefaultMaxDocumentBytes = 50 * 1024 * 1024;

// Where an enumeration reads its pages from: the text of the page at an
// address, or Exception when it cannot be read.
using PageSource = std::function<std::wstring(const std::wstring& address)>;

// How an enumeration reaches the network, and how far it goes.
struct EnumerationOptions {
    http::HttpOptions http;  // used for every page the enumeration fetches
    // A paged enumeration fetches at most this many list pages; the sitemaps
    // and feeds of a site count as list pages.
    int maxListPages = DefaultMaxListPages;
    // Sitemaps and feeds add at most this many start pages.
    int maxListedPages = DefaultMaxListedPages;
    // A sitemap or feed larger than this, as it comes or unpacked, is not read.
    std::uint64_t maxDocumentBytes = DefaultMaxDocumentBytes;
    // Told, on the enumerating thread, what the enumeration had to leave out
    // and why (a sitemap that is missing, malformed or too large); the
    // enumeration goes on. May be empty.
    std::function<void(const std::wstring& note)> note;
    // Empty: the paged lists are fetched over the network with `http`.
    PageSource pageSource;
};

// One blog service: recognises its addresses, describes the blog's user and
// lists the pages a backup of the blog starts from.
//
// Providers are immutable; one object may be used from several threads at once
// (recognition on the window's thread, enumeration on the analysis thread).
class BlogProvider {
public:
    virtual ~BlogProvider() = default;

    // Whether links to further pages found while downloading become tasks.
    [[nodiscard]] virtual bool followPageLinks() const { return true; }

    // The recognition pattern: wide, Perl syntax, matched ignoring case.
    [[nodiscard]] virtual std::wstring getPattern() const = 0;

    // The one-line description of the recognised blog shown to the user.
    [[nodiscard]] virtual std::wstring describeUser(const std::wstring& userName) const = 0;

    // Appends the blog's start pages to `articles` (never clears it) and returns
    // the blog's base address. `startAddress` is the address as the user typed
    // it, `userName` what recognition extracted. Throws Exception when a page
    // cannot be fetched or read; the pages already appended stay.
    virtual std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                                   std::vector<ArticleLink>& articles,
                                   const EnumerationOptions& options) const = 0;

    // The expression recognition searches with: getPattern(), or a text that
    // accepts exactly the same addresses with the same groups and the same
    // preferred match but cannot take exponential time on a hostile address.
    [[nodiscard]] virtual std::wstring recognitionPattern() const { return getPattern(); }

protected:
    BlogProvider() = default;
    BlogProvider(const BlogProvider&) = default;
    BlogProvider& operator=(const BlogProvider&) = default;
};

}  // namespace qk::providers
