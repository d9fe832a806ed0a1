// The program as it ships, headless, with the ChatGPT services at addresses
// given on the command line (fakes on 127.0.0.1) and plain http to them
// allowed. The shipped program has no such switch: its addresses are fixed.

#include <string_view>

#include "app/app_main.hpp"
#include "app/setup.hpp"
#include "shell/headless/headless_shell.hpp"

int main(int argc, char** argv) {
    orvel::Endpoints endpoints = orvel::default_endpoints();
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--chatgpt-backend") endpoints.chatgpt_backend = argv[++i];
        else if (arg == "--chatgpt-issuer") endpoints.chatgpt_issuer = argv[++i];
    }
    endpoints.allow_loopback_http = true;
    auto make_shell = [](orvel::ShellParts parts) -> orvel::Result<std::unique_ptr<orvel::Shell>> {
        return std::unique_ptr<orvel::Shell>(std::make_unique<orvel::HeadlessShell>(std::move(parts)));
    };
    // This program serves no window commands: it has no window.
    orvel::ProgramParts program;
    orvel::AppStart start;
    start.make_shell = make_shell;
    start.setup = [endpoints, &program](orvel::Shell& shell) {
        auto options = orvel::program_setup_options();
        options.endpoints = endpoints;
        return orvel::app_setup(shell, options, program);
    };
    start.finish = [&program](orvel::Shell&) { orvel::app_finish(program); };
    return orvel::app_main(start);
}
