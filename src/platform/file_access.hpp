#pragma once
// What the phone's file browser needs of the file system beyond the standard
// library: a folder's entries as the listing records them (links not
// followed), files created only where nothing is yet, and the folders whose
// programs start at login. Files are read through plain_file.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

struct FolderEntry {
    std::string name;   // as the system spells it; not necessarily UTF-8
    bool folder = false;  // a real folder; a link to one is not
    bool hidden = false;  // hidden or system (Linux: the name starts with ".")
    std::uint64_t size = 0;         // of the entry itself, a link's own size for a link
    std::int64_t modified_ms = 0;   // last write, ms since the epoch; negative before 1970
};

struct FolderListing {
    std::vector<FolderEntry> entries;
    bool cut = false;  // the folder holds more than the limit
};

// The entries of the folder at `path`, in the order the system yields them,
// at most `limit` of them. An entry that can't be looked at is left out.
// Fails with the system's text when the folder can't be opened.
Result<FolderListing> list_folder(const std::filesystem::path& path, std::size_t limit);

enum class NewFileState {
    created,  // the file is there with all the bytes
    taken,    // something (a file, a folder, a link, dangling or not) is at that path
    failed,   // see the text; what a failed write left behind stays
};

struct NewFileOutcome {
    NewFileState state = NewFileState::failed;
    std::string error;  // the system's text when failed
};

// Creates the file at `path` only when nothing is there, in one step, and
// writes `bytes` into it: two writers never get the same new file.
NewFileOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes);

// A new file written piece by piece.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Appends all of `bytes`; fails with the system's text.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Closes the file, reporting what the system reports then.
    virtual Result<void> finish() = 0;
};

struct NewFileWriter {
    NewFileState state = NewFileState::failed;  // `created`: `file` is open and empty
    std::string error;
    std::unique_ptr<FileWriter> file;
};

// Creates the file at `path` only when nothing is there, in one step, for
// writing piece by piece.
NewFileWriter create_new_file(const std::filesystem::path& path);

// Moves the file at `from` to `to` only when nothing is at `to`, in one step:
// `created` once moved, `taken` when something is there (nothing moved).
NewFileOutcome move_to_free_path(const std::filesystem::path& from, const std::filesystem::path& to);

// The folders whose entries the session starts at login (Linux: the XDG
// autostart folder; Windows: the Startup folders).
std::vector<std::filesystem::path> login_start_folders();

}  // namespace orvel::platform
