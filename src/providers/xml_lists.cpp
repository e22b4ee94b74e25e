#include "providers/xml_lists.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include "platform/text.h"
#include "platform/url_util.h"

namespace qk::providers {
namespace {

// libxml2 sets up its global tables once, before the first parse; after that
// parsers may run on several threads at once.
void initialiseLibxml() {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

// Keeps libxml2's messages off standard error on this thread while it lives:
// some of its errors (a byte that does not decode) bypass the parser's own
// handler. The handler is libxml2's per-thread setting and is put back.
class QuietErrors {
public:
    QuietErrors() : m_handler(xmlGenericError), m_context(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &ignore);
    }
    ~QuietErrors() { xmlSetGenericErrorFunc(m_context, m_handler); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    static void ignore(void*, const char*, ...) {}

    xmlGenericErrorFunc m_handler;
    void* m_context;
};

struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::wstring trimmed(std::string_view utf8) {
    constexpr std::string_view Space = " \t\r\n";
    const auto first = utf8.find_first_not_of(Space);
    if (first == std::string_view::npos) return {};
    return fromUtf8(utf8.substr(first, utf8.find_last_not_of(Space) - first + 1));
}

XmlListKind kindOfRoot(std::string_view name) {
    if (name == "urlset") return XmlListKind::PageSet;
    if (name == "sitemapindex") return XmlListKind::SitemapIndex;
    if (name == "rss" || name == "RDF" || name == "feed") return XmlListKind::Feed;
    return XmlListKind::NotAList;
}

// The element that holds one entry of a list of `kind`.
bool isEntryElement(XmlListKind kind, std::string_view name) {
    switch (kind) {
    case XmlListKind::PageSet:
        return name == "url";
    case XmlListKind::SitemapIndex:
        return name == "sitemap";
    case XmlListKind::Feed:
        return name == "item" || name == "entry";
    case XmlListKind::NotAList:
        break;
    }
    return false;
}

// An attribute value as the parser hands it over: predefined entities and
// character references may still be written out ("&#38;" for "&").
std::string decodeReferences(std::string_view value) {
    static constexpr std::pair<std::string_view, char> Predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t semicolon = value[i] == '&' ? value.find(';', i) : std::string_view::npos;
        if (semicolon == std::string_view::npos) {
            out += value[i];
            continue;
        }
        const std::string_view name = value.substr(i + 1, semicolon - i - 1);
        unsigned long code = 0;
        bool known = false;
        for (const auto& [entity, c] : Predefined) {
            if (name == entity) {
                code = static_cast<unsigned char>(c);
                known = true;
            }
        }
        if (!known && name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            known = !digits.empty() && end && *end == '\0' && code > 0 && code <= 0x10FFFF;
        }
        if (!known) {
            out += value[i];
            continue;
        }
        out += toUtf8(std::wstring(1, static_cast<wchar_t>(code)));
        i = semicolon;
    }
    return out;
}

// Walks a list document with libxml2's SAX2 push parser: events arrive in
// document order as the bytes are parsed, so a large sitemap is never held as
// a tree and every entry before a fatal error has been handed on when the
// parser stops there. Entries are the children of the root (sitemaps, Atom,
// RSS 1.0) or of the root's child (the channel of RSS 2.0); their fields are
// their own children in their namespace: <loc>, <link> (text, or an Atom
// link's href) and <title>.
class ListWalker {
public:
    using Callback = std::function<bool(XmlListKind, const XmlListEntry&)>;

    explicit ListWalker(const Callback& onEntry) : m_onEntry(onEntry) {}

    XmlListResult run(std::string_view bytes) {
        xmlSAXHandler handler{};
        handler.initialized = XML_SAX2_MAGIC;
        handler.startElementNs = [](void* context, const xmlChar* name, const xmlChar*, const xmlChar* space, int,
                                    const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
            walker(context).startElement(view(name), view(space), attributeCount, attributes);
        };
        handler.endElementNs = [](void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
            walker(context).endElement();
        };
        handler.characters = [](void* context, const xmlChar* text, int length) {
            walker(context).text(text, length);
        };
        handler.cdataBlock = handler.characters;
        // Errors come here, never to standard error. The handler's error type
        // differs between libxml2 versions; the generic lambda fits either.
        handler.serror = [](void* context, auto error) {
            if (error && error->level >= XML_ERR_ERROR) walker(context).recordError(error->line);
        };

        const std::unique_ptr<xmlParserCtxt, ContextDeleter> parser(
            xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr));
        if (!parser) return {XmlListKind::NotAList, 1};
        // No network, and no entity is loaded or substituted: a reference to
        // an entity the document declares itself ends it as malformed.
        xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        m_parser = parser.get();

        constexpr std::size_t Piece = 64 * 1024;
        std::size_t offset = 0;
        bool failed = false;
        while (!failed && !m_stopped) {
            const std::size_t size = std::min(Piece, bytes.size() - offset);
            const bool last = offset + size == bytes.size();
            failed = xmlParseChunk(parser.get(), bytes.data() + offset, static_cast<int>(size), last ? 1 : 0) != 0;
            offset += size;
            if (last) break;
        }
        if (failed && !m_stopped) recordError(xmlSAX2GetLineNumber(parser.get()));
        return {m_kind, m_stopped ? 0 : m_errorLine};
    }

private:
    struct ContextDeleter {
        void operator()(xmlParserCtxt* context) const {
            if (context->myDoc) xmlFreeDoc(context->myDoc);
            xmlFreeParserCtxt(context);
        }
    };

    // The callbacks' context is the user data given to the parser: the walker.
    static ListWalker& walker(void* context) { return *static_cast<ListWalker*>(context); }

    void recordError(int line) {
        if (m_errorLine == 0) m_errorLine = std::max(1, line);
    }

    // Ends the walk: the parser delivers nothing more.
    void stop() {
        m_stopped = true;
        xmlStopParser(m_parser);
    }

    void startElement(std::string_view name, std::string_view space, int attributeCount,
                      const xmlChar** attributes) {
        if (m_stopped) return;
        const std::size_t depth = m_open;
        ++m_open;
        if (depth == 0) {
            m_kind = kindOfRoot(name);
            if (m_kind == XmlListKind::NotAList) stop();
        } else if (m_entryDepth == 0 && depth <= 2 && isEntryElement(m_kind, name)) {
            m_entryDepth = depth;
            m_entrySpace = space;
        } else if (m_entryDepth != 0 && depth == m_entryDepth + 1 && space == m_entrySpace) {
            startField(name, attributeCount, attributes);
        }
    }

    void startField(std::string_view name, int attributeCount, const xmlChar** attributes) {
        if (name == "title") {
            m_title.clear();
            m_field = &m_title;
            return;
        }
        if ((name != "loc" && name != "link") || !m_address.empty()) return;  // the first address counts
        if (name == "link" && m_kind == XmlListKind::Feed) {
            // Atom: the alternate link is the entry's page. Each attribute
            // is five pointers: name, prefix, namespace, value, value end.
            std::optional<std::string> href;
            std::string rel;
            for (int i = 0; i < attributeCount; ++i) {
                const xmlChar** attribute = attributes + 5 * i;
                const std::string value(reinterpret_cast<const char*>(attribute[3]),
                                        static_cast<std::size_t>(attribute[4] - attribute[3]));
                if (view(attribute[0]) == "href") href = decodeReferences(value);
                if (view(attribute[0]) == "rel") rel = decodeReferences(value);
            }
            if (href) {
                if (rel.empty() || rel == "alternate") m_address = *href;
                return;
            }
        }
        m_field = &m_address;
    }

    void text(const xmlChar* text, int length) {
        if (m_field && !m_stopped) m_field->append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    }

    void endElement() {
        if (m_stopped || m_open == 0) return;
        const std::size_t depth = --m_open;
        if (m_entryDepth != 0 && depth == m_entryDepth + 1) m_field = nullptr;
        if (m_entryDepth == 0 || depth != m_entryDepth) return;
        XmlListEntry entry{trimmed(m_address), trimmed(m_title)};
        m_entryDepth = 0;
        m_field = nullptr;
        m_address.clear();
        m_title.clear();
        if (!entry.address.empty() && !m_onEntry(m_kind, entry)) stop();
    }

    const Callback& m_onEntry;
    xmlParserCtxt* m_parser = nullptr;
    XmlListKind m_kind = XmlListKind::NotAList;
    std::size_t m_open = 0;         // elements open
    std::size_t m_entryDepth = 0;   // depth of the entry being read; 0: none
    std::string m_entrySpace;       // its namespace
    std::string m_address;          // its fields so far, UTF-8
    std::string m_title;
    std::string* m_field = nullptr;  // the field whose text is being read
    int m_errorLine = 0;
    bool m_stopped = false;
};

// The decoded text of a page with every undecodable byte (kept as U+DC00 +
// byte) replaced, so that it is valid UTF-8 for the parser.
std::string parserText(const std::wstring& text) {
    std::wstring clean = text;
    for (wchar_t& c : clean) {
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    }
    return toUtf8(clean);
}

std::string attribute(xmlNode* node, const char* name) {
    const std::unique_ptr<xmlChar, XmlCharDeleter> value(xmlGetProp(node, BAD_CAST name));
    return std::string(view(value.get()));
}

// Whether the space-separated tokens of `rel` include "alternate".
bool namesAlternate(std::string_view rel) {
    const std::string lower = lowerAscii(rel);
    std::size_t start = 0;
    while (start < lower.size()) {
        const std::size_t end = std::min(lower.find_first_of(" \t\r\n\f", start), lower.size());
        if (std::string_view(lower).substr(start, end - start) == "alternate") return true;
        start = end + 1;
    }
    return false;
}

bool isFeedType(std::string_view type) {
    std::string lower = lowerAscii(type.substr(0, std::min(type.find(';'), type.size())));
    lower.erase(0, std::min(lower.find_first_not_of(" \t"), lower.size()));
    lower.erase(std::min(lower.find_last_not_of(" \t") + 1, lower.size()));
    return lower == "application/rss+xml" || lower == "application/atom+xml" || lower == "application/rdf+xml";
}

}  // namespace

XmlListResult readXmlList(std::string_view bytes,
                          const std::function<bool(XmlListKind kind, const XmlListEntry& entry)>& onEntry) {
    initialiseLibxml();
    const QuietErrors quiet;
    return ListWalker(onEntry).run(bytes);
}

std::vector<std::wstring> announcedFeeds(const std::wstring& text, const std::wstring& pageUrl) {
    initialiseLibxml();
    const QuietErrors quiet;
    const std::string utf8 = parserText(text);
    const std::unique_ptr<xmlDoc, DocumentDeleter> document(
        htmlReadMemory(utf8.data(), static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX)), nullptr, "UTF-8",
                       HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
    if (!document) return {};

    std::wstring base = pageUrl;
    bool baseSeen = false;
    std::vector<std::string> links;
    // Depth first in document order, without recursion.
    std::vector<xmlNode*> pending{xmlDocGetRootElement(document.get())};
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        std::vector<xmlNode*> children;
        for (xmlNode* child = node->children; child; child = child->next) children.push_back(child);
        pending.insert(pending.end(), children.rbegin(), children.rend());
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = lowerAscii(view(node->name));
        if (name == "base" && !baseSeen) {
            const std::string href = attribute(node, "href");
            if (!href.empty()) {
                base = UrlUtil::resolve(pageUrl, trimmed(href));
                baseSeen = true;
            }
        } else if (name == "link" && namesAlternate(attribute(node, "rel")) && isFeedType(attribute(node, "type"))) {
            std::string href = attribute(node, "href");
            if (!href.empty()) links.push_back(std::move(href));
        }
    }

    std::vector<std::wstring> feeds;
    for (const std::string& link : links) feeds.push_back(UrlUtil::resolve(base, trimmed(link)));
    return feeds;
}

}  // namespace qk::providers
