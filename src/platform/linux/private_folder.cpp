#include "platform/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"

namespace orvel::platform {
namespace {

// What is at `path`, looked at without following a link.
Result<void> check_private(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(system_error_text(errno));
    if (S_ISLNK(info.st_mode)) return fail(fmt::format("{} is a link", path.string()));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is no folder", path.string()));
    if (info.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another account", path.string()));
    if ((info.st_mode & 077) != 0) return fail(fmt::format("other accounts may use {}", path.string()));
    return {};
}

// Takes the rights of others off what is at `path`, looked at without
// following a link; goes on into a folder while `depth` allows, each entry
// counted against `left`.
void keep_entry_to_user(const std::filesystem::path& path, int depth, std::size_t& left) {
    if (left == 0) return;
    --left;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return;
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode)) return;
    if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 07700);
    if (!folder || depth <= 0) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end && left > 0; it.increment(ec))
        keep_entry_to_user(it->path(), depth - 1, left);
}

}  // namespace

void keep_to_user(const std::filesystem::path& folder, int depth, std::size_t limit) {
    keep_entry_to_user(folder, depth, limit);
}

bool is_private_folder(const std::filesystem::path& path) { return static_cast<bool>(check_private(path)); }

Result<void> make_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
    return check_private(path);
}

}  // namespace orvel::platform
