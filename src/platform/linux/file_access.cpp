#include "platform/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/files.hpp"
#include "platform/autostart.hpp"

namespace orvel::platform {
namespace {

std::int64_t epoch_ms(const struct timespec& t) {
    // tv_nsec is never negative: this rounds down, before 1970 as after.
    std::int64_t ms = static_cast<std::int64_t>(t.tv_sec) * 1000;
    return ms + t.tv_nsec / 1'000'000;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<FolderListing> list_folder(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return fail(system_error_text(err));
    }
    FolderListing listing;
    auto& entries = listing.entries;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (entries.size() == limit) {
            listing.cut = true;
            break;
        }
        struct stat info {};
        if (::fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FolderEntry entry;
        entry.folder = S_ISDIR(info.st_mode);
        entry.hidden = name.starts_with('.');
        entry.size = static_cast<std::uint64_t>(info.st_size);
        entry.modified_ms = epoch_ms(info.st_mtim);
        entry.name = std::move(name);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return listing;
}

NewFileOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL also refuses a link at the path, even one whose target is missing,
    // so a planted link can't send the bytes elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return {NewFileState::taken, {}};
        return {NewFileState::failed, system_error_text(errno)};
    }
    NewFileOutcome outcome{NewFileState::created, {}};
    if (!write_all(fd, bytes)) outcome = {NewFileState::failed, system_error_text(errno)};
    if (::close(fd) != 0 && outcome.state == NewFileState::created)
        outcome = {NewFileState::failed, system_error_text(errno)};
    return outcome;
}

namespace {

class FdWriter final : public FileWriter {
public:
    explicit FdWriter(int fd) : m_fd(fd) {}
    ~FdWriter() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    Result<void> write(std::string_view bytes) override {
        if (m_fd < 0) return fail(system_error_text(EBADF));
        if (!write_all(m_fd, bytes)) return fail(system_error_text(errno));
        return {};
    }
    Result<void> finish() override {
        int fd = std::exchange(m_fd, -1);
        if (fd < 0 || ::close(fd) != 0) return fail(system_error_text(fd < 0 ? EBADF : errno));
        return {};
    }

private:
    int m_fd;
};

}  // namespace

NewFileWriter create_new_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return {NewFileState::taken, {}, nullptr};
        return {NewFileState::failed, system_error_text(errno), nullptr};
    }
    return {NewFileState::created, {}, std::make_unique<FdWriter>(fd)};
}

NewFileOutcome move_to_free_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {NewFileState::created, {}};
    if (errno == EEXIST) return {NewFileState::taken, {}};
    if (errno != EINVAL && errno != ENOSYS) return {NewFileState::failed, system_error_text(errno)};
    // A file system without that flag: a second name made exclusively, then
    // the first one dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return {NewFileState::taken, {}};
        return {NewFileState::failed, system_error_text(errno)};
    }
    ::unlink(from.c_str());
    return {NewFileState::created, {}};
}

std::vector<std::filesystem::path> login_start_folders() {
    // Where our own entry goes, and the usual place when XDG_CONFIG_HOME
    // points elsewhere: sessions read both.
    std::vector<std::filesystem::path> folders{Autostart("", "", {}).entry_path().parent_path()};
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') folders.push_back(std::filesystem::path(home) / ".config" / "autostart");
    return folders;
}

}  // namespace orvel::platform
