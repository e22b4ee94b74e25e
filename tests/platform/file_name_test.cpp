#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace qk {
namespace {

TEST(FileName, SanitizeReplacesEachForbiddenCharacterByOneUnderscore) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"12:30:05", L"12_30_05"},
        {L"example.com/blog", L"example.com_blog"},
        {L"a<b>|\"c\"", L"a_b___c_"},
        {L"\\/:*?\"<>|", L"_________"},
        {L"", L""},
        {L"博客 name.html", L"博客 name.html"},
    };
    for (const auto& [input, expected] : cases) {
        std::wstring text = input;
        sanitizeFileName(text);
        EXPECT_EQ(text, expected) << toUtf8(input);
    }
}

}  // namespace
}  // namespace qk
