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
#include "platform/pickers.hpp"
#include "platform/program_search.hpp"
#include "backends/deps.hpp"
#include "backends/models.hpp"
#include "chat/completions.hpp"
#include "desktop/ai_apps.hpp"
#include "desktop/approvals.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/window_hands.hpp"
#include "history/phone_chats.hpp"
#include "history/transcript.hpp"
#include "links/peers.hpp"
#include "update/installs.hpp"
#include "update/keep_running.hpp"
#include "update/update.hpp"
#include "commands/deps.hpp"
#include "commands/downloaded_updates.hpp"

namespace orvel {

class DriveStore;
class MachinesStore;

// What the commands reach beyond their Deps. The program hands in its own
// (program_command_services); the defaults are fresh ones or the system's,
// and tests replace the parts they watch.
struct CommandServices {
    // Restart the local API server on the port of the settings, and the relay
    // bridge; the program's wiring hands in the ones its set-up step used.
    // Empty: the server is left alone, the bridge restarts on the runtime.
    std::function<void()> restart_server;
    std::function<void()> restart_bridge;
    // How desktop_ask reaches the chat core: in-process, as the program's
    // wiring made it (window_chat). Empty: the window has no models to ask.
    WindowChat ask_chat;
    // Rebuilds the model list (awaited by refresh_models, started as a task by the others).
    std::function<Task<void>(BackendDeps)> refresh_models = [](BackendDeps deps) {
        return refresh_model_list(std::move(deps));
    };
    std::shared_ptr<LinkState> links = std::make_shared<LinkState>();
    std::shared_ptr<ApprovalList> approvals = std::make_shared<ApprovalList>();
    std::shared_ptr<DownloadedUpdates> downloads = std::make_shared<DownloadedUpdates>();
    // Whether the keep-running task is registered with the system (blocks).
    std::function<bool()> task_exists = [] { return keep_running_task_exists(); };
    std::function<Result<std::vector<platform::AdapterAddress>>()> adapters = platform::adapter_addresses;
    // Shows a folder, or opens a file with its default program.
    std::function<Result<void>(const std::filesystem::path&)> open = platform::open_path;
    // One update install at a time: the program hands in its own, shared
    // with its update loop.
    std::shared_ptr<UpdateInstalls> update_installs = std::make_shared<UpdateInstalls>();
    // Puts a downloaded update in place of the running program, holding
    // `update_installs` throughout.
    std::function<Result<void>(UpdateInstalls&, ActivityLog&, const std::filesystem::path&)> install =
        [](UpdateInstalls& installs, ActivityLog& log, const std::filesystem::path& path) {
            return swap_in_update(installs, log, path);
        };
    // Claude Code transcripts read by the window's chat commands, and the
    // sends into Claude Code chats (shared with the phone's, so two never
    // resume one chat at once).
    std::shared_ptr<TranscriptCache> transcripts = std::make_shared<TranscriptCache>();
    std::shared_ptr<SessionLaunches> cli_launches = std::make_shared<SessionLaunches>();
    // The locks on Claude Desktop's and the GPT apps' windows, shared with the phone's routes.
    std::shared_ptr<desktop::WindowHands> window_hands = std::make_shared<desktop::WindowHands>();
    // The person's other PCs (machines.json) and the Google Drive sign-in
    // (gdrive.json). Each is made for a settings file, so there is no fresh
    // default: the program hands in its own, tests their state's.
    std::shared_ptr<MachinesStore> machines;
    std::shared_ptr<DriveStore> drive;
    // The phone's chats kept on this PC (the store over the state's settings
    // file): the program's own, or a test's.
    std::shared_ptr<PhoneChatsStore> phone_chats;
    // Shows a file or folder dialog and waits for the person's choice (blocks).
    std::function<Result<std::vector<std::string>>(const platform::FileDialog&)> file_dialog =
        platform::show_file_dialog;
    // The scan for AI apps on this PC (blocks).
    std::function<std::vector<AiApp>()> scan_apps = [] { return apps_on_this_pc(); };
    // Stores `keep_running`, then registers or removes the system's task (blocks).
    std::function<Result<void>(SettingsStore&, ActivityLog&, bool)> keep_running =
        [](SettingsStore& settings, ActivityLog& log, bool on) { return set_keep_running_task(settings, log, on); };
    // The PATH value that programs are looked for in.
    std::function<std::string()> program_search_path = platform::program_search_path;
};

// Made by the program's wiring for each command, on the shell's event loop
// thread. The parts of `deps` are shared, so a command that starts a task
// hands the task its own hold on those it uses; the runtime runs such tasks;
// the shell reaches the window. The runtime and the shell outlive every command.
struct CommandContext {
    CommandDeps deps;
    Runtime& runtime;
    Shell& shell;
    CommandServices services = {};
};

}  // namespace orvel
