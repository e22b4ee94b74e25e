#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"

namespace qk {
namespace {

TEST(Text, Utf8RoundTripAndInvalidBytes) {
    const std::wstring text = L"搜狐博客用户 a\U0001F600";
    EXPECT_EQ(fromUtf8(toUtf8(text)), text);
    EXPECT_EQ(fromUtf8("a\xff" "b\xe4\xb8"), L"a\uFFFDb\uFFFD");
    EXPECT_EQ(utf16Length(L"a\U0001F600"), 3u);
}

// Runs of ASCII between other characters, each length of sequence at its
// bounds, and what UTF-8 cannot carry, appended after what is there.
TEST(Text, Utf8OfEveryRangeAppendedAfterExistingBytes) {
    const struct {
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"", ""},
        {L"plain ascii \x7f", "plain ascii \x7f"},
        {L"\x80\x7ff", "\xc2\x80\xdf\xbf"},
        {L"ab\u0800-\uffff.", "ab\xe0\xa0\x80-\xef\xbf\xbf."},
        {L"\U00010000\U0010ffff", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x" + static_cast<wchar_t>(0x110000) +
             static_cast<wchar_t>(-1),
         "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string out = "kept|";
        appendUtf8(out, c.text);
        EXPECT_EQ("kept|" + c.bytes, out) << toUtf8(c.text);
        EXPECT_EQ(c.bytes, toUtf8(c.text));
    }
}

// Packed text keeps every wide character, also those UTF-8 cannot carry,
// and stays one byte a character for ASCII.
TEST(Text, PackedTextRoundTrips) {
    const std::wstring texts[] = {
        L"",
        L"http://example.com/a.html",
        L"中文/頁面",
        L"\U0001F600",
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(1, static_cast<wchar_t>(0x7F)) + static_cast<wchar_t>(0x80) + static_cast<wchar_t>(0x7FFFFFFF),
        std::wstring(1, static_cast<wchar_t>(-1)),
    };
    for (const auto& text : texts) EXPECT_EQ(text, unpackText(packText(text)));
    EXPECT_EQ(25u, packText(texts[1]).size());
    EXPECT_NE(packText(L"a\u00e9"), packText(L"a\u00c9"));
}

TEST(Text, CaseInsensitiveComparison) {
    EXPECT_EQ(compareIgnoreCase(L"HTTP://Example.COM/A", L"http://example.com/a"), 0);
    EXPECT_TRUE(equalsIgnoreCase(L"ÄBC", L"äbc"));
    EXPECT_LT(compareIgnoreCase(L"abc", L"ABD"), 0);
    EXPECT_GT(compareIgnoreCase(L"abcd", L"ABC"), 0);
}

TEST(Text, SplitKeepsEmptyPieces) {
    EXPECT_EQ(split(L"a//b\\c", L"/\\"), (std::vector<std::wstring>{L"a", L"", L"b", L"c"}));
    EXPECT_EQ(split(L"", L"/"), (std::vector<std::wstring>{L""}));
}

TEST(Text, Format) {
    EXPECT_EQ(format(L"名称： %s", std::wstring(L"alice")), L"名称： alice");
    EXPECT_EQ(format(L"第 %d 页 100%%", 3), L"第 3 页 100%");
    EXPECT_EQ(format(L"%s-%d-%x", L"a", -2), L"a--2-%x");
}

TEST(Paths, CombineAndDirectoryName) {
    EXPECT_EQ(pathCombine(L"/tmp/out/", L"/a.html"), L"/tmp/out/a.html");
    EXPECT_EQ(pathCombine(L"/tmp/out", L"a/b.html"), L"/tmp/out/a/b.html");
    EXPECT_EQ(getDirectoryName(L"a/b\\c.html"), L"a/b");
    EXPECT_EQ(getDirectoryName(L"c.html"), L"");
}

// The check made before a file is written: on the combined path, with "\"
// taken for a separator as pathCombine takes it.
TEST(Paths, InsideAFolder) {
    const struct {
        std::wstring folder;
        std::wstring relative;
        bool inside;
    } cases[] = {
        {L"/tmp/out", L"a/b.html", true},
        {L"/tmp/out/", L"a..b/.../c", true},
        {L"/tmp/../out", L"./a/b.html", true},  // only what follows the folder counts
        {L"/tmp/out", L"../x", false},
        {L"/tmp/out", L"a/../../x", false},
        {L"/tmp/out", L"\\../escaped/page.html", false},
        {L"/tmp/out", L"a\\..\\..\\x", false},
        {L"/tmp/out", L"..", false},
        {L"/tmp/out", L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInsideFolder(c.folder, pathCombine(c.folder, c.relative)), c.inside) << toUtf8(c.relative);
    }
    EXPECT_FALSE(isInsideFolder(L"/tmp/out", L"/tmp/outside/a.html"));
    EXPECT_FALSE(isInsideFolder(L"/tmp/out", L"/tmp/other"));
}

}  // namespace
}  // namespace qk
