// Enumeration of the services whose article lists are paged.
#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/url_util.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "providers/list_pages.h"
#include "providers/pattern_search.h"
#include "providers/service_hosts.h"
#include "providers/service_providers.h"

namespace qk::providers {
namespace {

using namespace hosts;
using UrlUtil::getDirectory;
using UrlUtil::resolve;
using UrlUtil::withHttpScheme;

// Group `group` of the first match of `pattern` in `text`; empty without a match.
std::wstring firstGroup(const std::wstring& text, const std::wstring& pattern, std::size_t group = 1) {
    const std::optional<PatternMatch> match = searchFirst(text, pattern);
    return match ? match->group(group) : std::wstring();
}

// The articles of numbered list pages, read from page 1 on until a page is
// missing or adds no new article: every anchor whose address, resolved
// against its page, matches `articlePattern` (the match is the article's
// address) is an article, once. A page that cannot be read for another reason
// ends the list with a note; so does the bound on list pages.
std::vector<ArticleLink> readArticleLists(const std::function<std::wstring(int page)>& listAddress,
                                          const std::wstring& articlePattern, const EnumerationOptions& options) {
    const auto note = [&](const std::wstring& text) {
        if (options.note) options.note(text);
    };
    std::vector<ArticleLink> found;
    std::unordered_set<std::wstring> known;
    ListPageBound bound(options.maxListPages);
    for (int page = 1;; ++page) {
        const std::wstring address = listAddress(page);
        if (!bound.admit(address)) {
            note(format(L"已读取 %d 个文章列表页，达到上限，其余的没有读取。", options.maxListPages));
            break;
        }
        std::vector<PatternMatch> anchors;
        try {
            anchors = searchAll(fetchPage(address, options), AnchorPattern);
        } catch (const Exception& e) {
            if (e.kind() == ErrorKind::Stopped) throw;
            const bool missing = e.kind() == ErrorKind::HttpStatus && (e.code() == 404 || e.code() == 410);
            if (!missing) note(format(L"无法读取文章列表 %s：%s", address, e.message()));
            break;
        }
        const std::size_t before = found.size();
        for (const PatternMatch& anchor : anchors) {
            const std::optional<PatternMatch> article = searchFirst(resolve(address, anchor.group(1)), articlePattern);
            if (article && known.insert(UrlUtil::addressKey(article->group(0))).second)
                found.push_back({article->group(0), anchor.group(2), address});
        }
        if (found.size() == before) break;
    }
    return found;
}

// "https://" for an https address, else "http://".
std::wstring_view schemeOf(const std::wstring& address) {
    return UrlUtil::getScheme(address) == UrlUtil::UrlScheme::Https ? UrlUtil::HttpsPrefix : UrlUtil::HttpPrefix;
}

bool isNumber(const std::wstring& text) {
    return !text.empty() && std::ranges::all_of(text, [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// The anchors from the `first`-th on, their links resolved against `base`.
void appendAnchors(const std::vector<PatternMatch>& anchors, const std::wstring& base,
                   std::vector<ArticleLink>& articles, std::size_t first = 0) {
    for (std::size_t i = first; i < anchors.size(); ++i)
        articles.push_back({resolve(base, anchors[i].group(1)), anchors[i].group(2)});
}

// A Sina blog's article list pages ("articlelist_UID_0_N.html"), the blog's
// start page first; nothing when the blog has none. The uid comes from the
// start page (its link to the list, or the page's "$uid"), else from an
// address of the "/u/UID" form.
std::vector<ArticleLink> sinaArticleList(const std::wstring& start, const std::wstring& startPage,
                                         const std::wstring& userName, const EnumerationOptions& options) {
    std::wstring uid = firstGroup(startPage, LR"re(articlelist_([\d]+)_)re");
    if (uid.empty()) uid = firstGroup(startPage, LR"re(\$uid\s*[:=]\s*["']?([\d]+))re");
    if (uid.empty() && isNumber(userName)) uid = userName;
    if (uid.empty()) return {};
    const std::wstring listBase = concat({schemeOf(start), SinaBlogHost, L"/s/articlelist_", uid, L"_0_"});
    std::vector<ArticleLink> found =
        readArticleLists([&](int page) { return listBase + std::to_wstring(page) + L".html"; },
                         concat({L"^https?://", SinaBlogHost, LR"re(/s/blog_[0-9a-z]+\.html)re"}), options);
    if (!found.empty()) found.insert(found.begin(), ArticleLink{start, L"首页"});
    return found;
}

}  // namespace

// The start page names the user id in its next-page link; list pages are read
// from 1 on until one says the album has no articles.
std::wstring NetEaseProvider::enumerate(const std::wstring& startAddress, const std::wstring& /*userName*/,
                                        std::vector<ArticleLink>& articles,
                                        const EnumerationOptions& options) const {
    const std::wstring articleBase = concat({L"http://", NetEasePortalHost, L"/article/"});
    const std::wstring startPage = fetchPage(withHttpScheme(startAddress), options);
    const std::wstring userId = firstGroup(
        startPage, LR"re(<a href=\"/user/list.jsp\?pageid=[\d]*&userid=([^"'>]*)\"[^>]*>下一页</a>)re");
    // The id comes from a page: escaped, it can only ever match itself.
    const std::wstring articlePattern = format(
        LR"re(<a href=\"([^"'>]*/article/%s[^"'>]*)\"[^>]*>([^<]+|.*?)?</a>)re", escapePattern(userId));
    const std::wstring listTemplate =
        concat({L"http://", NetEasePortalHost, L"/user/list.jsp?pageid=%d&userid=%s&dirid=-1"});

    ListPageBound bound(options.maxListPages);
    for (int page = 1;; ++page) {
        const std::wstring address = format(listTemplate, page, userId);
        if (!bound.admit(address)) break;
        const std::wstring text = fetchPage(address, options);
        if (searchFirst(text, L"<li>这个专辑没有文章！</li>")) break;
        for (const PatternMatch& match : searchAll(text, articlePattern))
            articles.push_back({resolve(articleBase, match.group(1)), match.group(2)});
    }
    return articleBase;
}

// The blog's article list pages; a blog without them is read from its feed:
// the start page names the blog's uid in its counter link, and the feed
// pages of that uid hold the articles, the first one the number of pages.
std::wstring SinaProvider::enumerate(const std::wstring& startAddress, const std::wstring& userName,
                                     std::vector<ArticleLink>& articles,
                                     const EnumerationOptions& options) const {
    const std::wstring start = withHttpScheme(startAddress);
    const std::wstring startPage = fetchPage(start, options);
    if (std::vector<ArticleLink> listed = sinaArticleList(start, startPage, userName, options); !listed.empty()) {
        articles.insert(articles.end(), listed.begin(), listed.end());
        return start;
    }

    const std::wstring uid = firstGroup(
        startPage, concat({LR"re(\<http://)re", SinaCounterHost, LR"re(/x.cc\?uid=([\d]*)&amp;cid=[\d]*\>)re"}));
    const std::wstring feedTemplate =
        concat({L"http://", SinaBlogHost, L"/sns/service.php?m=feeds&uid=%s&page=%d"});

    ListPageBound bound(options.maxListPages);
    const std::wstring firstAddress = format(feedTemplate, uid, 1);
    (void)bound.admit(firstAddress);
    std::wstring text = fetchPage(firstAddress, options);
    const std::optional<PatternMatch> count =
        searchFirst(text, LR"re(<sns:text>\s*第\s*\([\d]*/([\d]*)\)\s*页\s*</sns:text>)re");
    const int pages = count ? readNumber(count->group(1)) : 1;

    for (int page = 1;; ++page) {
        for (const PatternMatch& match :
             searchAll(text, LR"re(<title>([^<]*)</title>\s*<link>([^<]*)</link>)re"))
            articles.push_back({resolve(start, match.group(2)), match.group(1)});
        if (page >= pages) break;
        const std::wstring address = format(feedTemplate, uid, page + 1);
        if (!bound.admit(address)) break;
        text = fetchPage(address, options);
    }
    return start;
}

// The home page first; then the user's article list pages, where they exist.
std::wstring CsdnProvider::enumerate(const std::wstring& startAddress, const std::wstring& userName,
                                     std::vector<ArticleLink>& articles,
                                     const EnumerationOptions& options) const {
    const std::wstring homePage = HomePageProvider::enumerate(startAddress, userName, articles, options);
    const std::wstring user = escapePattern(userName);
    const std::wstring articlePattern = concat(
        {L"^https?://(?:", CsdnBlogHost, L"/", user, L"|", user, L".", CsdnBlogHost, LR"re()/article/details/[\d]+)re"});
    const std::vector<ArticleLink> found = readArticleLists(
        [&](int page) { return homePage + L"article/list/" + std::to_wstring(page); }, articlePattern, options);
    articles.insert(articles.end(), found.begin(), found.end());
    return homePage;
}

// The user's file list: the first page gives the number of pages and, in its
// second anchor, the user's directory; every anchor but the first of each page
// is an article.
std::wstring BlogCnProvider::enumerate(const std::wstring& /*startAddress*/, const std::wstring& userName,
                                       std::vector<ArticleLink>& articles,
                                       const EnumerationOptions& options) const {
    const std::wstring listTemplate =
        concat({L"http://", BlogCnPortalHost, L"/blog/filelist.asp?blogname=%s&fpage=%d"});
    ListPageBound bound(options.maxListPages);
    const std::wstring firstAddress = format(listTemplate, userName, 1);
    (void)bound.admit(firstAddress);
    const std::wstring firstPage = fetchPage(firstAddress, options);

    int pages = 0;
    for (const PatternMatch& match :
         searchAll(firstPage, LR"re(index.html\?filelist=[\d]*&[\w|;]*fpage=([\d]*))re"))
        pages = std::max(pages, readNumber(match.group(1)));

    const std::vector<PatternMatch> anchors = searchAll(firstPage, AnchorPattern);
    const std::wstring userDirectory =
        anchors.size() < 2
            ? std::wstring()
            : getDirectory(resolve(concat({L"http://", BlogCnPortalHost, L"/"}), anchors[1].group(1)));
    if (userDirectory.empty()) throw Exception(L"解析用户目录错误，无法正常备份。");

    appendAnchors(anchors, userDirectory, articles, 1);
    for (int page = 2; page <= pages; ++page) {
        const std::wstring address = format(listTemplate, userName, page);
        if (!bound.admit(address)) break;
        appendAnchors(searchAll(fetchPage(address, options), AnchorPattern), userDirectory, articles, 1);
    }
    return userDirectory;
}

// The start page names the blog id; its archive pages are listed one after the
// other by their next-page links, each followed by every anchor on it.
std::wstring TianyaProvider::enumerate(const std::wstring& startAddress, const std::wstring& /*userName*/,
                                       std::vector<ArticleLink>& articles,
                                       const EnumerationOptions& options) const {
    const std::wstring bloggerBase = concat({L"http://", TianyaBlogHost, L"/blogger/"});
    const std::wstring blogId =
        firstGroup(fetchPage(withHttpScheme(startAddress), options), LR"re(<[^>]*BlogID=([\d]*)[^>]*>)re");
    std::wstring archive = format(
        concat({L"http://", TianyaBlogHost, L"/blogger/archives.asp?idWriter=0&Key=0&BlogID=%s"}), blogId);

    ListPageBound bound(options.maxListPages);
    for (int number = 1; bound.admit(archive); ++number) {
        articles.push_back({archive, format(L"第 %d 页", number)});
        const std::wstring text = fetchPage(archive, options);
        appendAnchors(searchAll(text, AnchorPattern), bloggerBase, articles);
        const std::optional<PatternMatch> next =
            searchFirst(text, LR"re(<a href=\"([^"'>]*)\">下一页</a>)re");
        if (!next) break;
        archive = resolve(bloggerBase, next->group(1));
    }
    return bloggerBase;
}

}  // namespace qk::providers
