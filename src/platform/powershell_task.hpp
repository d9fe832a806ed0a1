#pragma once
// The keep-running task in Windows' Task Scheduler, driven through
// PowerShell's ScheduledTasks cmdlets. Building the scripts is plain text
// work, so it is built and tested on every platform.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/scheduled_task.hpp"

namespace orvel::platform {

std::unique_ptr<ScheduledTask> powershell_scheduled_task(std::string name);

// Runs one PowerShell script without a console window: its trimmed output, or
// its trimmed error output when it exits with another code than 0.
Result<std::string> run_powershell(const std::string& script);

// `text` as the inside of a single-quoted PowerShell string.
std::string powershell_single_quoted(std::string_view text);

// The scripts, with the task name and the executable's path filled in.
std::string registration_script(std::string_view executable, std::string_view task_name);
std::string removal_script(std::string_view task_name);
std::string exists_script(std::string_view task_name);

}  // namespace orvel::platform
