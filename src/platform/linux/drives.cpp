/*
 * Offers "/" as the only drive root and tells links from other paths.
 */
#include "platform/drives.hpp"

#include <system_error>

namespace orvel::platform {

std::vector<std::filesystem::path> drive_roots() { return {std::filesystem::path("/")}; }

bool is_link_or_junction(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so one with a missing target still counts.
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace orvel::platform
