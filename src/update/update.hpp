#pragma once
// Self-update from the maker's download feed: check, download, swap the
// running executable for the new one and hand over to it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "update/deps.hpp"
#include "update/version.hpp"

namespace orvel {

class ActivityLog;
class Clock;
class UpdateInstalls;

// What the window says while the feed's address is a placeholder.
inline constexpr std::string_view k_updates_not_set_up =
    "Updates aren't set up in this build: its download address is a placeholder. Get new versions where you got "
    "this one.";

// Asks the feed; never fails: a failure is a status with state "problem", and
// a feed under the reserved ".invalid" names gives state "unset" unasked.
Task<UpdateStatus> check_for_update(UpdateDeps deps);

// Streams the executable at `url` into our private update folder and gives
// the file's path, put in place under the install lock. A download that
// delivers no byte for `stall_limit` fails.
Task<Result<std::filesystem::path>> fetch_update(UpdateDeps deps, std::string url,
                                                 std::chrono::milliseconds stall_limit = std::chrono::seconds(60));

// Where the running executable lives and how the new one is written; tests
// point it at a copy.
struct SwapTarget {
    // The system's reason when the running file can't be found.
    Result<std::filesystem::path> executable;
    std::function<Result<void>(const std::filesystem::path&, const std::string&)> write;
};
SwapTarget running_swap_target();

// Checks the download, moves the running executable aside, writes the new one
// in its place and starts it with "--after-update"; undoes its steps on failure.
// One install at a time, whoever starts it (the loop or the window): each
// holds `installs` throughout.
Result<void> swap_in_update(UpdateInstalls& installs, ActivityLog& log, const std::filesystem::path& download);
Result<void> swap_in_update(UpdateInstalls& installs, ActivityLog& log, const std::filesystem::path& download,
                            const SwapTarget& target);

// The loop of the whole run: first check after 180 s, then every 1800 s;
// installs a newer version on its own and asks the shell to exit.
Task<void> auto_update_task(UpdateDeps deps, std::function<void()> exit_app, SwapTarget target = running_swap_target());

// Waits 1.2 s, then asks the shell to exit with code 0.
Task<void> exit_after_update(std::shared_ptr<Clock> clock, std::function<void()> exit_app);

// The private folder downloads go to (0700).
std::filesystem::path update_download_dir();

}  // namespace orvel
