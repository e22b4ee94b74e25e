/*
 * Tests ProviderRegistry, which maps a blog address either to one of its fixed, ordered providers
 * or to a generic fallback, and writes the recognised user name into the caller's string. It also
 * tests the pattern-search helpers that recognition is built on. The address cases live in one
 * shared table, so the single-thread, https and multithread tests all check the same expectations.
 * Further tests pin the provider order and which providers follow page links. Others check that
 * deep or control-character addresses end quickly or are refused, and that BlogCnProvider's
 * recognition pattern agrees with the pattern it publishes.
 */
#include "providers/provider_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/exception.h"
#include "platform/text.h"
#include "providers/pattern_search.h"
#include "providers/service_providers.h"

namespace qk::providers {
namespace {

// One expected recognition: the address, the provider class by its type_info, the user name
// findProvider should write, and the text describeUser should give for that name. The reference
// member is valid because typeid objects live for the whole program.
struct Recognition {
    std::wstring address;
    const std::type_info& provider;
    std::wstring userName;
    std::wstring description;
};

// Built once as a function-local static, whose initialisation the language makes thread-safe, and
// shared read-only by the tests below. Where the generic provider is expected, the user name is
// the whole address and the description puts that address after a fixed prefix. An empty address
// gives an empty name.
const std::vector<Recognition>& recognitionCases() {
    static const std::vector<Recognition> cases = {
        {L"http://alice.blog.sohu.com", typeid(SohuProvider), L"alice", L"搜狐博客用户，名称： alice"},
        {L"HTTP://Alice.BLOG.SOHU.COM/", typeid(SohuProvider), L"Alice", L"搜狐博客用户，名称： Alice"},
        {L"http://bob.blog.163.com/", typeid(NetEaseProvider), L"bob", L"网易博客用户，名称： bob"},
        {L"http://blog.sina.com.cn/u/1234567", typeid(SinaProvider), L"1234567", L"新浪博客用户，名称：1234567"},
        {L"http://blog.sina.com.cn/u/", typeid(SinaProvider), L"", L"新浪博客用户，名称："},
        {L"http://Blog.Sina.com.cn/m/carol/", typeid(SinaProvider), L"carol", L"新浪博客用户，名称：carol"},
        {L"http://blog.csdn.net/dave/", typeid(CsdnProvider), L"dave", L"CSDN 博客用户，名称： dave"},
        // The service's current forms: an article of the user, the user's subdomain.
        {L"http://blog.csdn.net/dave/article/details/131234567", typeid(CsdnProvider), L"dave",
         L"CSDN 博客用户，名称： dave"},
        {L"http://blog.csdn.net/dave/article/details/131234567?spm=1001.2014.3001.5501", typeid(CsdnProvider),
         L"dave", L"CSDN 博客用户，名称： dave"},
        {L"http://dave.blog.csdn.net", typeid(CsdnProvider), L"dave", L"CSDN 博客用户，名称： dave"},
        {L"http://dave.blog.csdn.net/article/details/131234567", typeid(CsdnProvider), L"dave",
         L"CSDN 博客用户，名称： dave"},
        {L"http://blog.csdn.net/dave/article/list/2", typeid(GenericProvider),
         L"http://blog.csdn.net/dave/article/list/2", L"网站地址：http://blog.csdn.net/dave/article/list/2"},
        {L"http://blog.sina.com.cn/twocold", typeid(SinaProvider), L"twocold", L"新浪博客用户，名称：twocold"},
        {L"http://blog.sina.com.cn/s/blog_4d89b83401017mf9.html", typeid(SinaProvider), L"4d89b83401017mf9",
         L"新浪博客用户，名称：4d89b83401017mf9"},
        {L"http://blog.sina.com.cn/s/articlelist_1300871220_0_1.html", typeid(GenericProvider),
         L"http://blog.sina.com.cn/s/articlelist_1300871220_0_1.html",
         L"网站地址：http://blog.sina.com.cn/s/articlelist_1300871220_0_1.html"},
        {L"http://blog.donews.com/erin", typeid(DoNewsProvider), L"erin", L"DoNews 博客用户，名称：erin"},
        {L"http://frank.blogcn.com/", typeid(BlogCnProvider), L"frank", L"中国博客网用户，名称：frank"},
        {L"http://www.blogcn.com/user/frank/index.html", typeid(BlogCnProvider), L"frank",
         L"中国博客网用户，名称：frank"},
        {L"http://www.blogcn.com/u2/frank/", typeid(BlogCnProvider), L"frank", L"中国博客网用户，名称：frank"},
        {L"http://gina.blogchina.com/", typeid(BlogChinaProvider), L"gina", L"博客中国用户，名称：gina"},
        {L"http://gina.blogchina.com/index.html", typeid(BlogChinaProvider), L"gina", L"博客中国用户，名称：gina"},
        {L"http://hank.bokee.com", typeid(BokeeProvider), L"hank", L"博客网用户，名称：hank"},
        {L"http://hank.BOKEE.com/index.html", typeid(BokeeProvider), L"hank", L"博客网用户，名称：hank"},
        {L"http://ivy.blog.hexun.com/", typeid(HexunProvider), L"ivy", L"和讯博客用户，名称：ivy"},
        {L"http://jack.tianyablog.com", typeid(TianyaProvider), L"jack", L"天涯博客用户，名称：jack"},
        {L"http://blog.tianya.cn/blogger/view_blog.asp?BlogName=jack2", typeid(TianyaProvider), L"jack2",
         L"天涯博客用户，名称：jack2"},
        {L"http://kate.spaces.msn.com/", typeid(MsnSpacesProvider), L"kate", L"MSN Spaces用户，名称：kate"},
        {L"http://spaces.msn.com/members/kate/", typeid(MsnSpacesProvider), L"kate", L"MSN Spaces用户，名称：kate"},
        {L"http://spaces.msn.com/kate", typeid(MsnSpacesProvider), L"kate", L"MSN Spaces用户，名称：kate"},
        // A path after a subdomain blog's host is some other page: the generic provider.
        {L"http://alice.blog.sohu.com/entry/1.html", typeid(GenericProvider),
         L"http://alice.blog.sohu.com/entry/1.html", L"网站地址：http://alice.blog.sohu.com/entry/1.html"},
        {L"http://bob.blog.163.com/list", typeid(GenericProvider), L"http://bob.blog.163.com/list",
         L"网站地址：http://bob.blog.163.com/list"},
        {L"http://ivy.blog.hexun.com/p/2", typeid(GenericProvider), L"http://ivy.blog.hexun.com/p/2",
         L"网站地址：http://ivy.blog.hexun.com/p/2"},
        {L"http://example.com/blog/", typeid(GenericProvider), L"http://example.com/blog/",
         L"网站地址：http://example.com/blog/"},
        {L"", typeid(GenericProvider), L"", L"网站地址："},
    };
    return cases;
}

// The user name starts as "stale" so each case shows that findProvider overwrites it, even with
// the empty names expected.
TEST(ProviderRegistry, RecognisesEveryServiceAndFallsThroughToGeneric) {
    const ProviderRegistry registry;
    for (const Recognition& c : recognitionCases()) {
        std::wstring userName = L"stale";
        const BlogProvider& provider = registry.findProvider(c.address, userName);
        EXPECT_EQ(typeid(provider), c.provider) << toUtf8(c.address);
        EXPECT_EQ(userName, c.userName) << toUtf8(c.address);
        EXPECT_EQ(provider.describeUser(userName), c.description) << toUtf8(c.address);

        // The https form of every address is recognised exactly alike.
        if (!c.address.starts_with(L"http://")) continue;
        // substr(4) drops just the four letters of the http scheme, so appending the rest to
        // "https" gives the same address under https.
        const std::wstring https = L"https" + c.address.substr(4);
        const BlogProvider& secure = registry.findProvider(https, userName);
        EXPECT_EQ(typeid(secure), c.provider) << toUtf8(https);
        // The generic provider's user name is the address itself, which now contains https, so the
        // name is only compared for recognised services.
        if (c.provider != typeid(GenericProvider)) {
            EXPECT_EQ(userName, c.userName) << toUtf8(https);
        }
    }
}

// Pins the registry's eleven providers in their order, with only SinaProvider and TianyaProvider
// not following page links. The generic provider does follow them, and its pattern must equal the
// raw string exactly.
TEST(ProviderRegistry, OrderAndLinkFollowing) {
    const ProviderRegistry registry;
    const std::vector<const std::type_info*> expected = {
        &typeid(SohuProvider),   &typeid(NetEaseProvider), &typeid(SinaProvider),      &typeid(CsdnProvider),
        &typeid(DoNewsProvider), &typeid(BlogCnProvider),  &typeid(BlogChinaProvider), &typeid(BokeeProvider),
        &typeid(HexunProvider),  &typeid(TianyaProvider),  &typeid(MsnSpacesProvider)};
    // ASSERT stops the test on a count mismatch, since the loop below indexes providers() by the
    // expected positions.
    ASSERT_EQ(registry.providers().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const BlogProvider& provider = *registry.providers()[i];
        EXPECT_EQ(typeid(provider), *expected[i]) << i;
        const bool follows =
            typeid(provider) != typeid(SinaProvider) && typeid(provider) != typeid(TianyaProvider);
        EXPECT_EQ(provider.followPageLinks(), follows) << i;
    }
    EXPECT_TRUE(registry.generic().followPageLinks());
    EXPECT_EQ(registry.generic().getPattern(), LR"((\<https?://[^"'//>]*\>))");
}

// Three threads each run every recognition case 20 times against one const registry. Each thread
// counts only in its own slot of failures, so no two threads write the same int, and all threads
// are joined before the counts are read.
TEST(ProviderRegistry, RecognitionFromSeveralThreads) {
    const ProviderRegistry registry;
    std::vector<int> failures(3, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&registry, &failures, t] {
            for (int round = 0; round < 20; ++round) {
                for (const Recognition& c : recognitionCases()) {
                    std::wstring userName;
                    const BlogProvider& provider = registry.findProvider(c.address, userName);
                    // The user name starts empty on each call here, so a mismatch means
                    // findProvider wrote the wrong value.
                    if (typeid(provider) != c.provider || userName != c.userName) ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

// A path of many folders on the BlogCN portal. Hostile or just deep, it must
// be recognised (or fall through) quickly and without an error.
std::wstring deepPortalPath(int folders, const std::wstring& end) {
    // With folders = 2 the address is the portal host, then "/a/a", then end. For 20,000 folders
    // that makes 40,000 characters of path before end.
    std::wstring address = L"http://www.blogcn.com";
    for (int i = 0; i < folders; ++i) address += L"/a";
    return address + end;
}

// Each address must be recognised or fall through without throwing. A user folder after 40 folders
// is still found, while a space or a quoted query leaves the address generic. The 20,000-folder
// case appends "x/y z" to the last "/a", so it too goes to the generic provider, whose user name
// is the whole address.
TEST(ProviderRegistry, DeepBlogCnPortalPaths) {
    const struct {
        std::wstring address;
        const std::type_info& provider;
        std::wstring userName;
    } cases[] = {
        {deepPortalPath(40, L"/frank/index.html"), typeid(BlogCnProvider), L"frank"},
        {deepPortalPath(40, L"/frank/"), typeid(BlogCnProvider), L"frank"},
        {deepPortalPath(40, L"/frank"), typeid(BlogCnProvider), L"frank"},
        {deepPortalPath(40, L"/b c"), typeid(GenericProvider), deepPortalPath(40, L"/b c")},
        {deepPortalPath(40, L"/x.html?q=\"1\""), typeid(GenericProvider),
         deepPortalPath(40, L"/x.html?q=\"1\"")},
        {deepPortalPath(20'000, L"x/y z"), typeid(GenericProvider), deepPortalPath(20'000, L"x/y z")},
    };
    const ProviderRegistry registry;
    for (const auto& c : cases) {
        std::wstring userName;
        const BlogProvider* provider = nullptr;
        // If findProvider throws, provider stays null and the case is skipped once the failure is
        // recorded. Failure messages show only the first 80 characters of these long addresses.
        EXPECT_NO_THROW(provider = &registry.findProvider(c.address, userName))
            << toUtf8(c.address.substr(0, 80));
        if (!provider) continue;
        EXPECT_EQ(typeid(*provider), c.provider) << toUtf8(c.address.substr(0, 80));
        EXPECT_EQ(userName, c.userName) << toUtf8(c.address.substr(0, 80));
    }
}

// Where the BlogCN pattern as written can be searched at all, recognition
// finds the same match with the same groups.
TEST(ProviderRegistry, BlogCnRecognitionAgreesWithItsPattern) {
    // The addresses include double slashes, a nested index.html, spaces and embedded newlines,
    // which findProvider itself would refuse. Here both patterns are searched directly with
    // searchFirst.
    const BlogCnProvider blogCn;
    const std::wstring addresses[] = {
        L"http://frank.blogcn.com/",
        L"http://www.blogcn.com/u/frank/index.html",
        L"http://www.blogcn.com/u/frank/",
        L"http://www.blogcn.com/frank",
        L"http://www.blogcn.com//frank//",
        L"http://www.blogcn.com/a/b/frank/index.html/x/index.html",
        L"http://www.blogcn.com/a b/frank/",
        L"http://www.blogcn.com/a/b c",
        L"http://www.blogcn.com/frank/\nhttp://www.blogcn.com/x/y/\nz",
        L"http://www.blogcn.com/a\n/frank/index.html\n",
        L"http://www.blogcn.com/index.html",
        L"http://www.blogcn.com",
    };
    for (const std::wstring& address : addresses) {
        const auto expected = searchFirst(address, blogCn.getPattern());
        const auto actual = searchFirst(address, blogCn.recognitionPattern());
        // Both patterns must match or both fail. When they match, the whole match and groups 1 to
        // 3 must agree on whether they took part and on their text.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << toUtf8(address);
        if (!expected) continue;
        for (std::size_t group = 0; group <= 3; ++group) {
            EXPECT_EQ(actual->tookPart(group), expected->tookPart(group)) << toUtf8(address) << ' ' << group;
            EXPECT_EQ(actual->group(group), expected->group(group)) << toUtf8(address) << ' ' << group;
        }
    }
}

TEST(PatternSearch, EscapedTextMatchesOnlyItself) {
    // The text holds regular-expression special characters and a backslash. Once escaped, it must
    // be found inside surrounding text, with the match equal to the text itself.
    const std::wstring text = L"a.b*c+d?(e)[f]{2}|g^h$i\\j<k>l";
    const std::wstring escaped = escapePattern(text);
    const auto match = searchFirst(L"xx" + text + L"yy", escaped);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(0), text);
    // After escaping, the dot matches only a literal dot, so "aXb" must not match.
    EXPECT_FALSE(searchFirst(L"aXb", escapePattern(L"a.b")));
    EXPECT_TRUE(searchFirst(L"A.B", escapePattern(L"a.b")));  // still ignoring case
}

TEST(PatternSearch, AllMatchesInTextOrderWithGroupsThatDidNotTakePart) {
    // The alternation makes group 1 take part only in the a matches and group 2 only in the b
    // match. A group that did not take part reads as an empty string, so tookPart is what tells it
    // apart from a real empty capture.
    const auto matches = searchAll(L"<a>1</a> <b>2</b> <a>3</a>", LR"(<a>(\d)</a>|<b>(\d)</b>)");
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].group(1), L"1");
    EXPECT_FALSE(matches[1].tookPart(1));
    EXPECT_EQ(matches[1].group(1), L"");
    EXPECT_EQ(matches[1].group(2), L"2");
    EXPECT_EQ(matches[2].group(1), L"3");
    // On "abc", x* matches empty at each of the 4 positions 0 through 3, so searchAll must move
    // past each empty match and stop at the end.
    EXPECT_EQ(searchAll(L"abc", L"x*").size(), 4u);  // empty matches end
    // A pattern that does not compile is reported as std::runtime_error.
    EXPECT_THROW((void)searchFirst(L"abc", L"(unclosed"), std::runtime_error);
}

// An address is one line. Many lines would let "^" start over on each one
// (a search of quadratic work); any control character is refused at once,
// with a text for the user, and the user name is left alone.
TEST(ProviderRegistry, RefusesControlCharacters) {
    std::wstring manyLines;
    // 315 lines of 26 characters each, 8,190 characters in all, one address per line.
    for (int i = 0; i < 315; ++i) manyLines += L"http://www.blogcn.com/-/-\n";
    // The cases cover newline, carriage return, tab, the delete character and a zero character.
    // The last uses an explicit length of 29 (27 characters of address, the zero, then x) so the
    // zero stays in the string.
    const std::wstring cases[] = {
        manyLines,
        L"http://ivy.blog.hexun.com\nhttp://alice.blog.sohu.com/",
        L"http://alice.blog.sohu.com/\r",
        L"http://alice.blog.sohu.com/\t",
        L"http://alice.blog.sohu.com/\x7f",
        std::wstring(L"http://alice.blog.sohu.com/\0x", 29),
    };
    const ProviderRegistry registry;
    for (const std::wstring& address : cases) {
        // The name starts as "kept", so the check after the throw shows that a refused address
        // leaves the caller's user name untouched.
        std::wstring userName = L"kept";
        try {
            (void)registry.findProvider(address, userName);
            // Reaching this line means no exception was thrown, which is itself the failure.
            ADD_FAILURE() << "accepted: " << toUtf8(address.substr(0, 40));
        } catch (const Exception& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Application);
            EXPECT_EQ(e.message(), ControlCharacterMessage);
        }
        EXPECT_EQ(userName, L"kept");
    }
}

}  // namespace
}  // namespace qk::providers
