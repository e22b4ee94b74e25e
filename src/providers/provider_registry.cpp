/*
 * Holds the service providers in a fixed order and picks the first whose recognition pattern is
 * found in an address, falling back to the generic provider.
 */
#include "providers/provider_registry.h"

#include <algorithm>

#include "platform/exception.h"
#include "providers/pattern_search.h"
#include "providers/service_providers.h"

namespace qk::providers {

// Only C0 controls and DEL count; characters above U+007F, C1 controls among them, pass.
bool hasControlCharacter(const std::wstring& address) {
    return std::any_of(address.begin(), address.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

ProviderRegistry::ProviderRegistry() : m_generic(std::make_unique<GenericProvider>()) {
    // Order decides ties: an address two patterns accept goes to the one pushed first.
    m_providers.push_back(std::make_unique<SohuProvider>());
    m_providers.push_back(std::make_unique<NetEaseProvider>());
    m_providers.push_back(std::make_unique<SinaProvider>());
    m_providers.push_back(std::make_unique<CsdnProvider>());
    m_providers.push_back(std::make_unique<DoNewsProvider>());
    m_providers.push_back(std::make_unique<BlogCnProvider>());
    m_providers.push_back(std::make_unique<BlogChinaProvider>());
    m_providers.push_back(std::make_unique<BokeeProvider>());
    m_providers.push_back(std::make_unique<HexunProvider>());
    m_providers.push_back(std::make_unique<TianyaProvider>());
    m_providers.push_back(std::make_unique<MsnSpacesProvider>());
}

ProviderRegistry::~ProviderRegistry() = default;

const BlogProvider& ProviderRegistry::findProvider(const std::wstring& address,
                                                   std::wstring& userName) const {
    // The patterns read "^" and "$" at line breaks too: a line break would let
    // them start over on every line.
    if (hasControlCharacter(address)) throw Exception(ControlCharacterMessage);
    for (const auto& provider : m_providers) {
        const std::optional<PatternMatch> match = searchFirst(address, provider->recognitionPattern());
        if (!match) continue;
        // Cleared first, so a match in which groups 1 to 3 all missed leaves userName empty
        // instead of the caller's value.
        userName.clear();
        // Only groups 1 to 3 are tried; in Sina's pattern an address "/s/blog_4a3f.html" fills
        // only group 3, giving "4a3f".
        for (std::size_t group = 1; group <= 3; ++group) {
            if (match->tookPart(group)) {
                userName = match->group(group);
                break;
            }
        }
        return *provider;
    }
    userName = address;
    return *m_generic;
}

}  // namespace qk::providers
