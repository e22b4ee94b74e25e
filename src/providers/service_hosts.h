#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The host names of the blog services: the one place they are configured.
// Each is spliced into the recognition patterns and page templates as written,
// so its dots are not escaped (a dot there matches any character).
namespace qk::providers::hosts {

inline constexpr std::wstring_view SohuBlogDomain = L"blog.sohu.com";
inline constexpr std::wstring_view NetEaseBlogDomain = L"blog.163.com";
inline constexpr std::wstring_view NetEasePortalHost = L"blog.163.com";
inline constexpr std::wstring_view SinaBlogHost = L"blog.sina.com.cn";
inline constexpr std::wstring_view SinaCounterHost = L"counter.blog.sina.com.cn";
inline constexpr std::wstring_view CsdnBlogHost = L"blog.csdn.net";
inline constexpr std::wstring_view DoNewsBlogHost = L"blog.donews.com";
inline constexpr std::wstring_view BlogCnDomain = L"blogcn.com";
inline constexpr std::wstring_view BlogCnPortalHost = L"www.blogcn.com";
inline constexpr std::wstring_view BlogChinaDomain = L"blogchina.com";
inline constexpr std::wstring_view BokeeDomain = L"bokee.com";
inline constexpr std::wstring_view HexunBlogDomain = L"blog.hexun.com";
inline constexpr std::wstring_view TianyaUserBlogDomain = L"tianyablog.com";
inline constexpr std::wstring_view TianyaBlogHost = L"blog.tianya.cn";
inline constexpr std::wstring_view MsnSpacesDomain = L"spaces.msn.com";

// Joins pattern and address pieces with the hosts above spliced in.
[[nodiscard]] inline std::wstring concat(std::initializer_list<std::wstring_view> parts) {
    std::wstring text;
    for (const std::wstring_view part : parts) text += part;
    return text;
}

}  // namespace qk::providers::hosts
