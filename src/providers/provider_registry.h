#pragma once

#include <memory>
#include <string>
#include <vector>

#include "providers/blog_provider.h"

namespace qk::providers {

// Why an address is refused before it is looked up: it is one line, so a
// control character (a line break, a tab, ...) has no place in it.
inline constexpr wchar_t ControlCharacterMessage[] = L"网址中不能含有换行符或其他控制字符，请输入一行网址。";

// True when `address` holds a character below U+0020 or U+007F.
[[nodiscard]] bool hasControlCharacter(const std::wstring& address);

// The eleven blog services in their fixed order, plus the provider for any other
// site. Built once and immutable afterwards: findProvider may be called from
// several threads at once. Callers borrow the providers; they live as long as
// the registry.
class ProviderRegistry {
public:
    ProviderRegistry();
    ~ProviderRegistry();
    ProviderRegistry(const ProviderRegistry&) = delete;
    ProviderRegistry& operator=(const ProviderRegistry&) = delete;

    // The first service whose pattern is found in `address` (normalised by the
    // caller: "http://" in front when its scheme is not http), and in `userName`
    // the user name from its first capture group that took part (possibly empty).
    // With no match: the generic provider, and the whole address as user name.
    // Throws Exception: of kind Application with ControlCharacterMessage for
    // an address holding a control character, of kind PageTooComplex when a
    // pattern would take unbounded work on it.
    [[nodiscard]] const BlogProvider& findProvider(const std::wstring& address, std::wstring& userName) const;

    // The services in recognition order, and the one for any other site.
    [[nodiscard]] const std::vector<std::unique_ptr<BlogProvider>>& providers() const { return m_providers; }
    [[nodiscard]] const BlogProvider& generic() const { return *m_generic; }

private:
    std::vector<std::unique_ptr<BlogProvider>> m_providers;
    std::unique_ptr<BlogProvider> m_generic;
};

}  // namespace qk::providers
