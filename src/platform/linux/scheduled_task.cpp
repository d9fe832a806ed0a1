/*
 * Builds the keep-running task on systemd user units, choosing the folder they are written to.
 */
#include "platform/scheduled_task.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/linux/systemd_task.hpp"

namespace orvel::platform {

std::unique_ptr<ScheduledTask> keep_running_scheduled_task() {
    // systemd looks for user units under XDG_CONFIG_HOME (else ~/.config).
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset; without HOME either, the folder is .config under
    // the current directory.
    std::filesystem::path base = config && *config ? std::filesystem::path(config)
                                                   : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : ".") / ".config";
    return systemd_scheduled_task(std::string(k_keep_running_task), base / "systemd" / "user");
}

}  // namespace orvel::platform
