// Link rewriting over arbitrary pages, with the real task table making the
// decisions. The first byte chooses the layout and the page's kind; the rest
// is the page. Every task the page adds is named inside the output folder,
// and a page whose links all stay as they are comes back unchanged
// (one with a <base href> aside: that is blanked). The page's bytes,
// decoded and rewritten, are written from the bytes and the replaced links
// exactly as they are written whole from the text, and a page in standard
// UTF-8 rewritten as its bytes comes out as those same bytes.
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/link_rewriter.h"
#include "engine/task_table.h"
#include "http/page_text.h"
#include "fuzz_text.h"
#include "platform/files.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk;
    using namespace qk::engine;
    if (size == 0) return 0;
    constexpr TaskKind PageKinds[] = {TaskKind::Html, TaskKind::Css, TaskKind::Js};
    const TaskKind pageKind = PageKinds[(data[0] >> 2) % 3];
    EngineSettings settings;
    settings.layout = data[0] % 4;
    const std::wstring pageUrl = L"http://blog.example.com/2006/01/a.html";

    TaskTable table;
    table.begin(L"http://blog.example.com/", true, settings);
    const std::wstring pagePath = table.localPathFor(TaskKind::Html, pageUrl);
    const std::wstring page = fuzz::wideText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    std::wstring text = page;
    try {
        rewriteLinks(text, pageUrl, pageKind,
                     [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                         return table.mapLink(base, pageKind, pageUrl, pagePath, kind, link, name);
                     });
    } catch (const std::runtime_error&) {
        return 0;  // too complex a page: its file is kept as it was
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::wstring decoded;
    const http::TextEncoding encoding = http::decodeText(bytes, decoded);
    std::vector<TextReplacement> replaced;
    try {
        rewriteLinks(
            decoded, pageUrl, pageKind,
            [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                return table.mapLink(base, pageKind, pageUrl, pagePath, kind, link, name);
            },
            {}, &replaced);
        const std::string written = http::encodeText(decoded, encoding);
        if (http::encodeText(bytes, decoded, encoding, replaced) != written) std::abort();
        // Every link of the page is known to the table by now, so the same
        // replacements come again.
        std::string_view content;
        if (http::pageEncoding(bytes, content).verbatim && !content.empty()) {
            std::string utf8(content);
            if (utf8.back() != '\n') utf8 += '\n';
            rewriteLinks(utf8, pageUrl, pageKind, [&](const std::wstring& base, std::span<FoundLink> links) {
                for (FoundLink& link : links) {
                    link.replacement =
                        table.mapLink(base, pageKind, pageUrl, pagePath, link.kind, link.link, link.name);
                }
            });
            if (std::string(bytes.substr(0, bytes.size() - content.size())) + utf8 != written) std::abort();
        }
    } catch (const std::runtime_error&) {
    }

    for (const DownloadTask& task : table.knownTasks()) {
        if (!isInsideFolder(L"/out", pathCombine(L"/out", task.localPath))) std::abort();
    }

    // A <base href> is blanked whatever the mapping; other pages come back whole.
    if (foldCase(page).find(L"base") != std::wstring::npos) return 0;
    std::wstring same = page;
    try {
        rewriteLinks(same, pageUrl, pageKind,
                     [](const std::wstring&, TaskKind, const std::wstring& link, const std::wstring&) { return link; });
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (same != page) std::abort();
    return 0;
}
