#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "platform/text.h"

namespace qk::http {

// How a page's bytes were stored, enough to write its text back the same way.
struct TextEncoding {
    std::string charset = "UTF-8";  // iconv name: "UTF-8", "GB18030", "CP950", "UTF-16LE", ...
    bool byteOrderMark = false;     // the file began with a BOM (kept on writing)
    // Set by decodeText: the text is the bytes' standard UTF-8, one character
    // for each, but for a line end added after a last line without one. Not
    // part of the encoding: two encodings are equal when they write alike.
    bool verbatim = false;
    bool operator==(const TextEncoding& other) const {
        return charset == other.charset && byteOrderMark == other.byteOrderMark;
    }
};

// Reads a file as text: line ends (CR LF, CR, LF) become LF, every line (the
// last included) ends with LF; an empty file gives an empty text. The encoding
// is the byte-order mark's (UTF-8, UTF-16, UTF-32), else the page's own
// declaration (<meta charset>, http-equiv Content-Type, <?xml encoding?>,
// @charset) when it names an encoding in which ASCII is ASCII, else what the
// content looks like: UTF-8 when it is valid UTF-8, GB18030 when its bytes pair
// up as GB2312 and the detector names no multi-byte encoding, else the
// detector's answer. A byte that does not decode is kept in the text as the lone
// surrogate U+DC00 + byte: leave such characters alone and the byte is
// written back unchanged. Throws IOException when the file cannot be read.
TextEncoding readTextFile(const std::wstring& path, std::wstring& text);

// Decodes `bytes` as readTextFile decodes the bytes of a file.
TextEncoding decodeText(std::string_view bytes, std::wstring& text);

// How decodeText finds `bytes` encoded, without decoding them; `content` is
// the bytes behind the byte-order mark. `verbatim` is set when they are
// standard UTF-8 with LF line ends: the text decodeText makes of them is then
// `content` as it stands, with an LF added after a last line without one, and
// a page can be rewritten as those bytes (see appendPageText).
TextEncoding pageEncoding(std::string_view bytes, std::string_view& content);
// Decodes, as decodeText does, the `content` in the `encoding` that
// pageEncoding found for it, without looking for the encoding again.
TextEncoding decodeContent(std::string_view content, TextEncoding encoding, std::wstring& text);

// Appends the UTF-8 bytes that encodeText writes for `text`.
void appendPageText(std::wstring_view text, std::string& out);
// Appends the characters decodeText makes of a part of a page in UTF-8; a
// byte that does not decode is kept as decodeText keeps it.
void appendPageCharacters(std::string_view bytes, std::wstring& out);

// Writes `text` to `path` (replacing it) in `encoding`, BOM first if it had
// one. A character the encoding cannot hold is written as "&#N;".
void writeTextFile(const std::wstring& path, const std::wstring& text, const TextEncoding& encoding);
// The bytes writeTextFile writes.
[[nodiscard]] std::string encodeText(const std::wstring& text, const TextEncoding& encoding);
// The same bytes for a text that decodeText made of `bytes` and that changed
// since only at `replaced` (in order, not overlapping): where the decoding was
// verbatim, the unchanged parts are taken from `bytes` as they came instead of
// being encoded again.
[[nodiscard]] std::string encodeText(std::string_view bytes, const std::wstring& text, const TextEncoding& encoding,
                                     const std::vector<TextReplacement>& replaced);
// The same into `out`, whose room is reused.
void encodeText(std::string_view bytes, const std::wstring& text, const TextEncoding& encoding,
                const std::vector<TextReplacement>& replaced, std::string& out);

// Downloads `url` and decodes it as decodeText does. Nothing is written to disk.
TextEncoding fetchPageText(const std::wstring& url, std::wstring& text, const HttpOptions& options = {});

// A document fetched whole: the address its body came from (`url`, or where
// a redirect led) and its bytes as they came.
struct FetchedDocument {
    std::wstring url;
    std::string bytes;
};

// Downloads `url` as fetchPageText does and returns its bytes undecoded, for
// readers that decode a format of their own (XML, gzip). Bound its size with
// HttpOptions::maxBodyBytes.
FetchedDocument fetchDocument(const std::wstring& url, const HttpOptions& options = {});

}  // namespace qk::http
