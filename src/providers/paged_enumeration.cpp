/*
 * Gives each listed provider an enumerate that reads nothing and throws.
 */
#include "platform/exception.h"
#include "providers/service_providers.h"

// Placeholder until the paged list readers land.
namespace qk::providers {

// The expansion ignores every argument and throws an Exception with code 0, so the articles vector
// stays unchanged.
#define QK_NOT_YET(Name)                                                                              \
    std::wstring Name::enumerate(const std::wstring&, const std::wstring&, std::vector<ArticleLink>&, \
                                 const EnumerationOptions&) const {                                   \
        throw Exception(L"paged enumeration is not available yet", 0);                                \
    }
QK_NOT_YET(NetEaseProvider)
QK_NOT_YET(SinaProvider)
QK_NOT_YET(BlogCnProvider)
QK_NOT_YET(TianyaProvider)

}  // namespace qk::providers
