#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"

namespace orvel::platform {

Result<void> make_folders(const std::filesystem::path& folder, FileKind kind) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = make_folders(folder.parent_path(), kind); !parent) return parent;
    }
    // The umask still applies: it can only take rights away.
    if (::mkdir(folder.c_str(), kind == FileKind::own ? 0700 : 0777) == 0) return {};
    if (errno != EEXIST) return fail(system_error_text(errno));
    // Made meanwhile by another writer, or something else in the way.
    if (!std::filesystem::is_directory(folder, ec)) return fail(system_error_text(ENOTDIR));
    return {};
}

Result<void> write_file_flushed(const std::filesystem::path& path, std::string_view bytes, FileKind kind) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kind == FileKind::own ? 0600 : 0666);
    if (fd < 0) return fail(system_error_text(errno));
    // A file left by an earlier run may have looser rights than asked for.
    if (kind == FileKind::own) ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(system_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed whether or not the flush worked, so a failing disk leaks no handle.
    int sync_err = ::fsync(fd) == 0 ? 0 : errno;
    int close_err = ::close(fd) == 0 ? 0 : errno;
    if (sync_err != 0 || close_err != 0) {
        ::unlink(path.c_str());
        return fail(system_error_text(sync_err != 0 ? sync_err : close_err));
    }
    return {};
}

}  // namespace orvel::platform
