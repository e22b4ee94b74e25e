#pragma once

#include <string>
#include <string_view>

namespace qk::output {

// Creates or replaces the file at `path` with `bytes`. Throws qk::IOException
// with the system's reason; what was written before a failure stays.
void writeFileBytes(const std::wstring& path, std::string_view bytes);

}  // namespace qk::output
