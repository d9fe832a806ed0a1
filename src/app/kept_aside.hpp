#pragma once
// A store file that exists but can't be read is renamed out of the way, so
// the next write starts afresh without destroying what was there.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"

namespace orvel {

class ActivityLog;
class Clock;

// Renames `path` to "{path}.unreadable-{ms}" (the time from `clock`) and logs
// it as an error to `log`, or logs why it couldn't be renamed.
void keep_unreadable_aside(Clock& clock, ActivityLog& log, const std::filesystem::path& path);

// What a store's file holds, for a change that will write it again: `T{}`
// when there is no file; when it can't be read (no regular file, more than
// `limit` bytes) or `parse` refuses it, it is kept aside first and gives
// `T{}` too.
template <class T>
T read_store_or_keep_aside(Clock& clock, ActivityLog& log, const std::filesystem::path& path, std::size_t limit,
                           const std::function<Result<T>(std::string_view)>& parse) {
    auto text = read_store_file(path, limit);
    if (text && !*text) return T{};
    if (text) {
        auto parsed = parse(**text);
        if (parsed) return std::move(*parsed);
    }
    keep_unreadable_aside(clock, log, path);
    return T{};
}

}  // namespace orvel
