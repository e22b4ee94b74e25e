/*
 * Converts between wide text, one wchar_t per code point, and UTF-8, putting U+FFFD wherever a
 * code point cannot be encoded or the bytes are not valid UTF-8. appendPacked and appendUnpacked
 * store wide text in a 7-bit variable-length form, one byte per ASCII character, which only each
 * other read. foldBeyondAscii folds with the C.UTF-8 locale's tables, and startsWithIgnoreCase
 * calls equalsIgnoreCase, which calls compareIgnoreCase. utf8Sequence checks a single sequence
 * strictly, unlike the lenient fromUtf8.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace qk {

std::string toUtf8(std::wstring_view text) {
    std::string out;
    appendUtf8(out, text);
    return out;
}

void appendUtf8(std::string& out, std::wstring_view text) {
    // One byte per character is the least UTF-8 can take, and exact for ASCII.
    out.reserve(out.size() + text.size());
    for (std::size_t at = 0; at < text.size();) {
        // A run of ASCII characters is narrowed in one step.
        std::size_t ascii = at;
        while (ascii < text.size() && static_cast<char32_t>(text[ascii]) < 0x80) ++ascii;
        if (ascii > at) {
            const std::size_t start = out.size();
            out.resize(start + (ascii - at));
            std::transform(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(ascii),
                           out.begin() + static_cast<std::ptrdiff_t>(start),
                           [](wchar_t c) { return static_cast<char>(c); });
            at = ascii;
            continue;
        }
        auto c = static_cast<char32_t>(text[at++]);
        // Surrogates and values past U+10FFFF have no UTF-8 form and become U+FFFD, written as EF
        // BF BD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        // Here c is at least 0x80; U+4E2D takes the three-byte branch: E4, B8, AD.
        if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

std::wstring fromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        // j walks the continuation bytes; a lead byte that no branch above took (a lone
        // continuation byte or F8 and above) was already replaced.
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (static_cast<unsigned char>(bytes[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(bytes[j]) & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, below 0x80, and becomes U+FFFD.
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += L'\uFFFD';
            // A missing continuation byte leaves j on the offending byte, which is read again as a
            // new start: E4 41 gives U+FFFD then "A". A complete but invalid sequence is consumed
            // whole.
            i = ok ? j : std::max(j, i + 1);
            continue;
        }
        out += static_cast<wchar_t>(c);
        i = j;
    }
    return out;
}

// Folding beyond ASCII follows the Unicode tables of the C.UTF-8 locale,
// independent of the locale the program runs in.
static locale_t unicodeLocale() {
    // A function-local static, so newlocale runs once even with several threads; it is null when
    // C.UTF-8 is not installed.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lowerAscii(c);
    return lower;
}

wchar_t foldBeyondAscii(wchar_t c) {
    const locale_t locale = unicodeLocale();
    // Without the locale, non-ASCII characters come back unchanged.
    if (locale == static_cast<locale_t>(nullptr)) return c;
    return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale));
}

std::string packText(std::wstring_view text) {
    std::string out;
    appendPacked(out, text);
    return out;
}

void appendPacked(std::string& out, std::wstring_view text) {
    std::uint32_t all = 0;
    // The OR of all codes stays below 0x80 only when every character is ASCII.
    for (const wchar_t c : text) all |= static_cast<std::uint32_t>(c);
    if (all < 0x80) {  // ASCII, as addresses nearly always are: a byte each
        const std::size_t start = out.size();
        out.resize(start + text.size());
        std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(start),
                       [](wchar_t c) { return static_cast<char>(c); });
        return;
    }
    std::size_t size = text.size();
    for (const wchar_t c : text) {
        // Each further group of 7 bits adds a byte: U+4E2D (20013) needs three.
        for (auto value = static_cast<std::uint32_t>(c); value >= 0x80; value >>= 7) ++size;
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* o = out.data() + start;
    for (const wchar_t c : text) {
        auto value = static_cast<std::uint32_t>(c);
        // Low 7 bits first, the high bit set on all but the last byte, so U+4E2D is packed as AD
        // 9C 01.
        for (; value >= 0x80; value >>= 7) *o++ = static_cast<char>(0x80 | (value & 0x7F));
        *o++ = static_cast<char>(value);
    }
}

std::wstring unpackText(std::string_view packed) {
    std::wstring out;
    appendUnpacked(out, packed);
    return out;
}

void appendUnpacked(std::wstring& out, std::string_view packed) {
    // A character ends with each byte whose high bit is clear.
    const auto count = static_cast<std::size_t>(std::count_if(packed.begin(), packed.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) == 0;
    }));
    const std::size_t start = out.size();
    out.resize(start + count);
    wchar_t* o = out.data() + start;
    // A count equal to the byte count means no byte carried the continuation bit.
    if (count == packed.size()) {  // ASCII: a byte for each character
        std::copy(packed.begin(), packed.end(), o);
        return;
    }
    std::uint32_t value = 0;
    int shift = 0;
    for (const char c : packed) {
        const auto byte = static_cast<unsigned char>(c);
        // AD 9C 01 gives 0x2D, then 0x1C shifted 7 and 1 shifted 14: 45 + 3584 + 16384 = 20013.
        value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if (byte & 0x80) {
            shift += 7;
            continue;
        }
        *o++ = static_cast<wchar_t>(value);
        value = 0;
        shift = 0;
    }
}

std::wstring foldCase(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = foldChar(c);
    return out;
}

int compareIgnoreCase(std::wstring_view a, std::wstring_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Equal characters skip the two folds.
        if (a[i] == b[i]) continue;
        const wchar_t x = foldChar(a[i]);
        const wchar_t y = foldChar(b[i]);
        // Orders by folded code value, not by any locale's collation.
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // When one text is a prefix of the other, the shorter sorts first.
    return a.size() < b.size() ? -1 : 1;
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    // Texts of different lengths are refused without looking at any character.
    return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}

bool startsWithIgnoreCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::vector<std::wstring> split(std::wstring_view text, std::wstring_view separators) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    for (;;) {
        // Neighbouring separators give empty pieces: "a,,b" splits into "a", "", "b", and an empty
        // text gives one empty piece.
        const std::size_t at = findFirstOf(text, separators, start);
        if (at == std::wstring_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::size_t utf16Length(std::wstring_view text) {
    std::size_t units = 0;
    // A code point above U+FFFF takes a surrogate pair in UTF-16.
    for (wchar_t c : text) units += static_cast<char32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
}

std::wstring formatArgs(std::wstring_view pattern, const std::vector<FormatArg>& args) {
    std::wstring out;
    out.reserve(pattern.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const wchar_t c = pattern[i];
        // A "%" at the very end is copied as it is.
        if (c != L'%' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        const wchar_t conversion = pattern[i + 1];
        if (conversion == L'%') {
            out += L'%';
            ++i;
            continue;
        }
        // For any other letter the "%" is kept and the letter is copied on the next pass.
        if (conversion != L's' && conversion != L'd') {
            out += c;
            continue;
        }
        ++i;
        if (next >= args.size()) continue;  // a missing argument prints nothing
        const FormatArg& arg = args[next++];
        // The argument's own type, not the letter, picks the output: "共%d个%s" with 3 and "文件"
        // gives "共3个文件".
        if (const auto* s = std::get_if<std::wstring_view>(&arg)) {
            out += *s;
        } else {
            out += std::to_wstring(std::get<long long>(arg));
        }
    }
    return out;
}

// Returns the length of the valid sequence starting at `at` (which must be inside `bytes`) and
// sets `code`, or returns 0 for an invalid or cut-off one.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, char32_t& code) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // range of the second byte
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so none
    // of them is a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Narrowed second-byte ranges: E0 needs A0 or more (no overlong form), ED at most 9F (no
        // surrogates), F0 at least 90, F4 at most 8F (nothing above U+10FFFF).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    // Keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

}  // namespace qk
