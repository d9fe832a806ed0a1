#pragma once
// Keeps the program running: a scheduled task starts it at log-on and every
// five minutes while the `keep_running` setting is on.

#include "core/result.hpp"
#include "platform/scheduled_task.hpp"

namespace orvel {

class AppState;

// Stores the setting, then registers or removes the task. Blocks while the
// system's scheduler is asked.
Result<void> set_keep_running_task(AppState& state, bool on);
Result<void> set_keep_running_task(AppState& state, bool on, platform::ScheduledTask& task);

bool keep_running_task_exists();

// At start: puts the task back when the setting is on and the task is gone.
void keep_running_fix(AppState& state);
void keep_running_fix(AppState& state, platform::ScheduledTask& task);

}  // namespace orvel
