// Recognition of a typed address: it names a provider and a user, or is
// refused with the system's own error (a control character in it, or a
// pattern that would take unbounded work). Nothing else escapes.
#include <cstdlib>

#include "fuzz_text.h"
#include "platform/exception.h"
#include "platform/url_util.h"
#include "providers/provider_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk;
    static const providers::ProviderRegistry registry;
    const std::wstring address =
        UrlUtil::withHttpScheme(fuzz::wideText(std::string_view(reinterpret_cast<const char*>(data), size)));
    std::wstring userName;
    try {
        const providers::BlogProvider& provider = registry.findProvider(address, userName);
        if (providers::hasControlCharacter(address)) std::abort();
        (void)provider.describeUser(userName);
    } catch (const Exception& e) {
        const bool refused = e.kind() == ErrorKind::Application && providers::hasControlCharacter(address);
        if (!refused && e.kind() != ErrorKind::PageTooComplex) std::abort();
    }
    return 0;
}
