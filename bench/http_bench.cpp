// Downloads per second of small files from a loopback server: one connection
// kept alive across downloads against a new connection for every download.

#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "http/http_client.h"
#include "platform/files.h"
#include "support/test_server.h"

namespace {

// Each iteration downloads the 2048-byte body served at /small.html into one temp file, which
// every iteration overwrites. The process id in the file name keeps two benchmark processes from
// writing the same file.
void downloadSmallFiles(benchmark::State& state, bool reuse) {
    qk::test::TestServer server;
    server.serve("/small.html", std::string(2048, 'x'));
    qk::http::HttpOptions options;
    options.proxy = "";
    // This flag is the only difference between the two cases below.
    options.reuseConnection = reuse;
    auto url = server.url("/small.html");
    auto path = qk::fromFsPath(std::filesystem::temp_directory_path() /
                               ("qk_http_bench_" + std::to_string(::getpid()) + ".html"));
    for (auto _ : state) benchmark::DoNotOptimize(qk::http::downloadToFile(url, path, options));
    // kIsRate divides the iteration count by the elapsed time: for example, 5000 downloads in 2 s
    // report 2500 downloads/s.
    state.counters["downloads/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    std::filesystem::remove(qk::toFsPath(path));
}

void reusedConnection(benchmark::State& state) { downloadSmallFiles(state, true); }
void newConnectionEach(benchmark::State& state) { downloadSmallFiles(state, false); }

}  // namespace

// Wall-clock time counts the waits on the socket and the server, which the main thread's CPU time
// would leave out.
BENCHMARK(reusedConnection)->UseRealTime();
BENCHMARK(newConnectionEach)->UseRealTime();
BENCHMARK_MAIN();
