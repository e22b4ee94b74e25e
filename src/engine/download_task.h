#pragma once

#include <cstdint>
#include <string>

namespace qk::engine {

// What a task fetches. The values index the per-kind counters. Web fonts are
// always fetched, like style sheets; no option leaves them out.
enum class TaskKind : std::int32_t { Html = 0, Css = 1, Js = 2, Rss = 3, Image = 4, Media = 5, Font = 6 };
inline constexpr int TaskKindCount = 7;

// One address to fetch. Plain value: every list that holds a task owns its copy.
struct DownloadTask {
    TaskKind parentKind = TaskKind::Html;  // kind of the page the link was found in
    std::wstring referrer;                 // page the link was found in (own address for a start page)
    TaskKind kind = TaskKind::Html;
    std::wstring url;        // absolute address
    std::wstring localPath;  // relative to the output folder, "/" separated
    std::wstring name;       // link text; cleaned in the saved-pages copy

    bool operator==(const DownloadTask&) const = default;
};

// A task that failed, with the error text shown to the user.
struct FailureRecord {
    std::wstring message;
    std::wstring url;
    std::wstring referrer;

    bool operator==(const FailureRecord&) const = default;
};

}  // namespace qk::engine
