#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/download_task.h"

namespace qk::engine {

// Local file names of one run. Every address gets a short numeric base name
// that cannot collide (the first one named is "index"), an extension chosen by
// its kind, and a place given by the layout:
//   0  pages in the output folder, every other kind in "other/"
//   1  every file in the output folder
//   2  under folders repeating the address: host, then its directories,
//      each named from its percent-decoded text (see localPathFor)
//   3  as layout 2, with the server's own file names instead of numbers: a
//      folder address is saved as "index.html", a page without a page
//      extension gets ".html", a query is folded into the name before its
//      extension ("tags.html?t=a" -> "tags@t=a.html"), and two addresses
//      that would share a name are told apart by "~2", "~3", ...
// An address keeps, per kind, the path it was first given, whatever letter
// case later references use; the path never climbs out of the output folder.
//
// Not thread-safe: the DownloadManager calls it under its one lock.
class LocalNaming {
public:
    // Forgets every name and starts a run whose counter begins at the sum of
    // the UTF-16 code units of `baseUrl`.
    void reset(const std::wstring& baseUrl, int layout);

    // Path of the local copy of `url` as a task of `kind`, relative to the
    // output folder, "/" separated. Under layout 2 a folder whose address piece
    // holds percent escapes is named from the decoded text (UTF-8; escapes that
    // form no valid UTF-8 stay as they are), cleaned like a file name: a decoded
    // "/" or "\" never makes a folder, and a decoded "." or ".." never names
    // the folder itself or its parent. Pieces without escapes stay as they are.
    std::wstring localPathFor(TaskKind kind, const std::wstring& url);

    // The path of an address not named as `kind` before, for a caller that
    // keeps the paths itself; `key` is UrlUtil::packedAddressKey(url).
    // Names stay in step with localPathFor: the base name is shared by every
    // kind of one address.
    std::wstring nameFor(TaskKind kind, const std::wstring& url, std::string_view key);

private:
    std::string baseNameFor(TaskKind kind, std::string_view key);
    std::wstring serverPath(TaskKind kind, const std::wstring& url, std::string_view key);

    std::wstring m_baseUrl;
    int m_layout = 0;
    std::optional<std::uint64_t> m_index;  // empty: nothing named in this run yet
    // Keys and paths are packed (packText).
    std::unordered_map<std::string, std::string> m_baseNames;    // address key -> base name
    std::unordered_map<std::string, std::wstring> m_paths;       // kind + address key -> path (localPathFor)
    std::unordered_map<std::string, std::string> m_serverPaths;  // layout 3: path -> address key
};

// The path from the folder of the local file `fromPath` to the local file
// `toPath`, both relative to the output folder. Folder names are compared
// exactly: folders differing only in letter case are different folders.
std::wstring relativePath(const std::wstring& fromPath, const std::wstring& toPath);

// The text that links to the local path `path` (relative to the output folder
// or to another local file): every piece percent-encoded as UTF-8, except
// letters, digits and -._~!$&()*+,;=:@, so that a browser decodes it back to
// the very file name. "'" is encoded too: the link goes between quotes. A
// first piece holding a ":" ("127.0.0.1:8080") gets "./" in front, so that it
// cannot read as a scheme.
std::wstring localLink(const std::wstring& path);

// True for file extensions (".zip", ".JPG", ...) that a page link keeps
// instead of ".html". Compared ignoring letter case.
bool isKeptExtension(const std::wstring& extension);

}  // namespace qk::engine
