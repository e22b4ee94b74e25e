#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "output/chm_project.h"
#include "output/run_result.h"

namespace qk::output {

// The HTML Help compiler to use: a program named "hhc" beside our executable,
// else "chmcmd" found on PATH. Empty when neither exists.
std::optional<std::wstring> findChmCompiler();
// The same search with the executable's folder and the PATH value given.
std::optional<std::wstring> findChmCompiler(const std::wstring& programFolder, const std::wstring& searchPath);

struct ChmBuildOptions {
    std::wstring compiler;  // full path; empty means findChmCompiler()
};

// Runs the compiler on the project (working folder: the project's folder, so
// the .chm lands beside it), waits for it and checks its exit status and the
// .chm it wrote. On success the .chm goes to `hooks.openFile` and the request's
// `filesToRemove` are removed; on failure (no compiler, cannot start, non-zero
// exit, no .chm) `hooks.showMessage` tells why and the downloaded files stay.
// Blocks for as long as the compiler runs. Returns whether the .chm was built.
bool buildChm(const ChmBuildRequest& request, const OutputHooks& hooks, const ChmBuildOptions& options = {});

// One CHM build on a thread of its own. `finished` is called on that thread
// when the build has ended, whatever the outcome (the front end closes its
// busy indicator then). The destructor waits for the build to end.
class ChmBuildThread {
public:
    ChmBuildThread(ChmBuildRequest request, OutputHooks hooks, std::function<void(bool built)> finished,
                   ChmBuildOptions options = {});
    ~ChmBuildThread() = default;

    ChmBuildThread(const ChmBuildThread&) = delete;
    ChmBuildThread& operator=(const ChmBuildThread&) = delete;
    ChmBuildThread(ChmBuildThread&&) = delete;
    ChmBuildThread& operator=(ChmBuildThread&&) = delete;

private:
    std::jthread m_thread;
};

}  // namespace qk::output
