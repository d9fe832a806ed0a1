#pragma once
// A store file that exists but can't be read is renamed out of the way, so
// the next write starts afresh without destroying what was there.

#include <filesystem>

namespace orvel {

class ActivityLog;
class Clock;

// Renames `path` to "{path}.unreadable-{ms}" (the time from `clock`) and logs
// it as an error to `log`, or logs why it couldn't be renamed.
void keep_unreadable_aside(Clock& clock, ActivityLog& log, const std::filesystem::path& path);

}  // namespace orvel
