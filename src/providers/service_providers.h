#pragma once

#include <string>
#include <vector>

#include "providers/blog_provider.h"

// The eleven blog services and the provider for any other site. Each is
// stateless; ProviderRegistry holds one of each.
namespace qk::providers {

// A provider whose only start page is the blog's home page, built from the user
// name with homePageTemplate(); its enumeration never touches the network.
class HomePageProvider : public BlogProvider {
public:
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;

protected:
    // A format text whose one "%s" is the user name.
    [[nodiscard]] virtual std::wstring homePageTemplate() const = 0;
};

// Any site no service recognises. Recognition never consults its pattern; the
// user name is the whole address, which is also the first start page; the
// pages that the site's sitemaps and feeds list follow it (site_lists.h).
class GenericProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

class SohuProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

// Follows the paged article list of the user's blog.
class NetEaseProvider final : public BlogProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;
};

// Reads the blog's article list pages ("articlelist_UID_0_N.html"), or where
// the blog has none its paged feed; only the listed pages are fetched, not
// the pages they link to.
class SinaProvider final : public BlogProvider {
public:
    [[nodiscard]] bool followPageLinks() const override { return false; }
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;
};

// The home page, then the articles of the user's list pages
// ("/USER/article/list/N") where the blog has them.
class CsdnProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

class DoNewsProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

// Reads the paged file list of the user's blog.
class BlogCnProvider final : public BlogProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring recognitionPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;
};

class BlogChinaProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

class BokeeProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

class HexunProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

// Walks the archive pages by their next-page links; only the listed pages are
// fetched, not the pages they link to.
class TianyaProvider final : public BlogProvider {
public:
    [[nodiscard]] bool followPageLinks() const override { return false; }
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;
    std::wstring enumerate(const std::wstring& startAddress, const std::wstring& userName,
                           std::vector<ArticleLink>& articles,
                           const EnumerationOptions& options) const override;
};

class MsnSpacesProvider final : public HomePageProvider {
public:
    [[nodiscard]] std::wstring getPattern() const override;
    [[nodiscard]] std::wstring describeUser(const std::wstring& userName) const override;

protected:
    [[nodiscard]] std::wstring homePageTemplate() const override;
};

}  // namespace qk::providers
