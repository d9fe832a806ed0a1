#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.hpp"

namespace orvel::platform {

Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: a pipe put in the picture's place must not hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(system_error_text(errno));
    struct stat info {};
    Result<std::string> out = std::string();
    if (::fstat(fd, &info) != 0) {
        out = fail(system_error_text(errno));
    } else if (!S_ISREG(info.st_mode)) {
        out = fail("not a regular file");
    } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
        out = fail(fmt::format("larger than {} bytes", limit));
    } else {
        char buffer[64 * 1024];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out = fail(system_error_text(errno));
                break;
            }
            if (n == 0) break;
            if (out->size() + static_cast<std::size_t>(n) > limit) {
                out = fail(fmt::format("larger than {} bytes", limit));
                break;
            }
            out->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace orvel::platform
