#include "app/address_recognition.h"

#include "platform/text.h"

namespace qk::app {

namespace {

// True when the text before the first ":" is "http" in any letter case.
bool hasHttpScheme(const std::wstring& address) {
    const auto colon = address.find(L':');
    return colon != std::wstring::npos && equalsIgnoreCase(std::wstring_view(address).substr(0, colon), L"http");
}

}  // namespace

std::wstring normalizeTypedAddress(const std::wstring& typed) {
    return hasHttpScheme(typed) ? typed : L"http://" + typed;
}

// SEAM(provider registry): until ProviderRegistry and the blog providers are
// in the core, every address is described as a plain web site. Then this
// becomes findProvider(normalized, user) followed by describeUser(user), and
// hasHttpScheme gives way to the address utilities' scheme test.
std::wstring describeTypedAddress(const std::wstring& typed) {
    return format(L"网站地址：%s", normalizeTypedAddress(typed));
}

}  // namespace qk::app
