#pragma once

#include <string>
#include <utility>

namespace qk::providers {

// One start page of a backup: an absolute address and its title.
struct ArticleLink {
    ArticleLink() = default;
    ArticleLink(std::wstring url, std::wstring name, std::wstring source = {})
        : url(std::move(url)), name(std::move(name)), source(std::move(source)) {}

    std::wstring url;
    std::wstring name;
    // Where the address was found: the sitemap, feed or article list page
    // that listed it. Empty for the start page itself and for the pages the
    // older services' lists give.
    std::wstring source;

    bool operator==(const ArticleLink&) const = default;
};

}  // namespace qk::providers
