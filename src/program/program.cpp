/*
 * Builds the program's long-lived stores and connects them to the window's commands. The stores
 * are made once from the state's settings path and secrets, and are then passed on as shared
 * pointers. The command hook keeps one command table for all calls, but gathers the services, deps
 * and context anew for each command from the Program it refers to. The set-up step must therefore
 * have filled in the state and the runtime before the first command arrives.
 */
#include "program/program.hpp"

#include "app/state.hpp"
#include "desktop/approvals.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/window_hands.hpp"
#include "history/phone_chats.hpp"
#include "history/transcript.hpp"
#include "links/drive_store.hpp"
#include "links/machines.hpp"
#include "links/media_apps.hpp"
#include "links/peers.hpp"
#include "tools/browser/job_store.hpp"
#include "update/installs.hpp"
#include "commands/context.hpp"
#include "commands/deps.hpp"
#include "commands/dispatcher.hpp"
#include "commands/downloaded_updates.hpp"
#include "program/commands.hpp"

namespace orvel {

// Each call makes a separate set, so two callers share locks and in-memory entries only when they
// pass the same ProgramStores around.
ProgramStores make_program_stores(const AppState& state) {
    ProgramStores stores;
    stores.approvals = std::make_shared<ApprovalList>();
    stores.cli_launches = std::make_shared<SessionLaunches>();
    stores.window_hands = std::make_shared<desktop::WindowHands>();
    stores.transcripts = std::make_shared<TranscriptCache>();
    stores.links = std::make_shared<LinkState>();
    stores.media_apps = std::make_shared<MediaApps>();
    stores.downloads = std::make_shared<DownloadedUpdates>();
    stores.update_installs = std::make_shared<UpdateInstalls>();
    stores.browser_jobs = std::make_shared<BrowserJobStore>(state.settings_path);
    stores.machines = std::make_shared<MachinesStore>(state.settings_path, state.secrets);
    stores.drive = std::make_shared<DriveStore>(state.settings_path, state.secrets);
    stores.phone_chats = std::make_shared<PhoneChatsStore>(state.settings_path);
    return stores;
}

// Copies the pointers, so a command works on the same stores as the routes. The media apps and the
// browser jobs are not handed over here.
CommandServices program_command_services(const Program& program) {
    CommandServices services;
    services.restart_server = program.restart_server;
    services.restart_bridge = program.restart_bridge;
    services.ask_chat = program.ask_chat;
    services.links = program.stores.links;
    services.approvals = program.stores.approvals;
    services.downloads = program.stores.downloads;
    services.update_installs = program.stores.update_installs;
    services.transcripts = program.stores.transcripts;
    services.cli_launches = program.stores.cli_launches;
    services.window_hands = program.stores.window_hands;
    services.machines = program.stores.machines;
    services.drive = program.stores.drive;
    services.phone_chats = program.stores.phone_chats;
    return services;
}

CommandHook program_command_hook(Program& program) {
    // Made once; the hook and its copies share it and never change it.
    auto table = std::make_shared<const CommandTable>(program_commands());
    // `program` is held by reference, so it must outlive every copy of the hook; the table is held
    // by shared pointer and lives as long as the last copy.
    return [&program, table](Shell& shell, const std::string& command, const nlohmann::json& args,
                             CommandReply reply) {
        // The shell dispatches no command before its set-up step is done.
        ORVEL_CHECK(program.state != nullptr && program.runtime != nullptr);
        CommandServices services = program_command_services(program);
        CommandDeps deps = command_deps(program.state, services);
        // `services` is moved from here, so the deps that are built from it have to be made first.
        CommandContext context{std::move(deps), *program.runtime, shell, std::move(services)};
        invoke_handler(*table, context, command, args, std::move(reply));
    };
}

}  // namespace orvel
