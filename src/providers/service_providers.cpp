#include "providers/service_providers.h"

#include <string_view>

#include "platform/text.h"
#include "platform/url_util.h"
#include "providers/service_hosts.h"
#include "providers/site_lists.h"

namespace qk::providers {
namespace {

using namespace hosts;

// A user name: one word of characters that cannot end an address part.
constexpr std::wstring_view Name = LR"re((\<[^"'/>\s]*\>))re";

// A user's blog as a subdomain: "http://NAME." + domain, with an optional "/".
std::wstring subdomainPattern(std::wstring_view domain) {
    return concat({L"^https?://", Name, L".", domain, L"[/]?$"});
}

}  // namespace

std::wstring HomePageProvider::enumerate(const std::wstring& startAddress, const std::wstring& userName,
                                         std::vector<ArticleLink>& articles,
                                         const EnumerationOptions& /*options*/) const {
    std::wstring homePage = format(homePageTemplate(), userName);
    // A blog typed with https is fetched with https.
    if (UrlUtil::getScheme(startAddress) == UrlUtil::UrlScheme::Https && homePage.starts_with(L"http://")) {
        homePage.insert(4, 1, L's');
    }
    articles.push_back({homePage, L"首页"});
    return homePage;
}

std::wstring GenericProvider::getPattern() const {
    return LR"re((\<https?://[^"'//>]*\>))re";
}
std::wstring GenericProvider::describeUser(const std::wstring& userName) const {
    return format(L"网站地址：%s", userName);
}
std::wstring GenericProvider::homePageTemplate() const {
    return L"%s";
}
std::wstring GenericProvider::enumerate(const std::wstring& startAddress, const std::wstring& userName,
                                        std::vector<ArticleLink>& articles,
                                        const EnumerationOptions& options) const {
    const std::wstring startPage = HomePageProvider::enumerate(startAddress, userName, articles, options);
    appendListedPages(startPage, articles, options);
    return startPage;
}

std::wstring SohuProvider::getPattern() const {
    return subdomainPattern(SohuBlogDomain);
}
std::wstring SohuProvider::describeUser(const std::wstring& userName) const {
    return format(L"搜狐博客用户，名称： %s", userName);
}
std::wstring SohuProvider::homePageTemplate() const {
    return concat({L"http://%s.", SohuBlogDomain, L"/"});
}

std::wstring NetEaseProvider::getPattern() const {
    return subdomainPattern(NetEaseBlogDomain);
}
std::wstring NetEaseProvider::describeUser(const std::wstring& userName) const {
    return format(L"网易博客用户，名称： %s", userName);
}

// The user's number, the user's own name (also after "/m/"), or an article.
std::wstring SinaProvider::getPattern() const {
    return concat({L"(?:^https?://", SinaBlogHost, LR"re(/u/([\d]*)[/]?$))re",                  //
                   L"|(?:^https?://", SinaBlogHost, L"/(?:m/)?", Name, L"[/]?$)",              //
                   L"|(?:^https?://", SinaBlogHost, LR"re(/s/blog_([0-9a-z]+)\.html$))re"});
}
std::wstring SinaProvider::describeUser(const std::wstring& userName) const {
    return format(L"新浪博客用户，名称：%s", userName);
}

// The user's folder on the blog host, alone or with one of its articles
// (a query such as "?spm=..." after it), or the user's subdomain.
std::wstring CsdnProvider::getPattern() const {
    return concat({L"(?:^https?://", CsdnBlogHost, L"/", Name,
                   LR"re((?:[/]?|/article/details/[\d]+[/]?(?:[?#].*)?)$))re",  //
                   L"|(?:^https?://", Name, L".", CsdnBlogHost, L"(?:[/?#].*)?$)"});
}
std::wstring CsdnProvider::describeUser(const std::wstring& userName) const {
    return format(L"CSDN 博客用户，名称： %s", userName);
}
std::wstring CsdnProvider::homePageTemplate() const {
    return concat({L"http://", CsdnBlogHost, L"/%s/"});
}

std::wstring DoNewsProvider::getPattern() const {
    return concat({L"^https?://", DoNewsBlogHost, L"/", Name, L"[/]?$"});
}
std::wstring DoNewsProvider::describeUser(const std::wstring& userName) const {
    return format(L"DoNews 博客用户，名称：%s", userName);
}
std::wstring DoNewsProvider::homePageTemplate() const {
    return concat({L"http://", DoNewsBlogHost, L"/%s/"});
}

namespace {

// A subdomain, or on the portal the folder before "/index.html" or the last
// path piece. `folders` matches the path up to the "/" before the name.
std::wstring blogCnPattern(std::wstring_view folders) {
    return concat({L"(?:^https?://", Name, L".", BlogCnDomain, L"[/]?$)",                 //
                   L"|(?:^https?://", BlogCnPortalHost, folders, Name, L"/index.html$)",  //
                   L"|(?:^https?://", BlogCnPortalHost, folders, Name, L"[/]?$)"});
}

}  // namespace

std::wstring BlogCnProvider::getPattern() const {
    return blogCnPattern(L"(?:/.*?)+/");
}
// "(?:/.*?)+" nests two unbounded repeats: on a deep portal path that does not
// match, the search tries every way of cutting the path into pieces and the
// expression library gives up with an error. "/.*" accepts the same texts, and
// both prefer the last "/" after which the rest can match, so the match and
// its groups stay the same.
std::wstring BlogCnProvider::recognitionPattern() const {
    return blogCnPattern(L"/.*/");
}
std::wstring BlogCnProvider::describeUser(const std::wstring& userName) const {
    return format(L"中国博客网用户，名称：%s", userName);
}

// BlogChina and Bokee: the second form also accepts a trailing "/index.html".
std::wstring BlogChinaProvider::getPattern() const {
    return concat({L"(?:^https?://", Name, L".", BlogChinaDomain, L"[/]?$)",  //
                   L"|(?:^https?://", Name, L".", BlogChinaDomain, L"(?:/index.html)?$)"});
}
std::wstring BlogChinaProvider::describeUser(const std::wstring& userName) const {
    return format(L"博客中国用户，名称：%s", userName);
}
std::wstring BlogChinaProvider::homePageTemplate() const {
    return concat({L"http://%s.", BlogChinaDomain, L"/"});
}

std::wstring BokeeProvider::getPattern() const {
    return concat({L"(?:^https?://", Name, L".", BokeeDomain, L"[/]?$)",  //
                   L"|(?:^https?://", Name, L".", BokeeDomain, L"(?:/index.html)?$)"});
}
std::wstring BokeeProvider::describeUser(const std::wstring& userName) const {
    return format(L"博客网用户，名称：%s", userName);
}
std::wstring BokeeProvider::homePageTemplate() const {
    return concat({L"http://%s.", BokeeDomain, L"/"});
}

std::wstring HexunProvider::getPattern() const {
    return subdomainPattern(HexunBlogDomain);
}
std::wstring HexunProvider::describeUser(const std::wstring& userName) const {
    return format(L"和讯博客用户，名称：%s", userName);
}
std::wstring HexunProvider::homePageTemplate() const {
    return concat({L"http://%s.", HexunBlogDomain, L"/"});
}

std::wstring TianyaProvider::getPattern() const {
    return concat({L"(?:^https?://", Name, L".", TianyaUserBlogDomain, L"[/]?$)",  //
                   L"|(?:^https?://", TianyaBlogHost, LR"re(/blogger/view_blog.asp\?BlogName=\<(.*?)\>$))re"});
}
std::wstring TianyaProvider::describeUser(const std::wstring& userName) const {
    return format(L"天涯博客用户，名称：%s", userName);
}

std::wstring MsnSpacesProvider::getPattern() const {
    return concat({L"(?:^https?://", Name, L".", MsnSpacesDomain, L"[/]?$)",  //
                   L"|(?:^https?://", MsnSpacesDomain, L"/(?:members/)?", Name, L"[/]?$)"});
}
std::wstring MsnSpacesProvider::describeUser(const std::wstring& userName) const {
    return format(L"MSN Spaces用户，名称：%s", userName);
}
std::wstring MsnSpacesProvider::homePageTemplate() const {
    return concat({L"http://%s.", MsnSpacesDomain, L"/"});
}

}  // namespace qk::providers
