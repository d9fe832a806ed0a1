#pragma once
// What every command of the window works with.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"
#include "platform/adapters.hpp"
#include "platform/opener.hpp"
#include "app/state.hpp"
#include "backends/models.hpp"
#include "desktop/approvals.hpp"
#include "links/peers.hpp"
#include "update/keep_running.hpp"
#include "update/update.hpp"
#include "commands/downloaded_updates.hpp"

namespace orvel {

// What the commands reach beyond the state. Each part defaults to the running
// program's own; tests replace the ones they watch.
struct CommandServices {
    // Restart the local API server on the port of the settings, and the relay
    // bridge; the program's wiring hands in the ones its set-up step used.
    // Empty: the server is left alone, the bridge restarts on the runtime.
    std::function<void()> restart_server;
    std::function<void()> restart_bridge;
    // Rebuilds the model list (started as a task, never awaited by a command).
    std::function<Task<void>(std::shared_ptr<AppState>)> refresh_models = refresh_model_list;
    std::shared_ptr<LinkState> links = program_link_state();
    std::shared_ptr<ApprovalList> approvals = program_approvals();
    std::shared_ptr<DownloadedUpdates> downloads = program_downloaded_updates();
    // Whether the keep-running task is registered with the system (blocks).
    std::function<bool()> task_exists = [] { return keep_running_task_exists(); };
    std::function<Result<std::vector<platform::AdapterAddress>>()> adapters = platform::adapter_addresses;
    // Shows a folder, or opens a file with its default program.
    std::function<Result<void>(const std::filesystem::path&)> open = platform::open_path;
    // Puts a downloaded update in place of the running program.
    std::function<Result<void>(AppState&, const std::filesystem::path&)> install =
        [](AppState& state, const std::filesystem::path& path) { return swap_in_update(state, path); };
};

// Made by the program's wiring for each command, on the shell's event loop
// thread. The state is shared, so a command that starts a task hands the task
// its own hold on it; the runtime runs such tasks; the shell reaches the
// window. All three outlive every command.
struct CommandContext {
    std::shared_ptr<AppState> state;
    Runtime& runtime;
    Shell& shell;
    CommandServices services = {};
};

}  // namespace orvel
