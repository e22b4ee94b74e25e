/*
 * Replaces each of the nine forbidden characters with "_", resuming each search just after the
 * last replacement.
 */
#include "platform/file_name.h"

namespace qk {

void sanitizeFileName(std::wstring& text) {
    for (std::size_t at = text.find_first_of(ForbiddenFileNameChars); at != std::wstring::npos;
         at = text.find_first_of(ForbiddenFileNameChars, at + 1)) {
        text[at] = L'_';
    }
}

}  // namespace qk
