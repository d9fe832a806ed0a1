#pragma once
// Writing our own files. Every write goes through one helper: "name.tmp" is
// written and flushed to disk, then renamed over the target, so a file is
// always either the old or the new whole record.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// Whose a file is. The program's own files (its stores, the phone's chats,
// the copies it keeps) are the user's alone: no other account of the PC may
// read what the phone and the other PCs entrust to it. A document saved for
// the person, where they asked for it, has the rights their other files
// have.
enum class FileKind {
    own,       // 0600, in folders made 0700
    document,  // what the person's umask gives, as their other files have
    secret = own,  // a file holding secrets is the program's own like the others
};

// Writes `bytes` to `path` atomically, creating missing parent folders as
// `make_folders` does. Writes to one path are serialised.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileKind kind = FileKind::own);

// Makes `folder` and its missing parents: for the program's own files each
// folder made is the user's alone, for documents as the umask says. Folders
// that are there are left as they are. Fails with the system's text.
Result<void> make_folders(const std::filesystem::path& folder, FileKind kind);

// Paths whose writes are under way or waiting right now: the serialising
// keeps a lock only for those.
std::size_t write_locks_in_use();

// The platform's half of the writer: `bytes` become the whole of the file at
// `path` (created or emptied first) and are flushed to the disk. The file is
// always closed, and removed again when anything failed; a file of the
// program's own is the user's alone even when an earlier run left it with
// looser rights.
// Fails with the system's text.
Result<void> write_file_flushed(const std::filesystem::path& path, std::string_view bytes, FileKind kind);

}  // namespace orvel::platform
