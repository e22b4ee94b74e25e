#pragma once

#include <string>

namespace qk::providers {

// One start page of a backup: an absolute address and its title.
struct ArticleLink {
    std::wstring url;
    std::wstring name;

    bool operator==(const ArticleLink&) const = default;
};

}  // namespace qk::providers
