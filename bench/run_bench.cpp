// A whole run of a generated 2,000-page blog served on loopback, with 1 and
// 10 workers: pages per second, and the process's peak resident memory.
//
// The peak is the process's high-water mark, so run one case per process for
// a clean figure:  run_bench --benchmark_filter=/10/
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/download_manager.h"
#include "platform/files.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Post numbers wrap at this count, so every link targets one of posts 0 to 1999.
constexpr int PageCount = 2000;

// Page n links to the next three pages, the blog's start page, a shared style
// sheet, a shared image and an image of its own.
std::string blogPage(int n) {
    // The style sheet and the logo have the same absolute address on every page. A run therefore
    // fetches each of them once, however many pages link to them.
    std::string page =
        "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/blog/style.css\"></head><body>\n"
        "<h1>Post " + std::to_string(n) + "</h1>\n<img src=\"/blog/logo.gif\">\n";
    for (int p = 0; p < 20; ++p) {
        page += "<p>Paragraph " + std::to_string(p) +
                " of a generated article: plain words that make the page about as long as a real one.</p>\n";
    }
    for (int k = 1; k <= 3; ++k) {
        // Post 1999 links to posts 0, 1 and 2, which closes the blog into a ring.
        const int target = (n + k) % PageCount;
        page += "<a href=\"post" + std::to_string(target) + ".html\">Post " + std::to_string(target) + "</a>\n";
    }
    page += "<img src=\"img/" + std::to_string(n) + ".jpg\">\n<a href=\"index.html\">Home</a>\n</body></html>\n";
    return page;
}

void serveBlog(qk::test::TestServer& server) {
    // One handler answers every target under /blog/. Style sheets and images are tested first, so
    // "/blog/img/5.jpg" never reaches the post branch. Any target without "/post", index.html
    // included, gets page 0.
    server.handle("bench.example.com/blog/*", [](const httplib::Request& request, httplib::Response& response) {
        const std::string& target = request.target;
        const auto post = target.rfind("/post");
        if (target.ends_with(".css")) {
            response.set_content("body { background: url(bg.gif) }\n", "text/css");
        } else if (target.ends_with(".gif") || target.ends_with(".jpg")) {
            // The length 13 is passed explicitly because the literal contains zero bytes, which
            // would otherwise end the string early. The same body is served for .gif and .jpg.
            response.set_content(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), "image/gif");
        } else if (post != std::string::npos) {
            // For "/blog/post42.html", the text after "/post" is "42.html", and stoi reads 42 and
            // stops at the '.'.
            response.set_content(blogPage(std::stoi(target.substr(post + 5))), "text/html");
        } else {
            response.set_content(blogPage(0), "text/html");
        }
    });
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the high-water mark of the whole process, not of this run. Linux reports it in
    // kilobytes.
    return usage.ru_maxrss;
}

void BM_WholeRun(benchmark::State& state) {
    qk::test::TestServer server;
    serveBlog(server);
    qk::engine::EngineChannel channel;
    qk::engine::DownloadManager manager(channel);
    qk::http::HttpOptions options;
    // Requests go through the server's proxy, so the made-up host bench.example.com reaches the
    // loopback server.
    options.proxy = server.proxy();
    manager.setHttpOptions(options);
    const fs::path destination = fs::temp_directory_path() / ("qk-run-bench-" + std::to_string(::getpid()));

    qk::engine::EngineSettings settings;
    settings.threadCount = static_cast<int>(state.range(0));
    std::size_t pages = 0;
    for (auto _ : state) {
        manager.start(L"http://bench.example.com/blog/index.html",
                      {{L"http://bench.example.com/blog/index.html", L"index"}}, true,
                      qk::fromFsPath(destination), settings);
        bool finished = false;
        // The loop waits in steps of up to 1 s until a RunEnded message arrives. Other messages
        // are drained and dropped.
        while (!finished) {
            for (const auto& message : channel.waitAndDrain(1s)) {
                finished = finished || std::holds_alternative<qk::engine::RunEnded>(message);
            }
        }
        // The page count is read before reset(). Timing is paused so that the reset and the folder
        // removal are left out of the measured time.
        pages = manager.savedPages().size();
        state.PauseTiming();
        manager.reset();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    state.counters["pages"] = static_cast<double>(pages);
    // Pages times iterations over elapsed time: with Iterations(1), 2000 pages in 4 s gives 500.
    state.counters["pages_per_second"] =
        benchmark::Counter(static_cast<double>(pages) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
}
// Each case runs exactly one whole run; the argument is the worker count, 1 or 10.
BENCHMARK(BM_WholeRun)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
