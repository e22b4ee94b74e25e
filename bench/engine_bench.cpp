// Link rewriting throughput on generated blog pages of 100 KB and 2 MB, and
// on real pages; each with the task table deciding every link, and with a
// trivial decision ("Alone": every link becomes one short local name), which
// measures the finding and rewriting of the links without the table's work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/link_rewriter.h"
#include "engine/task_table.h"
#include "platform/text.h"

namespace {

using qk::engine::TaskKind;

// A blog page of about `size` characters: paragraphs with page links, images,
// inline styles and a script now and then, as article pages have them.
std::wstring generatePage(std::size_t size) {
    std::wstring page =
        L"<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/css/main.css\">\n"
        L"<script type=\"text/javascript\" src=\"/js/site.js\"></script></head><body>\n";
    for (int i = 0; page.size() < size; ++i) {
        const std::wstring n = std::to_wstring(i);
        page += L"<div class=\"post\" style=\"background: url(img/bg" + std::to_wstring(i % 7) + L".gif)\">\n";
        page += L"<p>Paragraph " + n +
                L" of the article, with enough plain text around its links to look like a real "
                L"blog entry that somebody wrote late at night about their day.</p>\n";
        page += L"<a href=\"2006/" + std::to_wstring(i % 12 + 1) + L"/post" + n + L".html\">Post <b>" + n +
                L"</b></a> | <a href=\"http://elsewhere.example.org/" + n + L"\">elsewhere</a>\n";
        page += L"<img src=\"photos/p" + std::to_wstring(i % 50) + L".jpg\" alt=\"photo\">\n";
        if (i % 10 == 0) page += L"<script>var img = new Image(); img.src = \"img/counter.gif\";</script>\n";
        page += L"</div>\n";
    }
    return page + L"</body></html>\n";
}

// The trivial decision of the "Alone" variants.
std::wstring shortLocalName(const std::wstring&, TaskKind, const std::wstring&, const std::wstring&) {
    return L"files/a.html";
}

void rewriteGeneratedPage(benchmark::State& state, bool alone) {
    const std::wstring page = generatePage(static_cast<std::size_t>(state.range(0)));
    const std::wstring pageUrl = L"http://blog.example.com/blog/index.html";
    qk::engine::TaskTable table;
    table.begin(L"http://blog.example.com/blog/", true, {});
    const std::wstring pagePath = table.localPathFor(TaskKind::Html, pageUrl);
    const qk::engine::LinkMapper mapLink =
        alone ? qk::engine::LinkMapper(shortLocalName)
              : [&](const std::wstring& base, TaskKind kind, const std::wstring& link, const std::wstring& name) {
                    return table.mapLink(base, TaskKind::Html, pageUrl, pagePath, kind, link, name);
                };
    for (auto _ : state) {
        std::wstring text = page;
        qk::engine::rewriteLinks(text, pageUrl, TaskKind::Html, mapLink);
        benchmark::DoNotOptimize(text.data());
    }
    // Bytes of the page as UTF-8 (the generated text is ASCII).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}

void BM_RewriteLinks(benchmark::State& state) { rewriteGeneratedPage(state, false); }
void BM_RewriteLinksAlone(benchmark::State& state) { rewriteGeneratedPage(state, true); }
BENCHMARK(BM_RewriteLinks)->Arg(100 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteLinksAlone)->Arg(100 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);

// Real pages: every .html file under $QK_BENCH_PAGES (for instance the blog
// that bench/gen_blog.py generates), or under samples/blog; each
// rewritten as a worker would, in one run of the table: as wide text, or
// (the "Utf8" variants) as the UTF-8 bytes a worker rewrites such a page as.
template <typename Text>
void rewriteRealPages(benchmark::State& state, bool alone) {
    const char* folder = std::getenv("QK_BENCH_PAGES");
    const std::filesystem::path root = folder ? folder : QK_SOURCE_DIR "/samples/blog";
    std::vector<std::pair<std::wstring, Text>> pages;  // address, text
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        bytes += content.str().size();
        const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
        if constexpr (std::is_same_v<Text, std::string>) {
            std::string text = content.str();
            if (!text.empty() && text.back() != '\n') text += '\n';  // as the worker ends the last line
            pages.emplace_back(qk::fromUtf8("http://blog.example.com/" + relative), std::move(text));
        } else {
            pages.emplace_back(qk::fromUtf8("http://blog.example.com/" + relative), qk::fromUtf8(content.str()));
        }
    }
    for (auto _ : state) {
        qk::engine::TaskTable table;
        table.begin(L"http://blog.example.com/", true, {});
        for (const auto& [url, page] : pages) {
            Text text = page;
            if (alone) {
                qk::engine::rewriteLinks(text, url, TaskKind::Html,
                                         [](const std::wstring&, std::span<qk::engine::FoundLink> links) {
                                             for (auto& link : links) link.replacement = L"files/a.html";
                                         });
            } else {
                // As a worker maps them: the base taken apart once per page.
                qk::engine::TaskTable::LinkingPage linking{
                    TaskKind::Html, url, table.localPathFor(TaskKind::Html, url), {}, {}};
                std::optional<qk::UrlUtil::ResolveBase> resolveBase;
                qk::engine::rewriteLinks(text, url, TaskKind::Html,
                                         [&](const std::wstring& base, std::span<qk::engine::FoundLink> links) {
                                             if (!resolveBase || resolveBase->url != base) resolveBase.emplace(base);
                                             for (auto& link : links) {
                                                 link.replacement =
                                                     table.mapLink(qk::engine::resolveLink(*resolveBase, link.link),
                                                                   link.link, linking, link.kind, link.name);
                                             }
                                         });
            }
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.counters["pages"] = static_cast<double>(pages.size());
}

void BM_RewriteRealPages(benchmark::State& state) { rewriteRealPages<std::wstring>(state, false); }
void BM_RewriteRealPagesAlone(benchmark::State& state) { rewriteRealPages<std::wstring>(state, true); }
void BM_RewriteRealPagesUtf8(benchmark::State& state) { rewriteRealPages<std::string>(state, false); }
void BM_RewriteRealPagesUtf8Alone(benchmark::State& state) { rewriteRealPages<std::string>(state, true); }
BENCHMARK(BM_RewriteRealPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteRealPagesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteRealPagesUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteRealPagesUtf8Alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
