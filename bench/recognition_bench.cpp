// Cost of one address recognition (run on every keystroke in the address
// field) and of resolving one link (run for every link of every page).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/url_util.h"
#include "providers/provider_registry.h"

namespace {

const std::vector<std::wstring> Addresses = {
    L"http://alice.blog.sohu.com/",                               // first in the list
    L"http://spaces.msn.com/members/kate/",                       // last in the list
    L"http://www.blogcn.com/user/frank/index.html",               // the three-form pattern
    L"http://example.com/some/long/path/to/a/page.html?x=1&y=2",  // falls through every pattern
};

void findProvider(benchmark::State& state) {
    const qk::providers::ProviderRegistry registry;
    const std::wstring& address = Addresses[static_cast<std::size_t>(state.range(0))];
    std::wstring userName;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&registry.findProvider(address, userName));
        benchmark::DoNotOptimize(userName.data());
    }
}
BENCHMARK(findProvider)->DenseRange(0, static_cast<int>(Addresses.size()) - 1);

void resolve(benchmark::State& state) {
    const std::wstring base = L"http://example.com/blog/2006/05/post.html";
    const std::vector<std::wstring> links = {L"../img/a.gif", L"list.asp?a=1&amp;b=2", L"/css/s.css",
                                             L"http://Other.example.org/x/y/../z.html"};
    const std::wstring& link = links[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(qk::UrlUtil::resolve(base, link));
}
BENCHMARK(resolve)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
