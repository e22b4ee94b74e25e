#pragma once

#include <string>

#include "http/http_client.h"

namespace qk::http {

// How a page's bytes were stored, enough to write its text back the same way.
struct TextEncoding {
    std::string charset = "UTF-8";  // iconv name
    bool byteOrderMark = false;     // the file began with a BOM (kept on writing)
    bool operator==(const TextEncoding&) const = default;
};

// Reads a file as text: line ends become LF, every line (the last included)
// ends with LF. Bytes that do not decode survive a write back unchanged.
TextEncoding readTextFile(const std::wstring& path, std::wstring& text);

// Writes `text` to `path` (replacing it) in `encoding`.
void writeTextFile(const std::wstring& path, const std::wstring& text, const TextEncoding& encoding);

// Downloads `url` into a temporary file, reads it and removes the file.
TextEncoding fetchPageText(const std::wstring& url, std::wstring& text, const HttpOptions& options = {});

}  // namespace qk::http
