#pragma once
// The scheduled task that starts the program at log-on and every five minutes,
// so a program that was closed or crashed comes back by itself in the tray.
// Windows keeps it in Task Scheduler (driven through PowerShell); Linux keeps
// it as a systemd user timer.

#include <filesystem>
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

// Task Scheduler through PowerShell's ScheduledTasks cmdlets.
std::unique_ptr<ScheduledTask> powershell_scheduled_task(std::string name);

// A systemd user timer and service named after the task, with their unit
// files in `unit_dir`.
std::unique_ptr<ScheduledTask> systemd_scheduled_task(std::string name, std::filesystem::path unit_dir);

// The back end of this platform, for the task of this program.
std::unique_ptr<ScheduledTask> keep_running_scheduled_task();

// Runs one PowerShell script without a console window: its trimmed output, or
// its trimmed error output when it exits with another code than 0.
Result<std::string> run_powershell(const std::string& script);

// `text` as the inside of a single-quoted PowerShell string.
std::string powershell_single_quoted(std::string_view text);

// The scripts, with the task name and the executable's path filled in.
std::string registration_script(std::string_view executable, std::string_view task_name);
std::string removal_script(std::string_view task_name);
std::string exists_script(std::string_view task_name);

// The unit files of the systemd back end.
std::string systemd_service_unit(std::string_view executable);
std::string systemd_timer_unit(std::string_view task_name);

}  // namespace orvel::platform
