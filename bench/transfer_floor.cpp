// The transfer alone: every address of a list fetched by Quillkeep's own HTTP
// client into a folder, by as many workers as a run has, with nothing taken
// apart or rewritten. Timed beside a whole run of the same blog, it splits the
// run's time into fetching and writing the files and the work on the pages.
//
//   build/bench/transfer_floor LIST THREADS DESTINATION
//
// LIST has one absolute address a line (for gen_blog.py's blog: the server's
// address before each path of its manifest); each file goes to DESTINATION
// followed by the address's path. Time it with /usr/bin/time.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// The address's path under `destination` ("index.html" in a folder's);
// nothing for an address without a path or with a ".." in it, which would
// lead out of the folder.
std::optional<std::wstring> fileFor(const std::wstring& destination, const std::wstring& url) {
    const std::size_t host = url.find(L"://");
    const std::size_t path = host == std::wstring::npos ? host : url.find(L'/', host + 3);
    if (path == std::wstring::npos || url.find(L"..", path) != std::wstring::npos) return std::nullopt;
    std::wstring file = destination + url.substr(path, url.find_first_of(L"?#", path) - path);
    if (file.ends_with(L'/')) file += L"index.html";
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: transfer_floor LIST THREADS DESTINATION\n", stderr);
        return 2;
    }
    std::ifstream list(argv[1]);
    std::vector<std::wstring> urls;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) urls.push_back(qk::fromUtf8(line));
    }
    const int threads = std::max(1, std::atoi(argv[2]));
    const std::wstring destination = qk::fromUtf8(argv[3]);

    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex output;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                qk::http::HttpOptions options;
                options.proxy = "";
                for (std::size_t i; (i = next++) < urls.size();) {
                    std::string failure;
                    try {
                        const auto file = fileFor(destination, urls[i]);
                        if (!file) throw qk::Exception(L"no file for this address");
                        const std::wstring folder = qk::getDirectoryName(*file);
                        if (!qk::directoryExists(folder)) qk::createDirectories(folder);
                        (void)qk::http::downloadToFile(urls[i], *file, options);
                    } catch (const qk::Exception& e) {
                        failure = qk::toUtf8(e.message());
                    }
                    if (!failure.empty()) {
                        ++failed;
                        std::lock_guard lock(output);
                        std::fprintf(stderr, "%s: %s\n", qk::toUtf8(urls[i]).c_str(), failure.c_str());
                    }
                }
            });
        }
    }
    std::printf("%zu addresses, %d failed\n", urls.size(), failed.load());
    return failed > 0 ? 1 : 0;
}
