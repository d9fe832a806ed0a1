#pragma once
// The keep-running task as a systemd user timer and service named after the
// task: the timer starts the service at log-on and every five minutes.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/scheduled_task.hpp"

namespace orvel::platform {

// The unit files live in `unit_dir`; systemctl --user drives them.
std::unique_ptr<ScheduledTask> systemd_scheduled_task(std::string name, std::filesystem::path unit_dir);

// The unit files' texts.
std::string systemd_service_unit(std::string_view executable);
std::string systemd_timer_unit(std::string_view task_name);

}  // namespace orvel::platform
