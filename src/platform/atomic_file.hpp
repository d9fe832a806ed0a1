#pragma once
// Writing our own files. Every write goes through one helper: "name.tmp" is
// written and flushed to disk, then renamed over the target, so a file is
// always either the old or the new whole record.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

enum class FileKind {
    ordinary,  // readable by the user's other programs as usual
    secret,    // 0600: only the user may read it
};

// Writes `bytes` to `path` atomically, creating missing parent folders.
// Writes to one path are serialised.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileKind kind = FileKind::ordinary);

// Paths whose writes are under way or waiting right now: the serialising
// keeps a lock only for those.
std::size_t write_locks_in_use();

// The platform's half of the writer: `bytes` become the whole of the file at
// `path` (created or emptied first) and are flushed to the disk. The file is
// always closed, and removed again when anything failed; a secret file is
// the user's alone even when an earlier run left it with looser rights.
// Fails with the system's text.
Result<void> write_file_flushed(const std::filesystem::path& path, std::string_view bytes, FileKind kind);

}  // namespace orvel::platform
