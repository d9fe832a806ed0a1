#pragma once
// Files that the person's other PCs send into this PC's Inbox: the folder,
// how a received name becomes a file name there, the two receiving routes,
// and printing a received file.
//
// A received file never takes the place of another: names are taken only
// where nothing is yet. Every received file, streamed or in one body, is
// written under a temporary name in the folder ".arriving" inside the Inbox
// and moved in when it is complete; whatever goes wrong before that leaves
// nothing behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"

namespace orvel {

namespace platform { class TemporaryFile; }

// The largest streamed file taken: far above any real file, it only keeps a
// body without end from filling the disk.
inline constexpr std::uint64_t k_inbox_stream_limit = std::uint64_t{64} << 30;
// Free space left over after a received file, for the system and the rest:
// as much again as the file, at least the least reserve and at most the
// full one.
inline constexpr std::uint64_t k_inbox_space_reserve = std::uint64_t{64} << 20;
inline constexpr std::uint64_t k_inbox_least_reserve = std::uint64_t{1} << 20;
// The free space that a received file of `size` bytes needs: the file and
// its reserve.
std::uint64_t inbox_room_needed(std::uint64_t size);
// Leftovers in ".arriving" older than this belong to no transfer any more.
inline constexpr std::int64_t k_arrival_leftover_ms = 24 * 3'600'000;
inline constexpr auto k_print_time_limit = std::chrono::seconds(60);

// The user's profile folder (USERPROFILE, else HOME, else ".") joined with
// "Documents", "Orvel", "Inbox". Only computed; the routes make it.
std::filesystem::path inbox_dir();
// The folder of files still arriving, inside `inbox`.
std::filesystem::path arriving_dir(const std::filesystem::path& inbox);

// A received name as a plain file name: the text after the last "/", "\" or
// ":", without control characters (`is_name_control`: U+0000–U+001F,
// U+007F–U+009F and the bidirectional controls), trimmed, without leading
// dots. May be empty.
std::string clean_file_name(std::string_view name);

// The `attempt`-th place tried for `name` in `folder`: the name itself, then
// "{ms}-{name}", then "{ms}-{attempt}-{name}", the name's stem shortened
// where the whole would be too long for a folder entry.
std::filesystem::path inbox_candidate(const std::filesystem::path& folder, const std::string& name,
                                      std::int64_t ms, int attempt);

// Saves `bytes` as a new file of that name in `inbox` (which exists), at the
// first free candidate, written whole in ".arriving" first; the path, or the
// path it was meant for (the last one tried) with the failure.
struct InboxSave {
    std::filesystem::path path;
    Result<void> done;
};
InboxSave save_new_in_inbox(const std::filesystem::path& inbox, const std::string& name, std::string_view bytes,
                            std::int64_t ms);
// Moves the written `file` into `inbox` the same way.
InboxSave move_into_inbox(platform::TemporaryFile& file, const std::filesystem::path& inbox, const std::string& name,
                          std::int64_t ms);

// Removes the files in ".arriving" last written more than a day before
// `now_ms`; what can't be removed stays.
void clear_stale_arrivals(const std::filesystem::path& inbox, std::int64_t now_ms);

// True for the kinds of file a printer takes: PDF, text, pictures and office
// documents, known by the name's extension.
bool printable_file(const std::filesystem::path& path);
// Prints one file on this PC's default printer; blocks until the printing
// system has it (at most `k_print_time_limit`). The failure is the person's text.
Result<void> print_here(const std::filesystem::path& path);

// POST /v1/orvel/inbox {name, data (Base64), print}.
Task<http::Reply> post_inbox(LinksDeps deps, http::Request request);
// POST /v1/orvel/inbox/stream?name=…&print=true: the raw body is the file.
// The disk must keep its reserve: an announced length is checked before a
// byte is read, and every body again as it arrives.
Task<http::Reply> post_inbox_stream(LinksDeps deps, http::Request request);

// The free space of the disk that holds a folder; none when the system can't
// say.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> disk_free_space(const std::filesystem::path& folder);
// `post_inbox_stream` with the free space read through `free_space`.
Task<http::Reply> receive_inbox_stream(LinksDeps deps, http::Request request, FreeSpace free_space);

}  // namespace orvel
