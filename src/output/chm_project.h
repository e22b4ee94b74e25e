#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/run_result.h"

namespace qk::output {

// Everything a CHM build needs, handed from the completion of a run to the
// build thread: the four files of the project and, when only CHM output was
// chosen, the downloaded files to remove once the help file is built.
struct ChmBuildRequest {
    std::wstring chmPath;       // N.chm, written by the compiler
    std::wstring projectPath;   // N.hhp
    std::wstring contentsPath;  // N.hhc
    std::wstring indexPath;     // N.hhk
    std::vector<std::wstring> filesToRemove;  // full paths

    bool operator==(const ChmBuildRequest&) const = default;
};

// Encodings of the project files. Readers decode the project file and the
// table of contents in the code page of the project's language (Chinese,
// PRC: GBK), while the compiler reads the index as UTF-8 and stores it as
// UTF-16. So the contents N.hhc carries its names in GBK and the index N.hhk
// the same names in UTF-8; file names are UTF-8 in every file, the bytes they
// have on disk. A character the encoding cannot carry becomes "?".
std::string toChmAnsiText(std::wstring_view text);

// The project file N.hhp as bytes. [FILES] names each existing file of
// `knownPaths` once, in order: the compiler gives up on a missing file.
std::string chmProjectText(const RunResult& run);

// The sitemap as bytes: the result page, then the saved pages. The contents
// N.hhc and the index N.hhk hold the same entries in their own encodings.
std::string chmContentsText(const RunResult& run);
std::string chmIndexText(const RunResult& run);

// Writes N.hhp, N.hhk and N.hhc into the output folder. Progress goes to
// `hooks.postStatus`, file errors to `hooks.showMessage`. Without saved pages
// nothing is written and no request is returned; a file error still returns
// the request, and the build reports its own failure.
std::optional<ChmBuildRequest> writeChmProject(const RunResult& run, const OutputHooks& hooks);

// Full paths of the run's downloaded files (all of `knownPaths`), in order.
std::vector<std::wstring> downloadedFiles(const RunResult& run);

// Removes those of `paths` that are files; folders stay. A file that cannot be
// removed is reported through `hooks.showMessage` and the others still go.
void removeFiles(const std::vector<std::wstring>& paths, const OutputHooks& hooks);

// Removes the run's downloaded files (those of `downloadedFiles`), as above.
void removeDownloadedFiles(const RunResult& run, const OutputHooks& hooks);

// The output steps of a completed run: the result page, the CHM project when
// CHM output was chosen, and the removal of the downloaded files when HTML
// output was not chosen. The removal waits for the CHM build when there is
// one (it is then in the returned request's `filesToRemove`).
std::optional<ChmBuildRequest> writeRunOutput(const RunResult& run, const OutputHooks& hooks);

}  // namespace qk::output
