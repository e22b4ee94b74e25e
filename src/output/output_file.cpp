/*
 * Writes a byte string to a file through POSIX calls, replacing any old content, and turns each
 * failing call into an IOException carrying the system's reason and the path.
 */
#include "output/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exception.h"
#include "platform/text.h"

namespace qk::output {

namespace {

[[noreturn]] void fail(const std::wstring& path, int code) {
    throw IOException(systemErrorText(code) + L": " + path, code);
}

}  // namespace

void writeFileBytes(const std::wstring& path, std::string_view bytes) {
    const std::string name = toUtf8(path);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(path, errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved because close can change it; EINTR retries the same write, and a
            // short write loops on the remaining bytes.
            const int code = errno;
            ::close(fd);
            fail(path, code);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) fail(path, errno);
}

}  // namespace qk::output
