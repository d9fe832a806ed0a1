#include <cstdio>

#include "app/app_main.hpp"
#include "app/setup.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/open_files.hpp"
#include "shell/headless/headless_shell.hpp"
#ifdef ORVEL_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

orvel::Result<std::unique_ptr<orvel::Shell>> make_shell(orvel::ShellParts parts) {
#ifdef ORVEL_HAVE_GTK_SHELL
    if (orvel::gtk::open_display()) return orvel::gtk::make_shell(std::move(parts));
#endif
    std::fputs("Orvel Desktop: no display; running without window and tray\n", stderr);
    return std::unique_ptr<orvel::Shell>(std::make_unique<orvel::HeadlessShell>(std::move(parts)));
}

}  // namespace

int main() {
    // Before any thread or connection: the local API may need many handles.
    if (auto raised = orvel::platform::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "Orvel Desktop: couldn't raise the open-file limit: %s\n", raised.error().c_str());
    // Filled by the set-up step; the window's commands and the finish use it,
    // all on the shell's event loop thread.
    orvel::ProgramParts program;
    orvel::AppStart start;
    start.make_shell = make_shell;
    start.setup = [&program](orvel::Shell& shell) { return orvel::app_setup(shell, program); };
    start.on_command = [&program](orvel::Shell& shell, const std::string& command, const nlohmann::json& args,
                                  orvel::CommandReply reply) {
        // The shell dispatches no command before its set-up step is done.
        ORVEL_CHECK(program.state != nullptr && program.runtime != nullptr);
        orvel::CommandContext context{program.state, *program.runtime, shell};
        context.services.restart_server = program.restart_server;
        context.services.restart_bridge = program.restart_bridge;
        orvel::invoke_handler(context, command, args, std::move(reply));
    };
    start.finish = [&program](orvel::Shell&) { orvel::app_finish(program); };
    return orvel::app_main(start);
}
