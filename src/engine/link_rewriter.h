#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/download_task.h"
#include "platform/text.h"

namespace qk::engine {

// Decides what replaces one link found in a page: `base` is the address the
// link resolves against, `kind` the kind of the link (a task kind), `link` the
// text found, `name` the anchor text of a page link (empty otherwise).
using LinkMapper = std::function<std::wstring(const std::wstring& base, TaskKind kind, const std::wstring& link,
                                              const std::wstring& name)>;

// One link found in a page, and what replaces it.
struct FoundLink {
    TaskKind kind = TaskKind::Html;
    std::wstring link;
    std::wstring name;
    std::wstring replacement;  // set by the mapper
};

// Decides what replaces each of the links one pattern has found, in the order
// they stand in the page (an image candidate list gives one link for each
// address in it). The same decisions as a LinkMapper asked about each link in
// that order, but taken together: a mapper that locks shared state locks once.
using LinkBatchMapper = std::function<void(const std::wstring& base, std::span<FoundLink> links)>;

// Finds the links of a page, style sheet or script with the fixed table of
// link patterns and replaces each by what the mapper decides: `mapLinks` for
// the links of each pattern together, or `mapLink` for one link at a time.
// `pageUrl` is the address the page was fetched from; a <base href> in the
// page overrides it as the base (a relative one taken relative to the page)
// and is blanked. Only the link texts change. Rss, Image and Media texts are
// left alone.
//
// The patterns are compiled once for the process. A page too complex for the
// regular-expression engine makes this throw std::runtime_error, leaving `text`
// partly rewritten: callers then keep their file as it was. A stop requested
// through `stop` ends the work soon (between two patterns, two links, or
// within a long search) with SearchStopped, `text` again partly rewritten.
// `replaced`, when given, receives the parts of the new text that replaced
// links, in order: the rest of the text is the page as it was.
void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkBatchMapper& mapLinks,
                  std::stop_token stop = {}, std::vector<TextReplacement>* replaced = nullptr);
void rewriteLinks(std::wstring& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkMapper& mapLink,
                  std::stop_token stop = {}, std::vector<TextReplacement>* replaced = nullptr);

// The same for a page held as UTF-8 (as http::decodeText finds it verbatim:
// valid UTF-8, LF line ends, the last line ending with LF). The bytes are
// those that encoding the wide-text rewrite of the same page would give.
void rewriteLinks(std::string& text, const std::wstring& pageUrl, TaskKind pageKind, const LinkBatchMapper& mapLinks,
                  std::stop_token stop = {});

// Compiles the link patterns for pages held as UTF-8 now, if no call has
// done so yet; otherwise the first such page rewritten compiles them, and
// every other worker waits for it. Those for wide text, which only pages in
// other encodings need, are compiled by the first of those. Safe on any
// thread, at the same time as rewriting.
void prepareLinkPatterns();

}  // namespace qk::engine
