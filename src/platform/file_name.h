#pragma once

#include <string>

namespace qk {

// The nine characters no file or folder name may hold.
inline constexpr wchar_t ForbiddenFileNameChars[] = L"\\/:*?\"<>|";

// Replaces every forbidden character of `text` by one "_", in place; the
// length stays the same and no other character is touched.
void sanitizeFileName(std::wstring& text);

}  // namespace qk
