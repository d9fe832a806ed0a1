#pragma once
// Reading our own files. Writing them goes through the platform's atomic
// writer (platform/atomic_file.hpp), which flushes each file to the disk.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace orvel {

namespace fs = std::filesystem;

// The whole file; a missing file is an error whose text says so.
Result<std::string> read_file(const fs::path& path);

// The system's text for the last error number.
std::string system_error_text(int err);

}  // namespace orvel
