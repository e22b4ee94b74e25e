#pragma once

#include <string>

namespace qk::app {

// The address the registry is asked about: the typed text with "http://" in
// front unless it already begins with the http scheme.
std::wstring normalizeTypedAddress(const std::wstring& typed);

// The status-line description of a typed address: the recognised blog
// service and user, or "网站地址：" and the address for any other site.
std::wstring describeTypedAddress(const std::wstring& typed);

}  // namespace qk::app
