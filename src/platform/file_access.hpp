#pragma once
// What the phone's file browser needs of the file system beyond the standard
// library: a folder's entries as the listing records them (links not
// followed), files created only where nothing is yet and only once whole, and
// the places whose files run by themselves. Files are read through
// plain_file.hpp.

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
    failed,   // see the text; nothing was left behind
};

struct NewFileOutcome {
    NewFileState state = NewFileState::failed;
    std::string error;  // the system's text when failed
};

// A new file written piece by piece under a temporary name and given its
// real name only once whole. Until then, dropping it removes it: a write
// that fails (a full disk, a transfer that broke off) leaves nothing behind
// under either name.
class TemporaryFile {
public:
    virtual ~TemporaryFile() = default;
    virtual const std::filesystem::path& path() const = 0;
    // Appends all of `bytes`; fails with the system's text.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Closes the file (the first time) and moves it to `to` only when nothing
    // is there, in one step: `created` once moved, after which it is no
    // longer removed; `taken` when something is at `to` (try another name);
    // `failed` with the system's text.
    virtual NewFileOutcome move_to(const std::filesystem::path& to) = 0;
};

// Creates a hidden file of its own in `folder` (".orvel-" and a random part,
// made only where nothing is), empty and open for writing.
Result<std::unique_ptr<TemporaryFile>> create_temporary_file(const std::filesystem::path& folder);

// Writes `bytes` as a new file at `path` only when nothing is there: first
// under a temporary name beside it, then moved there whole, so two writers
// never get the same new file and a failed write leaves nothing.
NewFileOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Moves the file at `from` to `to` only when nothing is at `to`, in one step:
// `created` once moved, `taken` when something is there (nothing moved).
NewFileOutcome move_to_free_path(const std::filesystem::path& from, const std::filesystem::path& to);

// The longest name a folder entry may have, in bytes of its UTF-8 form.
inline constexpr std::size_t k_longest_name = 255;

// The places where a new file would run a program, or let someone in,
// without the person starting anything: the folders whose programs start at
// login, the user's service units, the shell's start-up files and the keys
// that let someone log in over the network.
struct RunningPlaces {
    std::vector<std::filesystem::path> folders;  // and everything inside them
    std::vector<std::filesystem::path> files;
};
// Linux: autostart and systemd user units (XDG_CONFIG_HOME and XDG_DATA_HOME
// where set, and the usual folders), fish's folder, ~/.ssh and the start-up
// files of bash, sh and zsh, for HOME and the account's own home folder.
RunningPlaces running_places();

}  // namespace orvel::platform
