#pragma once
// The scheduled task that starts the program at log-on and every five minutes,
// so a program that was closed or crashed comes back by itself in the tray.
// Windows keeps it in Task Scheduler (powershell_task.hpp); Linux keeps it as
// a systemd user timer (linux/systemd_task.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

inline constexpr std::string_view k_keep_running_task = "OrvelDesktopKeepRunning";

class ScheduledTask {
public:
    virtual ~ScheduledTask() = default;
    // Registers (or replaces) the task that starts `executable` with "--minimized".
    virtual Result<void> register_task(const std::string& executable) = 0;
    // Removes the task; the caller decides whether a failure matters.
    virtual Result<void> remove() = 0;
    // True only when the system says the task is there.
    virtual bool exists() = 0;
};

// The back end of this platform, for the task of this program; each
// platform's folder gives its own.
std::unique_ptr<ScheduledTask> keep_running_scheduled_task();

}  // namespace orvel::platform
