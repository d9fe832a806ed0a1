#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace orvel {
namespace {

std::mutex& path_lock(const fs::path& path) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(registry_lock);
    auto& slot = locks[fs::absolute(path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::string system_error_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        return fail("couldn't open " + path.string() + ": " + system_error_text(err));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail("couldn't read " + path.string());
    return buf.str();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileKind kind) {
    std::lock_guard lock(path_lock(path));
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("couldn't create " + path.parent_path().string() + ": " + ec.message());
    }
    fs::path tmp = path;
    tmp += ".tmp";
    mode_t mode = kind == FileKind::secret ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail("couldn't write " + tmp.string() + ": " + system_error_text(errno));
    // A file left by an earlier run may have looser rights than asked for.
    if (kind == FileKind::secret) ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("couldn't write " + tmp.string() + ": " + system_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed whether or not the flush worked, so a failing disk leaks no handle.
    int sync_err = ::fsync(fd) == 0 ? 0 : errno;
    int close_err = ::close(fd) == 0 ? 0 : errno;
    if (sync_err != 0 || close_err != 0) {
        int err = sync_err != 0 ? sync_err : close_err;
        ::unlink(tmp.c_str());
        return fail("couldn't write " + tmp.string() + ": " + system_error_text(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("couldn't replace " + path.string() + ": " + system_error_text(err));
    }
    return {};
}

}  // namespace orvel
