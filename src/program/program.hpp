#pragma once
// The running program in one place: the shared state, every store that lives
// as long as the program beside it, the runtime, and what the set-up step
// made for the window's commands. The route table and the window's commands
// are both built from one Program, so the phone and the window reach the same
// stores.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "shell/shell.hpp"

namespace orvel {

class AppState;
class ApprovalList;
class BrowserJobStore;
class DownloadedUpdates;
class DriveStore;
class LinkState;
class MachinesStore;
class MediaApps;
class PhoneChatsStore;
class SessionLaunches;
class ShellEvents;
class TranscriptCache;
class UpdateInstalls;
struct CommandServices;
namespace desktop { class WindowHands; }

// Everything the program keeps for its whole run outside AppState; each store
// owns its lock. A restarted server builds its routes again from the same stores.
struct ProgramStores {
    // The questions of agents waiting for the phone.
    std::shared_ptr<ApprovalList> approvals;
    // Sends into Claude Code chats, shared by the phone's and the window's, so
    // two never resume one chat at once.
    std::shared_ptr<SessionLaunches> cli_launches;
    // The locks on Claude Desktop's and the GPT apps' windows.
    std::shared_ptr<desktop::WindowHands> window_hands;
    // Claude Code transcripts read so far: the phone's, the window's and the
    // text copies' reads share them.
    std::shared_ptr<TranscriptCache> transcripts;
    // Link requests in both directions; never saved.
    std::shared_ptr<LinkState> links;
    // The media apps' followers.
    std::shared_ptr<MediaApps> media_apps;
    // The update files this run downloaded (only those may be installed).
    std::shared_ptr<DownloadedUpdates> downloads;
    // One update install at a time: the update loop's and the window's.
    std::shared_ptr<UpdateInstalls> update_installs;
    // The browser jobs of the phone, the extension and the agents' tools.
    std::shared_ptr<BrowserJobStore> browser_jobs;
    // The person's other PCs (machines.json).
    std::shared_ptr<MachinesStore> machines;
    // The Google Drive sign-in (gdrive.json).
    std::shared_ptr<DriveStore> drive;
    // The phone's chats kept on this PC: the phone's routes and the window's chat view.
    std::shared_ptr<PhoneChatsStore> phone_chats;
};

// Fresh stores for the program whose settings file `state` names.
ProgramStores make_program_stores(const AppState& state);

// What the set-up step makes for the rest of the run: the window's commands
// work with the state, the stores and the runtime, and app_finish cuts the
// state's way to the window. Filled by app_setup on the event loop's thread,
// before the shell dispatches any command.
struct Program {
    std::shared_ptr<AppState> state;
    ProgramStores stores;
    Runtime* runtime = nullptr;
    std::shared_ptr<ShellEvents> events;
    // Restart the local API server and the relay bridge the way the set-up
    // step started them (the window's settings form asks for these).
    std::function<void()> restart_server;
    std::function<void()> restart_bridge;
    // How the window asks this PC's models: straight into the chat core, in
    // this process, past no access guard (window_chat in chat/completions.hpp).
    std::function<Task<http::Reply>(nlohmann::json body)> ask_chat;
};

// What the window's commands reach beyond the state: the program's own.
CommandServices program_command_services(const Program& program);

// The window's commands as the program answers them, from the table of
// program_commands; `program` is filled by the set-up step before the first
// command and outlives the shell.
CommandHook program_command_hook(Program& program);

}  // namespace orvel
