/*
 * Finds a CHM compiler, runs it on a project file and reports how it went. The compiler is taken
 * from the options, else "hhc" beside the program, else the first "chmcmd" on PATH. It is started
 * with posix_spawn in the project's folder, and its stdout and stderr go through one pipe whose
 * tail is kept for error messages. The build counts as done only on exit status 0 and a non-empty
 * .chm; only then are the downloaded files removed and the .chm opened. ChmBuildThread runs the
 * same steps on its own thread and passes the result to a callback.
 */
#include "output/chm_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

// Passed to posix_spawn so that the compiler inherits this program's environment.
extern char** environ;

namespace qk::output {

namespace {

constexpr std::wstring_view BuildError = L"生成 CHM 文件出错。";
// How much of the compiler's output a failure message quotes (its end).
constexpr std::size_t OutputTail = 1500;

// A path that cannot be examined counts as not executable, because the error code is swallowed and
// access() must also grant X_OK.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::wstring buildError(std::wstring_view detail) {
    return std::wstring(BuildError) + L" " + std::wstring(detail);
}

// A file descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Sets the value to -1 after closing, so a later reset or the destructor never closes the same
    // descriptor twice.
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Frees posix_spawn's action list.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

struct CompilerRun {
    int status = 0;      // as waitpid reports it
    std::string output;  // the end of what it wrote to stdout and stderr
};

// Starts `compiler project` in `folder` with stdout and stderr captured and
// waits for it. The project path is one argument, so blanks in it are safe.
// Throws qk::Exception when the program cannot be started.
CompilerRun runCompiler(const std::string& compiler, const std::string& project, const std::string& folder) {
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the compiler; the child sees the write end
    // only through the dup2 copies on stdout and stderr.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw Exception(ErrorKind::System, errno, buildError(L"无法为编译程序创建管道"), errnoText(errno));
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    // The compiler writes the .chm into its working folder, beside the project.
    posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());

    std::string arg0 = compiler;
    std::string arg1 = project;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, compiler.c_str(), actions.get(), nullptr, argv, environ);
    // The parent's write end must be closed before reading, because read returns 0 only once every
    // write end is closed; otherwise the loop below would never end.
    writeEnd.reset();
    if (spawnError != 0) {
        throw Exception(ErrorKind::System, spawnError, buildError(L"无法启动编译程序“" + fromUtf8(compiler) + L"”"),
                        errnoText(spawnError));
    }

    CompilerRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        // An interrupted read is retried; 0 (every writer gone) or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
        // Trims only past twice the tail, keeping the last OutputTail bytes, so little is erased
        // per read. For example, a first 4096-byte read gives 4096 > 3000, which keeps bytes
        // 2596..4095.
        if (run.output.size() > 2 * OutputTail) run.output.erase(0, run.output.size() - OutputTail);
    }
    // Also reaps the child; a wait interrupted by a signal is retried, and any other failure
    // throws.
    while (::waitpid(pid, &run.status, 0) < 0) {
        if (errno != EINTR)
            throw Exception(ErrorKind::System, errno, buildError(L"无法等待编译程序结束"), errnoText(errno));
    }
    // Cuts what the loop left (up to 3000 bytes) to the final tail of at most 1500.
    if (run.output.size() > OutputTail) run.output.erase(0, run.output.size() - OutputTail);
    return run;
}

std::wstring describeStatus(int status) {
    if (WIFEXITED(status)) return format(L"编译程序的退出代码为 %d。", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return format(L"编译程序被信号 %d 终止。", WTERMSIG(status));
    return L"编译程序异常结束。";
}

// A missing file, an error reading its size or an empty file all count as not written.
bool chmWasWritten(const std::wstring& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(toFsPath(path), ec);
    return !ec && size > 0;
}

}  // namespace

std::optional<std::wstring> findChmCompiler() {
    const char* path = std::getenv("PATH");
    return findChmCompiler(executableDirectory(), fromUtf8(path ? path : ""));
}

std::optional<std::wstring> findChmCompiler(const std::wstring& programFolder, const std::wstring& searchPath) {
    const auto beside = toFsPath(programFolder) / "hhc";
    if (isExecutableFile(beside)) return fromFsPath(beside);
    // PATH entries are split on ":" and empty ones are skipped.
    for (const auto& dir : split(searchPath, L":")) {
        if (dir.empty()) continue;
        const auto candidate = toFsPath(dir) / "chmcmd";
        if (isExecutableFile(candidate)) return fromFsPath(candidate);
    }
    return std::nullopt;
}

bool buildChm(const ChmBuildRequest& request, const OutputHooks& hooks, const ChmBuildOptions& options) {
    // Appended to every failure message, because the files are removed only after a successful
    // build.
    const std::wstring keptNote = request.filesToRemove.empty() ? L"" : L"\n下载的文件已保留。";
    std::wstring compiler = options.compiler;
    if (compiler.empty()) {
        const auto found = findChmCompiler();
        if (!found) {
            hooks.message(buildError(L"找不到 CHM 编译程序 (hhc 或 chmcmd)。") + keptNote);
            return false;
        }
        compiler = *found;
    }
    try {
        std::error_code ec;
        std::filesystem::remove(toFsPath(request.chmPath), ec);  // a stale .chm must not pass for a new one
        const CompilerRun run =
            runCompiler(toUtf8(compiler), toUtf8(request.projectPath), toUtf8(getDirectoryName(request.projectPath)));
        // An exit code of 0 is not enough on its own: a missing or empty .chm is still reported as
        // a failure.
        const bool exitedCleanly = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        if (!exitedCleanly || !chmWasWritten(request.chmPath)) {
            std::wstring message = buildError(exitedCleanly ? L"编译程序没有生成 CHM 文件。" : describeStatus(run.status));
            if (!run.output.empty()) message += L"\n" + fromUtf8(run.output);
            hooks.message(message + keptNote);
            return false;
        }
    } catch (const Exception& e) {
        hooks.message(e.message() + keptNote);
        return false;
    }
    // The project's [FILES] named the downloaded files, so they go only now.
    removeFiles(request.filesToRemove, hooks);
    hooks.open(request.chmPath);
    return true;
}

// The lambda owns moved copies of its arguments for the thread's life. Any std::exception escaping
// buildChm becomes a message, and `finished`, when set, is always called, with false unless the
// build succeeded.
ChmBuildThread::ChmBuildThread(ChmBuildRequest request, OutputHooks hooks, std::function<void(bool)> finished,
                               ChmBuildOptions options)
    : m_thread([request = std::move(request), hooks = std::move(hooks), finished = std::move(finished),
                options = std::move(options)] {
          bool built = false;
          try {
              built = buildChm(request, hooks, options);
          } catch (const std::exception& e) {
              hooks.message(buildError(fromUtf8(e.what())));
          }
          if (finished) finished(built);
      }) {}

}  // namespace qk::output
