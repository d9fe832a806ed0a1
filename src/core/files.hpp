#pragma once
// Reading our own files. Writing them goes through the platform's atomic
// writer (platform/atomic_file.hpp), which flushes each file to the disk.
//
// Only a regular file is read, and never more than a limit that fits what it
// holds: anything else in a file's place (a pipe, a device, a folder, a link
// to /dev/zero) would hang the read or fill the memory, so it is refused
// before it is opened, like a file that is larger than its limit.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orvel {

namespace fs = std::filesystem;

// What a file of ours may hold when its reader names no limit of its own.
inline constexpr std::size_t k_own_file_limit = 16 * 1024 * 1024;

// The whole file; a missing file is an error whose text says so, as is
// anything that is no regular file or holds more than `limit` bytes.
Result<std::string> read_file(const fs::path& path, std::size_t limit = k_own_file_limit);

// The same for a store's file, where a missing file is no damage: none when
// nothing is at `path`; fails when something is there that can't be read
// (the store then keeps it aside and starts afresh).
Result<std::optional<std::string>> read_store_file(const fs::path& path, std::size_t limit);

// The system's text for the last error number.
std::string system_error_text(int err);

}  // namespace orvel
