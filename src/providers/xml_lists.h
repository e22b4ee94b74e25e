#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reading the lists a site publishes about itself -- sitemaps, sitemap
// indexes, RSS and Atom feeds -- and the feeds an HTML page announces. Both
// use libxml2's parsers, never the network, and expand no external entity.
// Safe to call from several threads at once.
namespace qk::providers {

// What an XML document lists, by its root element.
enum class XmlListKind {
    NotAList,      // any other document, e.g. an HTML page served for a sitemap that is missing
    PageSet,       // a sitemap: <urlset><url><loc>
    SitemapIndex,  // <sitemapindex><sitemap><loc>
    Feed,          // RSS 0.9x and 2.0 (<rss>), RSS 1.0 (<rdf:RDF>), Atom (<feed>)
};

// One entry of a list: the address as written (without surrounding white
// space) and, for a feed item, its title.
struct XmlListEntry {
    std::wstring address;
    std::wstring title;

    bool operator==(const XmlListEntry&) const = default;
};

struct XmlListResult {
    XmlListKind kind = XmlListKind::NotAList;
    int errorLine = 0;  // not 0: the document is malformed from this line on
};

// Reads the document in `bytes` (any encoding XML allows) from its start and
// hands every entry to `onEntry` in document order, until the document ends,
// it turns out malformed (the entries before the error have been handed on),
// or `onEntry` returns false.
XmlListResult readXmlList(std::string_view bytes,
                          const std::function<bool(XmlListKind kind, const XmlListEntry& entry)>& onEntry);

// The RSS and Atom feeds the HTML page `text` announces with
// <link rel="alternate" type="application/rss+xml" href="...">, in page
// order, resolved against the page's <base href> or else `pageUrl`.
[[nodiscard]] std::vector<std::wstring> announcedFeeds(const std::wstring& text, const std::wstring& pageUrl);

}  // namespace qk::providers
