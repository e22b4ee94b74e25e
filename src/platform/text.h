#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qk {

// UTF-8 <-> wide text. Invalid UTF-8 becomes U+FFFD.
std::string toUtf8(std::wstring_view text);
void appendUtf8(std::string& out, std::wstring_view text);  // out += toUtf8(text)
std::wstring fromUtf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at `at`, its character in `code`;
// 0 for a sequence that is cut short, overlong, a surrogate or beyond U+10FFFF.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, char32_t& code);

// A part of a text that was replaced: [begin, end) of the text as it now is
// stands where `original` characters of the text before stood.
struct TextReplacement {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t original = 0;
};

// A compact byte form of wide text, for tables that hold many addresses and
// paths: a character below 0x80 takes one byte, any other one two to five
// (seven bits a byte, the high bit set on all but the last). Unlike UTF-8 it
// keeps every wchar_t value, so unpackText(packText(t)) == t for any t, and
// two texts are equal exactly when their packed forms are.
std::string packText(std::wstring_view text);
void appendPacked(std::string& out, std::wstring_view text);  // out += packText(text)
std::wstring unpackText(std::string_view packed);
void appendUnpacked(std::wstring& out, std::string_view packed);  // out += unpackText(packed)

// ASCII lower case: only A-Z change. For what is ASCII by definition: tag
// names, schemes, charset names and the markup that declares them.
constexpr wchar_t lowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view text);

// Simple case folding (one character to one character), as the address
// comparisons of the system need. ASCII, nearly every character of an
// address, is folded in line.
wchar_t foldBeyondAscii(wchar_t c);
inline wchar_t foldChar(wchar_t c) { return c < 0x80 ? lowerAscii(c) : foldBeyondAscii(c); }
std::wstring foldCase(std::wstring_view text);
int compareIgnoreCase(std::wstring_view a, std::wstring_view b);
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);
bool startsWithIgnoreCase(std::wstring_view text, std::wstring_view prefix);

// text.find_first_of(set, from) for the few characters of a separator set:
// a plain loop, where the standard one searches the set once per character.
inline std::size_t findFirstOf(std::wstring_view text, std::wstring_view set, std::size_t from = 0) {
    for (std::size_t at = from; at < text.size(); ++at) {
        for (const wchar_t c : set) {
            if (text[at] == c) return at;
        }
    }
    return std::wstring_view::npos;
}
// The same for a set written as a literal: its length known without a call.
template <std::size_t N>
std::size_t findFirstOf(std::wstring_view text, const wchar_t (&set)[N], std::size_t from = 0) {
    return findFirstOf(text, std::wstring_view(set, N - 1), from);
}

// Splits at every character of `separators`; empty pieces are kept.
std::vector<std::wstring> split(std::wstring_view text, std::wstring_view separators);

// Number of UTF-16 code units the text takes.
std::size_t utf16Length(std::wstring_view text);

// printf-style formatting: %s takes a text, %d an integer, %% is a percent sign.
using FormatArg = std::variant<std::wstring_view, long long>;
std::wstring formatArgs(std::wstring_view pattern, const std::vector<FormatArg>& args);

namespace detail {
inline FormatArg toFormatArg(std::wstring_view s) { return s; }
inline FormatArg toFormatArg(const std::wstring& s) { return std::wstring_view(s); }
inline FormatArg toFormatArg(const wchar_t* s) { return std::wstring_view(s); }
template <typename T>
    requires std::is_integral_v<T>
FormatArg toFormatArg(T v) { return static_cast<long long>(v); }
}  // namespace detail

template <typename... Args>
std::wstring format(std::wstring_view pattern, const Args&... args) {
    return formatArgs(pattern, {detail::toFormatArg(args)...});
}

}  // namespace qk
