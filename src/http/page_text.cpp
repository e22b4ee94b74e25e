#include "http/page_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <iconv.h>
#include <uchardet/uchardet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qk::http {
namespace {

// A byte that does not decode is kept in the text as one lone low surrogate,
// U+DC00 + byte, which no decoder ever produces; writing turns it back into
// the byte.
constexpr wchar_t EscapeBase = 0xDC00;
bool isEscape(wchar_t c) { return c >= EscapeBase && c <= EscapeBase + 0xFF; }
wchar_t escape(unsigned char byte) { return static_cast<wchar_t>(EscapeBase + byte); }

constexpr std::size_t DeclarationScanLength = 8192;
constexpr std::size_t DetectionSampleLength = 256 * 1024;
constexpr char WideCharset[] = "WCHAR_T";

std::string readAll(const std::wstring& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(toUtf8(path).c_str(), "rb"), std::fclose);
    if (!file) throw fileError(L"无法打开文件", path, errno);
    std::string bytes;
    char buffer[64 * 1024];
    while (auto n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
    if (std::ferror(file.get())) throw fileError(L"无法读取文件", path, errno);
    return bytes;
}

// An iconv conversion descriptor.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (valid()) iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    [[nodiscard]] bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    void reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }
    // One iconv step; returns false with errno set on a failure.
    bool step(const char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft) {
        auto* input = const_cast<char*>(in);
        bool ok = iconv(m_cd, &input, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
        in = input;
        return ok;
    }
    // Emits the sequence that returns a stateful encoding to its initial state.
    void flush(std::string& out) {
        char buffer[64];
        char* o = buffer;
        std::size_t left = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &o, &left);
        out.append(buffer, o);
    }

private:
    iconv_t m_cd;
};

// The iconv name for a charset label of a page or of the detector.
std::string charsetFor(std::string_view label) {
    auto name = lowerAscii(label);
    if (name == "utf8" || name == "utf-8" || name == "ascii" || name.starts_with("utf-16")) return "UTF-8";
    if (name == "gb2312" || name == "gbk" || name == "gb18030" || name == "x-gbk" || name == "cp936" ||
        name == "euc-cn" || name == "x-euc-cn" || name == "csgb2312" || name == "gb_2312-80" || name == "hz-gb-2312")
        return name == "hz-gb-2312" ? "HZ-GB-2312" : "GB18030";
    if (name == "big5" || name == "big-5" || name == "x-big5" || name == "cn-big5" || name == "cp950" ||
        name == "csbig5")
        return "CP950";
    if (name == "big5-hkscs") return "BIG5-HKSCS";
    if (name == "iso-8859-1" || name == "latin1" || name == "us-ascii" || name == "windows-1252") return "CP1252";
    std::string upper(label);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
}

// The name after `key` = (quotes allowed) at `at` in `text`, or "".
std::string valueAfter(std::string_view text, std::size_t at, std::size_t keyLength) {
    std::size_t i = at + keyLength;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '=') return {};
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'')) ++i;
    std::size_t start = i;
    while (i < text.size() && isNameChar(text[i])) ++i;
    return std::string(text.substr(start, i - start));
}

// The charset a page declares for itself: <meta charset>, the http-equiv
// Content-Type, an XML declaration's encoding or a style sheet's @charset.
std::string declaredCharset(std::string_view bytes) {
    auto head = lowerAscii(bytes.substr(0, DeclarationScanLength));
    if (head.starts_with("@charset \"")) {
        auto end = head.find('"', 10);
        if (end != std::string::npos) return head.substr(10, end - 10);
    }
    if (head.starts_with("<?xml")) {
        auto end = head.find("?>");
        auto at = head.find("encoding", 0);
        if (at != std::string::npos && at < end) {
            if (auto value = valueAfter(head, at, 8); !value.empty()) return value;
        }
    }
    for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
        auto tag = std::string_view(head).substr(at, head.find('>', at) - at);
        for (std::size_t key = tag.find("charset"); key != std::string_view::npos; key = tag.find("charset", key + 7)) {
            if (auto value = valueAfter(tag, key, 7); !value.empty()) return value;
        }
    }
    return {};
}

std::string detectedCharset(std::string_view bytes) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(),
                                                                                      uchardet_delete);
    auto sample = bytes.substr(0, DetectionSampleLength);
    if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return {};
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    return name ? name : "";
}

// The character of a three-byte UTF-8 sequence read as one number, its first
// byte lowest (1110xxxx 10xxxxxx 10xxxxxx; a fourth byte above is ignored).
constexpr wchar_t threeByteCharacter(std::uint32_t three) {
    return static_cast<wchar_t>(((three & 0x0F) << 12) | ((three >> 2) & 0xFC0) | ((three >> 16) & 0x3F));
}

// UTF-8, the encoding of nearly every page, without a converter, several
// times faster: standard UTF-8 only (no overlong forms, no surrogates,
// nothing beyond U+10FFFF). The converter also reads and writes the old
// longer forms up to 0x7FFFFFFF; text that has them is left to it, so the
// results are the same either way.
// Decodes onto the end of `text`, or with `Decode` false only tests the
// bytes; false (what was added to text undefined) when `bytes` are not such
// UTF-8.
template <bool Decode>
bool readUtf8(std::string_view bytes, std::wstring& text) {
    if constexpr (Decode) text.reserve(text.size() + bytes.size());  // never more characters than bytes
    // Decoded a piece at a time into room on the stack and appended from
    // there: text made long enough first would be filled with zeros only for
    // them to be written over. Each step writes at most 16 characters, and
    // starts with fewer than PieceLength in the piece.
    constexpr std::size_t PieceLength = 2048;
    std::array<wchar_t, PieceLength + 16> piece;
    wchar_t* out = piece.data();
    auto handOnFullPiece = [&] {
        if (!Decode || out < piece.data() + PieceLength) return;
        text.append(piece.data(), out);
        out = piece.data();
    };
    auto put = [&](wchar_t c) {
        if constexpr (Decode) *out++ = c;
    };
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    auto continues = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    for (std::size_t at = 0; at < size;) {
        handOnFullPiece();
#if defined(__SSE2__)
        if constexpr (!Decode) {
            // Only tested: sixty-four ASCII bytes at a time.
            auto load = [&](std::size_t offset) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + offset));
            };
            while (at + 64 <= size && _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(load(0), load(16)),
                                                                     _mm_or_si128(load(32), load(48)))) == 0) {
                at += 64;
            }
            if (at == size) break;
        }
        // Sixteen bytes at a time: the ASCII ones before the first that is
        // not are widened together. All sixteen are written; the characters
        // after those ASCII ones are written again as they are decoded.
        static_assert(sizeof(wchar_t) == 4);
        if (at + 16 <= size) {
            const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
            const auto beyondAscii = static_cast<unsigned>(_mm_movemask_epi8(sixteen));
            if (!(beyondAscii & 1)) {
                if constexpr (Decode) {
                    const __m128i zero = _mm_setzero_si128();
                    const __m128i low = _mm_unpacklo_epi8(sixteen, zero);
                    const __m128i high = _mm_unpackhi_epi8(sixteen, zero);
                    auto* wide = reinterpret_cast<__m128i*>(out);
                    _mm_storeu_si128(wide, _mm_unpacklo_epi16(low, zero));
                    _mm_storeu_si128(wide + 1, _mm_unpackhi_epi16(low, zero));
                    _mm_storeu_si128(wide + 2, _mm_unpacklo_epi16(high, zero));
                    _mm_storeu_si128(wide + 3, _mm_unpackhi_epi16(high, zero));
                }
                const auto ascii = beyondAscii == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(beyondAscii));
                if constexpr (Decode) out += ascii;
                at += ascii;
                if (ascii == 16) continue;
            }
        }
#else
        // Eight ASCII bytes at a time, where they come in a row.
        std::uint64_t eight = 0;
        if (at + 8 <= size && (std::memcpy(&eight, in + at, 8), (eight & 0x8080808080808080) == 0)) {
            for (int i = 0; i < 8; ++i) put(in[at + i]);
            at += 8;
            continue;
        }
#endif
        if (in[at] < 0x80) {
            put(in[at++]);
            continue;
        }
        // A run of characters beyond ASCII. Two and three bytes (every
        // Chinese character) here; the rest, and whatever is not UTF-8, by
        // utf8Sequence.
        do {
            handOnFullPiece();
#if defined(__SSE2__)
            // Four three-byte characters in a row, as Chinese text comes, are
            // tested together (the same test as one at a time below) and
            // put together without a branch.
            if (at + 16 <= size) {
                const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
                const __m128i shape =
                    _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, 0, 0, 0, 0);
                const __m128i form =
                    _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128, -128, 0, 0, 0, 0);
                const auto formed =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(sixteen, shape), form)));
                const auto excluded = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(sixteen, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                   _mm_cmpeq_epi8(sixteen, _mm_set1_epi8(static_cast<char>(0xED))))));
                constexpr unsigned Leads = 0b001001001001;
                if (formed == 0xFFFF && (excluded & Leads) == 0) {
                    for (std::size_t i = 0; i < 4; ++i) {
                        std::uint32_t three = 0;
                        std::memcpy(&three, in + at + 3 * i, 4);  // x86: the first byte lowest
                        put(threeByteCharacter(three));
                    }
                    at += 12;
                    continue;
                }
            }
#endif
            const unsigned char lead = in[at];
            // Three bytes are tested and put together as one number (the
            // first byte lowest): 1110xxxx 10xxxxxx 10xxxxxx, neither an
            // overlong form (E0) nor a surrogate (ED).
            std::uint32_t three = 0;
            if (std::endian::native == std::endian::little && at + 4 <= size) {
                std::memcpy(&three, in + at, 4);  // the fourth byte is masked off
            } else if (at + 2 < size) {
                three = lead | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16);
            }
            if ((three & 0xC0C0F0) == 0x8080E0 && lead != 0xE0 && lead != 0xED) {
                put(threeByteCharacter(three));
                at += 3;
            } else if (lead >= 0xC2 && lead <= 0xDF && at + 1 < size && continues(in[at + 1])) {
                put(static_cast<wchar_t>(((lead & 0x1F) << 6) | (in[at + 1] & 0x3F)));
                at += 2;
            } else {
                char32_t code = 0;
                const std::size_t length = utf8Sequence(bytes, at, code);
                if (length == 0) return false;
                put(static_cast<wchar_t>(code));
                at += length;
            }
        } while (at < size && in[at] >= 0x80);
    }
    if constexpr (Decode) text.append(piece.data(), out);
    return true;
}

// Decodes into `text`, whose room is reused.
bool decodeUtf8Into(std::string_view bytes, std::wstring& text) {
    text.clear();
    return readUtf8<true>(bytes, text);
}

std::optional<std::wstring> decodeUtf8(std::string_view bytes) {
    std::wstring text;
    if (!decodeUtf8Into(bytes, text)) return std::nullopt;
    return text;
}

// Whether decodeUtf8Into takes `bytes`, without decoding them.
bool isStandardUtf8(std::string_view bytes) {
    std::wstring unused;
    return readUtf8<false>(bytes, unused);
}

// Appends `text` as a page's UTF-8 to `out`: the escaped bytes of decoding as
// they came, a surrogate as a character reference (unlike qk::appendUtf8,
// which writes U+FFFD); false (out undefined) when a character lies beyond
// U+10FFFF.
bool appendPageUtf8(std::wstring_view text, std::string& out) {
    // A reference "&#N;" (eight bytes: every surrogate has five digits)
    // replaces characters UTF-8 cannot hold.
    std::size_t size = 0;
    for (const wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code < 0x80 || isEscape(c)) {
            size += 1;
        } else if (code < 0x800) {
            size += 2;
        } else if (code > 0x10FFFF) {
            return false;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            size += 8;
        } else {
            size += code < 0x10000 ? 3 : 4;
        }
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* o = out.data() + start;
    for (const wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code < 0x80) {
            *o++ = static_cast<char>(code);
        } else if (isEscape(c)) {
            *o++ = static_cast<char>(code - EscapeBase);
        } else if (code < 0x800) {
            *o++ = static_cast<char>(0xC0 | (code >> 6));
            *o++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code > 0x10FFFF) {
            return false;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            const std::string reference = "&#" + std::to_string(code) + ";";  // no UTF-8 for it
            o = std::copy(reference.begin(), reference.end(), o);
        } else if (code < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (code >> 12));
            *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (code >> 18));
            *o++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return true;
}

std::optional<std::string> encodeUtf8(std::wstring_view text) {
    std::string out;
    if (!appendPageUtf8(text, out)) return std::nullopt;
    return out;
}

// Encodes `text` (escapes turned back into their bytes). A character the
// charset cannot hold is written as a numeric character reference.
std::string encode(std::wstring_view text, const std::string& charset) {
    if (charset == "UTF-8") {
        if (auto bytes = encodeUtf8(text)) return std::move(*bytes);
    }
    Converter converter(charset, WideCharset);
    if (!converter.valid()) throw Exception(L"不支持的编码：" + fromUtf8(charset));
    std::string out;
    char buffer[16 * 1024];
    auto encodeRun = [&](std::wstring_view run) {
        const char* in = reinterpret_cast<const char*>(run.data());
        std::size_t inLeft = run.size() * sizeof(wchar_t);
        while (inLeft > 0) {
            char* o = buffer;
            std::size_t outLeft = sizeof buffer;
            bool ok = converter.step(in, inLeft, o, outLeft);
            out.append(buffer, o);
            if (!ok && errno != E2BIG) {
                wchar_t c = *reinterpret_cast<const wchar_t*>(in);
                in += sizeof(wchar_t);
                inLeft -= sizeof(wchar_t);
                auto reference = L"&#" + std::to_wstring(static_cast<std::uint32_t>(c)) + L";";
                const char* r = reinterpret_cast<const char*>(reference.data());
                std::size_t rLeft = reference.size() * sizeof(wchar_t);
                char* ro = buffer;
                std::size_t roLeft = sizeof buffer;
                converter.step(r, rLeft, ro, roLeft);
                out.append(buffer, ro);
            }
        }
        converter.flush(out);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isEscape(text[i])) continue;
        if (i > start) encodeRun(text.substr(start, i - start));
        if (i < text.size()) out += static_cast<char>(text[i] - EscapeBase);
        start = i + 1;
    }
    return out;
}

// Decodes all of `bytes`, or nothing when a byte does not decode.
std::optional<std::wstring> decodeStrict(std::string_view bytes, const std::string& charset) {
    if (charset == "UTF-8") {
        if (auto text = decodeUtf8(bytes)) return text;
    }
    Converter converter(WideCharset, charset);
    std::wstring text(bytes.size() + 1, L'\0');  // never more characters than bytes
    const char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    char* out = reinterpret_cast<char*>(text.data());
    std::size_t outLeft = text.size() * sizeof(wchar_t);
    if (!converter.step(in, inLeft, out, outLeft)) return std::nullopt;
    text.resize(text.size() - outLeft / sizeof(wchar_t));
    return text;
}

// Decodes one character at a time; a character that does not encode back to
// exactly its bytes is kept as escaped bytes instead.
std::wstring decodeCharByChar(std::string_view bytes, const std::string& charset) {
    Converter decoder(WideCharset, charset);
    Converter encoder(charset, WideCharset);
    const std::size_t unit = charset.starts_with("UTF-16") ? 2 : charset.starts_with("UTF-32") ? 4 : 1;
    std::wstring text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const char* in = bytes.data() + at;
        std::size_t inLeft = bytes.size() - at;
        wchar_t c = 0;
        char* out = reinterpret_cast<char*>(&c);
        std::size_t outLeft = sizeof c;
        decoder.step(in, inLeft, out, outLeft);
        std::size_t consumed = bytes.size() - at - inLeft;
        bool produced = outLeft == 0;
        if (produced && consumed > 0) {
            encoder.reset();
            char back[32];
            const char* w = reinterpret_cast<const char*>(&c);
            std::size_t wLeft = sizeof c;
            char* b = back;
            std::size_t bLeft = sizeof back;
            if (encoder.step(w, wLeft, b, bLeft) && bytes.substr(at, consumed) == std::string_view(back, b - back)) {
                text += c;
                at += consumed;
                continue;
            }
        }
        // A code unit of UTF-16 or UTF-32 is kept whole, so the next one still decodes.
        for (auto end = std::min(bytes.size(), at + unit); at < end; ++at)
            text += escape(static_cast<unsigned char>(bytes[at]));
        decoder.reset();
    }
    return text;
}

// Decodes `bytes` so that encoding the text gives exactly `bytes` again.
// Changes `charset` to UTF-8 in the last resort where every byte outside
// ASCII is escaped.
std::wstring decodePreserving(std::string_view bytes, std::string& charset) {
    if (auto text = decodeStrict(bytes, charset); text && encode(*text, charset) == bytes) return std::move(*text);
    if (auto text = decodeCharByChar(bytes, charset); encode(text, charset) == bytes) return text;
    charset = "UTF-8";
    std::wstring text;
    for (unsigned char byte : bytes) text += byte < 0x80 ? static_cast<wchar_t>(byte) : escape(byte);
    return text;
}

// A charset iconv converts both ways in which ASCII is ASCII. A page that
// declares anything else ("unicode", "utf-32") was readable as ASCII, so the
// declaration is wrong.
bool charsetUsable(const std::string& charset) {
    if (charset == "UTF-8") return true;  // nearly every page: no converter opened to find out
    if (charset.empty() || !Converter(WideCharset, charset).valid() || !Converter(charset, WideCharset).valid())
        return false;
    static constexpr std::wstring_view probe = L"<meta charset=\"x\">\r\n";
    return encode(probe, charset) == "<meta charset=\"x\">\r\n";
}

// Whole UTF-8 with at least one character outside ASCII: other encodings
// almost never give such bytes, and the detector can miss it in short texts.
// The old longer forms count too, as the converter reads them; only text that
// has them is decoded to find out.
bool isUtf8Text(std::string_view bytes) {
    return std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
           (isStandardUtf8(bytes) || decodeStrict(bytes, "UTF-8").has_value());
}

// Every byte outside ASCII pairs up as a GB2312 character (A1..F7, A1..FE),
// as in short Chinese texts that the detector takes for a Western encoding.
bool isGb2312Text(std::string_view bytes) {
    bool any = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) continue;
        if (lead < 0xA1 || lead > 0xF7 || i + 1 >= bytes.size()) return false;
        auto trail = static_cast<unsigned char>(bytes[++i]);
        if (trail < 0xA1 || trail > 0xFE) return false;
        any = true;
    }
    return any;
}

// The multi-byte encodings of East Asia (and Unicode's), which the detector
// only names when the text looks like them.
bool isMultiByteCharset(std::string_view charset) {
    static constexpr std::string_view prefixes[] = {"GB",  "BIG5",      "CP9",      "EUC-", "UHC",
                                                    "SHIFT_JIS", "ISO-2022", "HZ",  "UTF-"};
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return charset.starts_with(prefix); });
}

// The encoding of a page without a byte-order mark.
std::string charsetOf(std::string_view content) {
    if (auto declared = charsetFor(declaredCharset(content)); charsetUsable(declared)) return declared;
    if (isUtf8Text(content)) return "UTF-8";
    auto detected = charsetFor(detectedCharset(content));
    if (!isMultiByteCharset(detected) && isGb2312Text(content)) return "GB18030";
    return charsetUsable(detected) ? detected : "UTF-8";
}

// CR LF and lone CR become LF; every line, the last included, ends with LF.
// `noCarriageReturn`: the text is known to have none.
void normaliseLineEnds(std::wstring& text, bool noCarriageReturn) {
    if (noCarriageReturn) {
        if (!text.empty() && text.back() != L'\n') text += L'\n';
        return;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r') {
            text[out++] = L'\n';
            if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
    if (!text.empty() && text.back() != L'\n') text += L'\n';
}

struct ByteOrderMark {
    std::string_view bytes;
    const char* charset;
};
// UTF-32 LE before UTF-16 LE, whose mark begins the same way.
constexpr ByteOrderMark ByteOrderMarks[] = {{"\xEF\xBB\xBF", "UTF-8"},
                                            {std::string_view("\xFF\xFE\0\0", 4), "UTF-32LE"},
                                            {std::string_view("\0\0\xFE\xFF", 4), "UTF-32BE"},
                                            {"\xFF\xFE", "UTF-16LE"},
                                            {"\xFE\xFF", "UTF-16BE"}};

// The byte-order mark written in front of text in `charset`.
std::string_view byteOrderMarkOf(const std::string& charset) {
    const auto mark = std::ranges::find(ByteOrderMarks, charset, &ByteOrderMark::charset);
    return mark == std::end(ByteOrderMarks) ? std::string_view() : mark->bytes;
}

// The page's byte-order mark and charset; `content` loses the mark.
TextEncoding markAndCharset(std::string_view& content) {
    TextEncoding encoding;
    encoding.charset.clear();
    for (const auto& mark : ByteOrderMarks) {
        if (content.starts_with(mark.bytes)) {
            encoding = {mark.charset, true};
            content.remove_prefix(mark.bytes.size());
            break;
        }
    }
    if (encoding.charset.empty()) encoding.charset = charsetOf(content);
    return encoding;
}

}  // namespace

void appendPageText(std::wstring_view text, std::string& out) {
    // Nearly every replaced link is ASCII.
    if (std::ranges::all_of(text, [](wchar_t c) { return static_cast<std::uint32_t>(c) < 0x80; })) {
        const std::size_t start = out.size();
        out.resize(start + text.size());
        std::ranges::transform(text, out.begin() + static_cast<std::ptrdiff_t>(start),
                               [](wchar_t c) { return static_cast<char>(c); });
        return;
    }
    if (!appendPageUtf8(text, out)) out += encode(text, "UTF-8");
}

void appendPageCharacters(std::string_view bytes, std::wstring& out) {
    std::size_t length = out.size();
    if (readUtf8<true>(bytes, out)) return;
    out.resize(length + bytes.size());  // never more characters than bytes
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        char32_t code = 0;
        if (byte < 0x80) {
            out[length++] = static_cast<wchar_t>(byte);
            ++at;
        } else if (const std::size_t sequence = utf8Sequence(bytes, at, code); sequence > 0) {
            out[length++] = static_cast<wchar_t>(code);
            at += sequence;
        } else {
            out[length++] = escape(byte);
            ++at;
        }
    }
    out.resize(length);
}

TextEncoding readTextFile(const std::wstring& path, std::wstring& text) {
    text.clear();
    return decodeText(readAll(path), text);
}

TextEncoding pageEncoding(std::string_view bytes, std::string_view& content) {
    content = bytes;
    TextEncoding encoding = markAndCharset(content);
    encoding.verbatim =
        encoding.charset == "UTF-8" && content.find('\r') == std::string_view::npos && isStandardUtf8(content);
    return encoding;
}

TextEncoding decodeText(std::string_view bytes, std::wstring& text) {
    std::string_view content = bytes;
    const TextEncoding found = markAndCharset(content);
    return decodeContent(content, found, text);
}

TextEncoding decodeContent(std::string_view content, TextEncoding encoding, std::wstring& text) {
    // Strict UTF-8 gives back exactly its bytes: no round trip to check.
    if (encoding.charset == "UTF-8" && decodeUtf8Into(content, text)) {
        encoding.verbatim = content.find('\r') == std::string_view::npos;
        normaliseLineEnds(text, encoding.verbatim);
    } else {
        text = decodePreserving(content, encoding.charset);
        encoding.verbatim = false;
        normaliseLineEnds(text, false);
    }
    return encoding;
}

void writeTextFile(const std::wstring& path, const std::wstring& text, const TextEncoding& encoding) {
    writeFileBytes(path, encodeText(text, encoding));
}

std::string encodeText(const std::wstring& text, const TextEncoding& encoding) {
    std::string bytes = encode(text, encoding.charset);
    if (encoding.byteOrderMark) bytes.insert(0, byteOrderMarkOf(encoding.charset));
    return bytes;
}

std::string encodeText(std::string_view bytes, const std::wstring& text, const TextEncoding& encoding,
                       const std::vector<TextReplacement>& replaced) {
    std::string out;
    encodeText(bytes, text, encoding, replaced, out);
    return out;
}

void encodeText(std::string_view bytes, const std::wstring& text, const TextEncoding& encoding,
                const std::vector<TextReplacement>& replaced, std::string& out) {
    out.clear();
    if (!encoding.verbatim) {
        out = encodeText(text, encoding);
        return;
    }
    std::string_view content = bytes;
    if (encoding.byteOrderMark) {
        const std::string_view mark = byteOrderMarkOf(encoding.charset);
        if (!content.starts_with(mark)) {
            out = encodeText(text, encoding);
            return;
        }
        content.remove_prefix(mark.size());
        out = mark;
    }
    out.reserve(out.size() + content.size() + content.size() / 8);
    // Each character of the text before the replacements is one UTF-8
    // sequence of the content: `count` characters on from `at` end before the
    // first byte of the next one, the count-plus-first byte that is no
    // continuation byte (10xxxxxx). Counted sixteen or eight bytes at a time.
    std::size_t at = 0;
    auto skipCharacters = [&](std::size_t count) {
#if defined(__SSE2__)
        // As signed bytes the continuation bytes are those below 0xC0 (-64);
        // each counts 1, summed by halves (psadbw).
        const __m128i lead = _mm_set1_epi8(-64);
        const __m128i one = _mm_set1_epi8(1);
        for (; at + 16 <= content.size(); at += 16) {
            const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(content.data() + at));
            const __m128i sums = _mm_sad_epu8(_mm_and_si128(_mm_cmplt_epi8(sixteen, lead), one), _mm_setzero_si128());
            const auto starts = static_cast<std::size_t>(16 - _mm_cvtsi128_si32(sums) - _mm_extract_epi16(sums, 4));
            if (starts > count) break;
            count -= starts;
        }
#endif
        for (std::uint64_t eight = 0; at + 8 <= content.size(); at += 8) {
            std::memcpy(&eight, content.data() + at, 8);
            const std::uint64_t continuations = (eight & ~(eight << 1) & 0x8080808080808080) >> 7;
            // One bit a byte: the product's top byte is their sum.
            const auto starts = static_cast<std::size_t>(8 - ((continuations * 0x0101010101010101) >> 56));
            if (starts > count) break;
            count -= starts;
        }
        for (; at < content.size(); ++at) {
            if ((static_cast<unsigned char>(content[at]) & 0xC0) == 0x80) continue;
            if (count == 0) break;
            --count;
        }
        return count == 0;
    };
    std::size_t written = 0;  // characters of `text` written so far
    for (const TextReplacement& part : replaced) {
        const std::size_t from = at;
        if (part.begin < written || part.end < part.begin || part.end > text.size() ||
            !skipCharacters(part.begin - written)) {
            out = encodeText(text, encoding);
            return;
        }
        out.append(content, from, at - from);
        if (!skipCharacters(part.original) ||
            !appendPageUtf8(std::wstring_view(text).substr(part.begin, part.end - part.begin), out)) {
            out = encodeText(text, encoding);
            return;
        }
        written = part.end;
    }
    // The rest, and the line end that decoding added after a last line
    // without one.
    const std::size_t from = at;
    const std::size_t rest = text.size() - written;
    const bool lineEndAdded = !content.empty() && content.back() != '\n';
    if (!skipCharacters(rest - (lineEndAdded ? 1 : 0)) || at != content.size()) {
        out = encodeText(text, encoding);
        return;
    }
    out.append(content, from, at - from);
    if (lineEndAdded) out += '\n';
}

FetchedDocument fetchDocument(const std::wstring& url, const HttpOptions& options) {
    FetchedDocument document;
    document.url = downloadToMemory(url, document.bytes, options);
    return document;
}

TextEncoding fetchPageText(const std::wstring& url, std::wstring& text, const HttpOptions& options) {
    text.clear();
    std::string bytes;
    downloadToMemory(url, bytes, options);
    return decodeText(bytes, text);
}

}  // namespace qk::http
