#pragma once
// Keeps the program running: a scheduled task starts it at log-on and every
// five minutes while the `keep_running` setting is on.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/scheduled_task.hpp"

namespace orvel {

class ActivityLog;
class SettingsStore;

// Registers or removes the task, then stores the setting as it turned out:
// a failure leaves the setting as it was, logs the system's text and answers
// it in plain words. Blocks while the system's scheduler is asked.
[[nodiscard]] Result<void> set_keep_running_task(SettingsStore& settings, ActivityLog& log, bool on);
[[nodiscard]] Result<void> set_keep_running_task(SettingsStore& settings, ActivityLog& log, bool on,
                                               platform::ScheduledTask& task);

bool keep_running_task_exists();

// What a scheduler's failure text means, in words for the person.
std::string task_failure_words(std::string_view system_text);

// At start: puts the task back when the setting is on and the task is gone.
void keep_running_fix(const SettingsStore& settings, ActivityLog& log);
void keep_running_fix(const SettingsStore& settings, ActivityLog& log, platform::ScheduledTask& task);

}  // namespace orvel
