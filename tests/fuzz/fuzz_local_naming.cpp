// Addresses and local naming. The first line chooses the layout (its first
// byte) and is the start page; every other line is a link (its first byte
// chooses the kind) resolved against it, and named. Checked for every name:
// it stays inside the output folder, an address keeps its one path, two
// addresses never share one, and the relative link between two local files
// reaches the second.
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/local_naming.h"
#include "fuzz_text.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/url_util.h"

namespace {

using namespace qk;
using engine::TaskKind;

constexpr std::wstring_view OutputFolder = L"/out";

void require(bool condition) {
    if (!condition) std::abort();
}

// The pieces of a local path as the file system sees them: "\" separating
// like "/" (the harsher reading), empty and "." pieces dropped.
std::vector<std::wstring> pieces(const std::wstring& path) {
    std::vector<std::wstring> result;
    for (auto& piece : split(path, L"/\\")) {
        if (!piece.empty() && piece != L".") result.push_back(std::move(piece));
    }
    return result;
}

// Where the relative link `link` written in the file `from` leads.
std::vector<std::wstring> follow(const std::wstring& from, const std::wstring& link) {
    std::vector<std::wstring> place = pieces(from);
    if (!place.empty()) place.pop_back();  // the folder of `from`
    for (auto& piece : pieces(link)) {
        if (piece == L"..") {
            require(!place.empty());  // a link never climbs above the output folder
            place.pop_back();
        } else {
            place.push_back(std::move(piece));
        }
    }
    return place;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = fuzz::wideLines(std::string_view(reinterpret_cast<const char*>(data), size));
    if (lines.empty() || lines.front().empty()) return 0;
    const int layout = static_cast<int>(lines.front()[0] % 4);
    const std::wstring base = UrlUtil::withHttpScheme(lines.front().substr(1));

    engine::LocalNaming naming;
    naming.reset(UrlUtil::getDirectory(base), layout);
    std::unordered_map<std::wstring, std::wstring> keyOfPath;  // kind + normalised path -> address key
    std::vector<std::wstring> paths;
    auto name = [&](TaskKind kind, const std::wstring& url) {
        const std::wstring path = naming.localPathFor(kind, url);
        require(!path.empty());
        require(isInsideFolder(OutputFolder, pathCombine(OutputFolder, path)));
        require(naming.localPathFor(kind, url) == path);
        std::wstring seen;
        for (const auto& piece : pieces(path)) seen += piece + L'/';
        const auto [entry, added] = keyOfPath.try_emplace(seen, UrlUtil::addressKey(url));
        require(added || entry->second == UrlUtil::addressKey(url));
        paths.push_back(path);
    };

    name(TaskKind::Html, base);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto kind = static_cast<TaskKind>(lines[i][0] % engine::TaskKindCount);
        const std::wstring link = lines[i].substr(1);
        const std::wstring url = UrlUtil::resolve(base, link);
        if (UrlUtil::isWebScheme(UrlUtil::getScheme(url))) name(kind, url);
        (void)UrlUtil::getExtension(link);
        (void)UrlUtil::isInsideDirectory(base, link);
    }
    for (const auto& to : paths) {
        const std::wstring link = engine::relativePath(paths.front(), to);
        require(follow(paths.front(), link) == pieces(to));
        (void)engine::localLink(link);
    }
    return 0;
}
