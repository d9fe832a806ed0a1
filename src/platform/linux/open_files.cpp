/*
 * Raises the process's soft limit on open files as far as its hard limit allows and reports both
 * limits.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/files.hpp"

namespace orvel::platform {

namespace {

// The kernel refuses RLIM_INFINITY for open files; its real ceiling is here.
rlim_t system_ceiling() {
    auto text = read_file("/proc/sys/fs/nr_open");
    if (!text) return 1024 * 1024;
    // stoull stops at the line feed after the number, and throws when the text doesn't start with
    // a number or it is too big.
    try {
        return static_cast<rlim_t>(std::stoull(*text));
    } catch (const std::exception&) {
        return 1024 * 1024;
    }
}

}  // namespace

Result<OpenFileLimit> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::strerror(errno));
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? system_ceiling() : limit.rlim_max;
    // Never lowers the limit: soft 1024 with hard 4096 goes on to 4096, while soft 4096 returns
    // here.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::strerror(errno));
    return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
}

}  // namespace orvel::platform
