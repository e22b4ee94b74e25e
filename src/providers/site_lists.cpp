#include "providers/site_lists.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "http/page_text.h"
#include "http/robots_txt.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "platform/url_util.h"
#include "platform/version.h"
#include "providers/gunzip.h"
#include "providers/xml_lists.h"

namespace qk::providers {
namespace {

using UrlUtil::addressKey;

// RFC 9309 2.5: a crawler must read at least the first 500 KiB.
constexpr std::uint64_t MaxRobotsBytes = 512 * 1024;
constexpr const wchar_t* GuessedSitemaps[] = {L"sitemap.xml", L"sitemap_index.xml", L"wp-sitemap.xml"};

// A sitemap or feed to read.
struct ListSource {
    std::wstring address;
    bool isFeed = false;   // what the notes call it
    bool guessed = false;  // a well-known name: passed over quietly when the site has no such file
};

// What tells two page addresses apart: addressKey, and a bare host is its root page.
std::wstring pageKey(const std::wstring& address) {
    std::wstring key = addressKey(address);
    const std::size_t host = key.find(L"://");
    if (host != std::wstring::npos && key.find_first_of(L"/?#", host + 3) == std::wstring::npos) key += L'/';
    return key;
}

// Failures that only say the site has no such file (or no site answers).
bool isAbsence(const Exception& e) {
    return e.kind() == ErrorKind::HttpStatus || e.kind() == ErrorKind::Network || e.kind() == ErrorKind::Tls;
}

// One reading of a site's lists into an enumeration's articles.
class SiteListReader {
public:
    SiteListReader(const std::wstring& startPage, std::vector<ArticleLink>& articles,
                   const EnumerationOptions& options)
        : m_startPage(startPage),
          m_directory(UrlUtil::getDirectory(startPage)),
          m_articles(articles),
          m_options(options),
          m_maxLists(static_cast<std::size_t>(std::max(1, options.maxListPages))),
          m_maxPages(std::max(0, options.maxListedPages)) {
        for (const ArticleLink& article : articles) m_known.insert(pageKey(article.url));
    }

    void read() {
        readSources(sitemapSources());
        if (!m_stopped) readSources(feedSources());
    }

private:
    // Those robots.txt names, then the well-known names.
    std::vector<ListSource> sitemapSources() const {
        std::vector<ListSource> sources;
        try {
            const http::FetchedDocument robots =
                http::fetchDocument(http::robotsAddressOf(m_startPage), optionsFor(MaxRobotsBytes));
            const auto rules = http::RobotsTxt::parse(fromUtf8(robots.bytes), fromUtf8(ProductName));
            for (const std::wstring& named : rules.sitemaps()) {
                const std::wstring address = UrlUtil::resolve(robots.url, named);
                if (inside(address)) sources.push_back({address});
            }
        } catch (const Exception& e) {
            if (e.kind() == ErrorKind::Stopped) throw;
            // Without a robots.txt no sitemap is named there.
        }
        for (const wchar_t* name : GuessedSitemaps) sources.push_back({m_directory + name, false, true});
        return sources;
    }

    // The feeds the start page announces.
    std::vector<ListSource> feedSources() const {
        std::vector<ListSource> sources;
        try {
            const http::FetchedDocument page = http::fetchDocument(m_startPage, optionsFor(m_options.maxDocumentBytes));
            std::wstring text;
            http::decodeText(page.bytes, text);
            for (const std::wstring& feed : announcedFeeds(text, page.url)) {
                if (inside(feed)) sources.push_back({feed, true});
            }
        } catch (const Exception& e) {
            if (e.kind() == ErrorKind::Stopped) throw;
            // A start page that cannot be fetched is the download stage's failure to report.
        }
        return sources;
    }

    // Reads `sources` in order, each sitemap index's sitemaps right after it.
    void readSources(const std::vector<ListSource>& sources) {
        std::vector<ListSource> pending(sources.rbegin(), sources.rend());
        while (!pending.empty() && !m_stopped) {
            const ListSource source = std::move(pending.back());
            pending.pop_back();
            if (m_read.contains(addressKey(source.address))) continue;
            if (m_read.size() >= m_maxLists) {
                note(format(L"已读取 %d 个网站地图和订阅源，达到上限，其余的没有读取。", m_maxLists));
                m_stopped = true;
                return;
            }
            m_read.insert(addressKey(source.address));
            const std::vector<ListSource> nested = readList(source);
            pending.insert(pending.end(), nested.rbegin(), nested.rend());
        }
    }

    // Reads one list: its pages join the articles; returns the sitemaps an index names.
    std::vector<ListSource> readList(const ListSource& source) {
        const wchar_t* what = source.isFeed ? L"订阅源" : L"网站地图";
        std::vector<ListSource> nested;
        try {
            http::FetchedDocument document =
                http::fetchDocument(source.address, optionsFor(m_options.maxDocumentBytes));
            const std::wstring finalKey = addressKey(document.url);
            if (finalKey != addressKey(source.address) && !m_read.insert(finalKey).second) {
                return nested;  // redirected to a list read before
            }
            std::string bytes = std::move(document.bytes);
            if (isGzip(bytes)) bytes = gunzip(bytes, m_options.maxDocumentBytes);
            const XmlListResult result = readXmlList(bytes, [&](XmlListKind kind, const XmlListEntry& entry) {
                const std::wstring address = UrlUtil::resolve(document.url, entry.address);
                if (!UrlUtil::isWebScheme(UrlUtil::getScheme(address)) || !inside(address)) return true;
                if (kind == XmlListKind::SitemapIndex) {
                    nested.push_back({address});
                    return true;
                }
                return addPage(address, entry.title, source.address);
            });
            if (result.kind == XmlListKind::NotAList) {
                if (!source.guessed) note(format(L"%s 不是%s，没有从中读取网页地址。", source.address, what));
            } else if (result.errorLine != 0) {
                note(format(L"%s %s 的格式有错误（第 %d 行），只读取了出错之前的网页地址。", what, source.address,
                            result.errorLine));
            }
        } catch (const Exception& e) {
            if (e.kind() == ErrorKind::Stopped) throw;
            if (e.kind() == ErrorKind::TooLarge) {
                note(format(L"%s %s 太大（超过 %d 字节），没有读取。", what, source.address, e.code()));
            } else if (!(source.guessed && isAbsence(e))) {
                note(format(L"无法读取%s %s：%s", what, source.address, e.message()));
            }
        }
        return nested;
    }

    // Adds a page not known yet; false once the cap on pages is reached.
    bool addPage(const std::wstring& address, const std::wstring& title, const std::wstring& source) {
        const std::wstring key = pageKey(address);
        if (m_known.contains(key)) return true;
        if (m_added >= m_maxPages) {
            note(format(L"网站地图和订阅源列出的网页超过 %d 个，其余的网页没有加入。", m_maxPages));
            m_stopped = true;
            return false;
        }
        m_known.insert(key);
        m_articles.push_back({address, title.empty() ? address : title, source});
        ++m_added;
        return true;
    }

    void note(const std::wstring& text) const {
        if (m_options.note) m_options.note(text);
    }

    [[nodiscard]] bool inside(const std::wstring& address) const {
        return UrlUtil::isInsideDirectory(m_directory, address);
    }

    [[nodiscard]] http::HttpOptions optionsFor(std::uint64_t maxBytes) const {
        http::HttpOptions options = m_options.http;
        options.maxBodyBytes = maxBytes;
        return options;
    }

    const std::wstring m_startPage;
    const std::wstring m_directory;
    std::vector<ArticleLink>& m_articles;
    const EnumerationOptions& m_options;
    const std::size_t m_maxLists;
    const int m_maxPages;
    std::unordered_set<std::wstring> m_read;   // address keys of the lists read
    std::unordered_set<std::wstring> m_known;  // address keys of the articles
    int m_added = 0;
    bool m_stopped = false;  // a bound was reached: nothing more is read
};

}  // namespace

void appendListedPages(const std::wstring& startPage, std::vector<ArticleLink>& articles,
                       const EnumerationOptions& options) {
    if (!UrlUtil::isWebScheme(UrlUtil::getScheme(startPage))) return;
    SiteListReader(startPage, articles, options).read();
}

}  // namespace qk::providers
