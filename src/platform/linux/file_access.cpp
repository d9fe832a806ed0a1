#include "platform/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.hpp"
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

namespace {

// Tries for a temporary name of its own: with 64 random bits, a second try
// is already a rarity.
constexpr int k_temporary_name_tries = 16;

class FdTemporaryFile final : public TemporaryFile {
public:
    FdTemporaryFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    FdTemporaryFile(const FdTemporaryFile&) = delete;
    FdTemporaryFile& operator=(const FdTemporaryFile&) = delete;
    ~FdTemporaryFile() override {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_moved) ::unlink(m_path.c_str());
    }

    const std::filesystem::path& path() const override { return m_path; }

    Result<void> write(std::string_view bytes) override {
        if (m_fd < 0) return fail(system_error_text(EBADF));
        if (!write_all(m_fd, bytes)) return fail(system_error_text(errno));
        return {};
    }

    NewFileOutcome move_to(const std::filesystem::path& to) override {
        if (m_moved) return {NewFileState::failed, system_error_text(ENOENT)};
        // Some file systems report a failed write only at the close.
        if (m_fd >= 0 && ::close(std::exchange(m_fd, -1)) != 0) {
            m_failed_close = true;
            return {NewFileState::failed, system_error_text(errno)};
        }
        if (m_failed_close) return {NewFileState::failed, system_error_text(EIO)};
        NewFileOutcome moved = move_to_free_path(m_path, to);
        if (moved.state == NewFileState::created) m_moved = true;
        return moved;
    }

private:
    std::filesystem::path m_path;
    int m_fd;
    bool m_moved = false;
    bool m_failed_close = false;
};

}  // namespace

Result<std::unique_ptr<TemporaryFile>> create_temporary_file(const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < k_temporary_name_tries; ++attempt) {
        std::filesystem::path path = folder / fmt::format(".orvel-{:016x}", random_u64());
        // O_EXCL also refuses a link at the path, even one whose target is
        // missing, so a planted link can't send the bytes elsewhere.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::unique_ptr<TemporaryFile>(std::make_unique<FdTemporaryFile>(std::move(path), fd));
        if (errno != EEXIST) return fail(system_error_text(errno));
    }
    return fail("every temporary name is taken");
}

NewFileOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = create_temporary_file(path.parent_path());
    if (!file) return {NewFileState::failed, file.error()};
    auto written = (*file)->write(bytes);
    if (!written) return {NewFileState::failed, written.error()};
    return (*file)->move_to(path);
}

NewFileOutcome move_to_free_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {NewFileState::created, {}};
    if (errno == EEXIST) return {NewFileState::taken, {}};
    if (errno != EINVAL && errno != ENOSYS) return {NewFileState::failed, system_error_text(errno)};
    // A file system without that flag: a second name made exclusively, then
    // the first one dropped.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {NewFileState::created, {}};
    }
    if (errno == EEXIST) return {NewFileState::taken, {}};
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return {NewFileState::failed, system_error_text(errno)};
    // Nor with second names (a FAT memory stick): look, then move. Two
    // writers could meet in between, which such a file system can't prevent.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return {NewFileState::taken, {}};
    if (errno != ENOENT) return {NewFileState::failed, system_error_text(errno)};
    if (::rename(from.c_str(), to.c_str()) != 0) return {NewFileState::failed, system_error_text(errno)};
    return {NewFileState::created, {}};
}

namespace {

// An absolute folder named by an environment variable.
std::optional<std::filesystem::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// HOME, and the home folder of the account, which is what the SSH server
// and a login shell go by when HOME says otherwise.
std::vector<std::filesystem::path> home_folders() {
    std::vector<std::filesystem::path> homes;
    if (auto home = env_folder("HOME")) homes.push_back(*home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        std::filesystem::path account_home(found->pw_dir);
        if (homes.empty() || homes.front() != account_home) homes.push_back(std::move(account_home));
    }
    return homes;
}

}  // namespace

RunningPlaces running_places() {
    RunningPlaces places;
    // Where our own entry goes, and the usual place when XDG_CONFIG_HOME
    // points elsewhere: sessions read both.
    places.folders.push_back(Autostart("", "", {}).entry_path().parent_path());
    // systemd reads user units from the configuration and the data folder.
    if (auto config = env_folder("XDG_CONFIG_HOME")) {
        places.folders.push_back(*config / "systemd" / "user");
        places.folders.push_back(*config / "fish");
    }
    if (auto data = env_folder("XDG_DATA_HOME")) places.folders.push_back(*data / "systemd" / "user");
    for (const auto& home : home_folders()) {
        places.folders.push_back(home / ".config" / "autostart");
        places.folders.push_back(home / ".config" / "systemd" / "user");
        places.folders.push_back(home / ".local" / "share" / "systemd" / "user");
        places.folders.push_back(home / ".config" / "fish");
        places.folders.push_back(home / ".ssh");
        for (const char* start_up : {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile",
                                     ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"})
            places.files.push_back(home / start_up);
    }
    return places;
}

}  // namespace orvel::platform
