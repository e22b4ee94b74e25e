#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace qk::http {

// What a site's robots.txt says: the sitemaps it names, and which paths one
// crawler may fetch (RFC 9309: the groups of that crawler's product token,
// else those of "*"; the longest matching rule decides, Allow on a tie;
// "*" in a rule matches any text and a final "$" the end of the path).
// A plain value.
class RobotsTxt {
public:
    // Everything allowed, no sitemap.
    RobotsTxt() = default;

    // The rules of `text` for the crawler named `agent` (its product token,
    // "Quillkeep"; matched ignoring letter case).
    [[nodiscard]] static RobotsTxt parse(std::wstring_view text, std::wstring_view agent);
    // Nothing may be fetched.
    [[nodiscard]] static RobotsTxt disallowAll();

    // Whether the path (with its query, "/" for the root) may be fetched.
    [[nodiscard]] bool allows(std::wstring_view path) const;
    // The values of its "Sitemap:" lines, in order, as written.
    [[nodiscard]] const std::vector<std::wstring>& sitemaps() const { return m_sitemaps; }

private:
    struct Rule {
        std::wstring pattern;
        bool allow = false;
    };

    std::vector<Rule> m_rules;
    std::vector<std::wstring> m_sitemaps;
};

// The address of the robots.txt that governs `url` (http or https): its
// site's root plus "robots.txt".
[[nodiscard]] std::wstring robotsAddressOf(const std::wstring& url);

// Obeys the robots.txt of every site a run fetches from: each site's file is
// read the first time an address of the site is checked and kept for the
// rest of the run. Shared by the threads of a run through HttpOptions::robots;
// every member may be called from any thread.
//
// A robots.txt that is missing or cannot be read allows everything; one that
// the server fails to give with a 5xx status allows nothing (RFC 9309 2.3.1).
class RobotsPolicy {
public:
    // Whether `url` may be fetched. Reads the site's robots.txt with `options`
    // (whose own `robots` is not consulted for it) when it is not known yet;
    // throws DownloadAborted when the run is stopped meanwhile.
    [[nodiscard]] bool allows(const std::wstring& url, const HttpOptions& options);

private:
    [[nodiscard]] static RobotsTxt read(const std::wstring& address, const HttpOptions& options);

    std::mutex m_mutex;
    std::map<std::wstring, RobotsTxt> m_bySite;  // by robots.txt address, letter case folded
};

}  // namespace qk::http
