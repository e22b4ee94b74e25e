#include "http/robots_txt.h"

#include <algorithm>
#include <cstdint>

#include "http/page_text.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "platform/url_util.h"
#include "platform/version.h"

namespace qk::http {
namespace {

// RFC 9309 2.5: a crawler must read at least the first 500 KiB.
constexpr std::uint64_t MaxRobotsBytes = 512 * 1024;

std::wstring_view trim(std::wstring_view text) {
    const auto first = text.find_first_not_of(L" \t\r");
    if (first == std::wstring_view::npos) return {};
    return text.substr(first, text.find_last_not_of(L" \t\r") - first + 1);
}

// The product token of a User-agent value: the text before "/" or a space.
std::wstring_view productToken(std::wstring_view value) {
    return value.substr(0, std::min(value.find_first_of(L"/ \t"), value.size()));
}

// Whether `path` begins with a match of `pattern`: "*" matches any text, a
// final "$" the end of the path. Work is bounded by the product of the two
// lengths: the greedy walk returns only to the last "*".
bool matches(std::wstring_view pattern, std::wstring_view path) {
    const bool anchored = pattern.ends_with(L'$');
    if (anchored) pattern.remove_suffix(1);
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starAt = std::wstring_view::npos;
    std::size_t starText = 0;
    for (;;) {
        if (p == pattern.size() && (!anchored || t == path.size())) return true;
        if (p < pattern.size() && pattern[p] == L'*') {
            starAt = p++;
            starText = t;
        } else if (p < pattern.size() && t < path.size() && pattern[p] == path[t]) {
            ++p;
            ++t;
        } else if (starAt != std::wstring_view::npos && starText < path.size()) {
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
}

}  // namespace

RobotsTxt RobotsTxt::parse(std::wstring_view text, std::wstring_view agent) {
    struct Group {
        std::vector<std::wstring> agents;
        std::vector<Rule> rules;
    };
    RobotsTxt robots;
    std::vector<Group> groups;
    bool lastWasAgent = false;
    for (const std::wstring& rawLine : split(text, L"\n")) {
        std::wstring_view line = rawLine;
        line = trim(line.substr(0, std::min(line.find(L'#'), line.size())));
        const auto colon = line.find(L':');
        if (colon == std::wstring_view::npos) continue;
        const std::wstring key = foldCase(trim(line.substr(0, colon)));
        const std::wstring_view value = trim(line.substr(colon + 1));
        if (key == L"user-agent") {
            if (!lastWasAgent) groups.emplace_back();
            groups.back().agents.push_back(foldCase(productToken(value)));
            lastWasAgent = true;
            continue;
        }
        lastWasAgent = false;
        if (key == L"sitemap") {
            if (!value.empty()) robots.m_sitemaps.emplace_back(value);
        } else if ((key == L"allow" || key == L"disallow") && !groups.empty() && !value.empty()) {
            groups.back().rules.push_back({std::wstring(value), key == L"allow"});
        }
    }

    // The groups that name this crawler, else those for every crawler.
    const std::wstring token = foldCase(agent);
    for (const std::wstring& wanted : {token, std::wstring(L"*")}) {
        for (const Group& group : groups) {
            if (std::ranges::find(group.agents, wanted) != group.agents.end())
                robots.m_rules.insert(robots.m_rules.end(), group.rules.begin(), group.rules.end());
        }
        const bool named = std::ranges::any_of(
            groups, [&](const Group& group) { return std::ranges::find(group.agents, wanted) != group.agents.end(); });
        if (named) break;
    }
    return robots;
}

RobotsTxt RobotsTxt::disallowAll() {
    RobotsTxt robots;
    robots.m_rules.push_back({L"/", false});
    return robots;
}

bool RobotsTxt::allows(std::wstring_view path) const {
    const Rule* decisive = nullptr;
    for (const Rule& rule : m_rules) {
        if (!matches(rule.pattern, path)) continue;
        const bool longer = !decisive || rule.pattern.size() > decisive->pattern.size();
        const bool tieWonByAllow = decisive && rule.pattern.size() == decisive->pattern.size() && rule.allow;
        if (longer || tieWonByAllow) decisive = &rule;
    }
    return !decisive || decisive->allow;
}

std::wstring robotsAddressOf(const std::wstring& url) { return UrlUtil::getSiteRoot(url) + L"robots.txt"; }

bool RobotsPolicy::allows(const std::wstring& url, const HttpOptions& options) {
    const std::wstring address = robotsAddressOf(url);
    const std::wstring key = UrlUtil::addressKey(address);
    if (UrlUtil::addressKey(url) == key) return true;  // the file itself
    // The path as the rules see it: from the "/" after the host on, without a fragment.
    const std::size_t rootLength = address.size() - std::wstring_view(L"robots.txt").size() - 1;
    std::wstring path = url.size() > rootLength ? url.substr(rootLength) : L"/";
    path.erase(std::min(path.find(L'#'), path.size()));

    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_bySite.find(key); found != m_bySite.end()) return found->second.allows(path);
    }
    // Read without the lock: two threads may both read a new site's file,
    // which is harmless; the first one kept wins.
    RobotsTxt robots = read(address, options);
    std::lock_guard lock(m_mutex);
    return m_bySite.try_emplace(key, std::move(robots)).first->second.allows(path);
}

RobotsTxt RobotsPolicy::read(const std::wstring& address, const HttpOptions& options) {
    HttpOptions plain = options;
    plain.robots = nullptr;
    plain.maxBodyBytes = MaxRobotsBytes;
    try {
        return RobotsTxt::parse(fromUtf8(fetchDocument(address, plain).bytes), fromUtf8(ProductName));
    } catch (const Exception& e) {
        if (e.kind() == ErrorKind::Stopped) throw;
        if (e.kind() == ErrorKind::HttpStatus && e.code() >= 500 && e.code() <= 599) return RobotsTxt::disallowAll();
        return {};
    }
}

}  // namespace qk::http
