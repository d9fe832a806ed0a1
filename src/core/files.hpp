#pragma once
// Reading and writing our own files. Every write goes through one helper:
// "name.tmp" is written and flushed, then renamed over the target, so a file
// is always either the old or the new whole record.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel {

namespace fs = std::filesystem;

enum class FileKind {
    ordinary,  // readable by the user's other programs as usual
    secret,    // 0600: only the user may read it
};

// The whole file; a missing file is an error whose text says so.
Result<std::string> read_file(const fs::path& path);

// Writes `bytes` to `path` atomically, creating missing parent folders.
// Writes to one path are serialised.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               FileKind kind = FileKind::ordinary);

// The system's text for the last error number.
std::string system_error_text(int err);

}  // namespace orvel
