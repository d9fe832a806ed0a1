#include <cstdio>

#include "app/app_main.hpp"
#include "app/setup.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/heap.hpp"
#include "platform/open_files.hpp"
#include "shell/shell_module.hpp"

int main() {
    orvel::platform::keep_large_buffers_for_reuse();
    // Before any thread or connection: the local API may need many handles.
    if (auto raised = orvel::platform::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "Orvel Desktop: couldn't raise the open-file limit: %s\n", raised.error().c_str());
    // Filled by the set-up step; the window's commands and the finish use it,
    // all on the shell's event loop thread.
    orvel::ProgramParts program;
    orvel::AppStart start;
    start.make_shell = orvel::make_desktop_shell;
    start.setup = [&program](orvel::Shell& shell) { return orvel::app_setup(shell, program); };
    start.on_command = [&program](orvel::Shell& shell, const std::string& command, const nlohmann::json& args,
                                  orvel::CommandReply reply) {
        // The shell dispatches no command before its set-up step is done.
        ORVEL_CHECK(program.state != nullptr && program.runtime != nullptr);
        orvel::CommandContext context{program.state, *program.runtime, shell};
        context.services.restart_server = program.restart_server;
        context.services.restart_bridge = program.restart_bridge;
        context.services.ask_chat = program.ask_chat;
        orvel::invoke_handler(context, command, args, std::move(reply));
    };
    start.finish = [&program](orvel::Shell&) { orvel::app_finish(program); };
    return orvel::app_main(start);
}
