// The paged list parsers (NetEase, Sina, BlogCN, Tianya) over pages served
// from memory: the input, cut at form feeds, is the pages in the order they
// are asked for. Each enumeration ends, reads a bounded number of pages, and
// fails only with the system's own error.
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz_text.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "providers/provider_registry.h"
#include "providers/service_providers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk;
    using namespace qk::providers;
    static const ProviderRegistry registry;
    constexpr int MaxListPages = 8;

    const std::wstring input = fuzz::wideText(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::wstring> pages = split(input, L"\f");
    for (const auto& provider : registry.providers()) {
        const BlogProvider& p = *provider;
        if (typeid(p) != typeid(NetEaseProvider) && typeid(p) != typeid(SinaProvider) &&
            typeid(p) != typeid(BlogCnProvider) && typeid(p) != typeid(TianyaProvider)) {
            continue;
        }
        std::size_t served = 0;
        EnumerationOptions options;
        options.maxListPages = MaxListPages;
        options.pageSource = [&](const std::wstring&) -> std::wstring {
            if (served >= pages.size()) throw Exception(L"no such page");
            return pages[served++];
        };
        std::vector<ArticleLink> articles;
        try {
            (void)p.enumerate(L"http://alice.blog.example.com/", L"alice", articles, options);
        } catch (const Exception&) {
            // A page that cannot be read or searched ends the enumeration.
        }
        // The start page and at most MaxListPages list pages.
        if (served > MaxListPages + 1) std::abort();
    }
    return 0;
}
