#pragma once
// Reading a file that outside input names (an agent, the phone, a linked PC,
// a tool, another program's data folder): only a regular file is read, a
// link at the last part of the path is followed only where the caller says
// so, and never more bytes than the caller's limit, whatever the file's size
// said. A pipe, a device, a socket or a folder is refused before any byte is
// read, and opening one never waits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// Whether a symbolic link at the last part of the path is followed.
enum class LastLink { refuse, follow };

// A file opened for reading, read piece by piece.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Up to `room` bytes from where the last read ended into `into`; how many
    // were read, 0 at the end. Fails with the system's text.
    virtual Result<std::size_t> read_into(char* into, std::size_t room) = 0;
    // Up to `limit` bytes from where the last read ended; empty at the end.
    Result<std::string> read_some(std::size_t limit);
};

// Which file a path led to: the same numbers at two opens mean the same file,
// not one put in its place meanwhile.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What says whether a file was changed: which file the path leads to, its
// size, and when its contents and its entry last changed (ns since the epoch).
// A file replaced, written or touched gets a new stamp; the change time can't
// be set back the way the modification time can.
struct FileStamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (a link followed); nothing when
// there is none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct PlainFile {
    std::unique_ptr<FileReader> reader;
    std::uint64_t size = 0;  // when it was opened
    FileIdentity identity;
    // The file is read from its beginning unless `offset` was given to open it.
};

// The regular file at `path`, opened for reading from byte `offset` on. Fails
// with the system's text (a link refused gives the system's text for it), and
// with "not a regular file" for a folder, device, pipe or socket.
Result<PlainFile> open_plain_file(const std::filesystem::path& path, LastLink links = LastLink::refuse,
                                  std::uint64_t offset = 0);

// The bytes of the regular file at `path`, opened as `open_plain_file` does.
// Fails with "larger than {limit} bytes" when its size says so or when more
// than `limit` bytes arrive, whatever its size said.
Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit,
                                    LastLink links = LastLink::refuse);

// Hands `visit` each line that `reader` yields from where it is, without its
// line feed (a last line without one included), until `visit` answers false.
// A line longer than `line_limit` bytes is skipped unseen, and never held
// whole: the memory used stays near `line_limit`. Fails with the system's
// text when a read fails.
Result<void> for_each_line(FileReader& reader, std::size_t line_limit,
                           const std::function<bool(std::string_view)>& visit);

}  // namespace orvel::platform
