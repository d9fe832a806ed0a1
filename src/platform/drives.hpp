#pragma once
// Drive roots and links: where the folder browser may start, and which folder
// entries only point somewhere else.

#include <filesystem>
#include <vector>

namespace orvel::platform {

// The roots of the drives that exist, in drive-letter order (C to Z on
// Windows); a system without drive letters has the one root "/".
std::vector<std::filesystem::path> drive_roots();

// True when `path` itself is a symbolic link or a junction, whatever it
// points to; false when it can't be looked at.
bool is_link_or_junction(const std::filesystem::path& path);

}  // namespace orvel::platform
