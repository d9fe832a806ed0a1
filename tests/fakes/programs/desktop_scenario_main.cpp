// The whole program, headless, with the fake desktop in place of this
// system's: end-to-end tests drive the real routes through the real server
// against a scripted Claude Desktop. Never installed.
//
//   orvel_desktop_scenario --scenario FILE
//
// FILE holds {"claude": {...}} (see FakeClaudeScript) and, for the ChatGPT
// and Codex app windows, "gpt": [{...}, ...] (see FakeGptScript). Each line
// "state" on standard input prints the fake desktop's input log and state as
// one JSON line on standard output (the app windows' under "gpt").

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "fakes/fake_oredor_window.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

std::string scenario_path(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--scenario") return argv[i + 1];
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream file(scenario_path(argc, argv));
    auto scenario = nlohmann::json::parse(file, nullptr, false);
    if (!file || scenario.is_discarded() || !scenario.is_object()) {
        std::fputs("usage: orvel_desktop_scenario --scenario FILE (a JSON object)\n", stderr);
        return 2;
    }
    auto fake = orvel::test::FakeDesktop::make();
    auto claude = std::make_shared<orvel::test::FakeClaudeDesktop>(
        fake, orvel::system_clock(), orvel::test::FakeClaudeScript::from_json(scenario.value("claude", nlohmann::json::object())));

    std::vector<std::shared_ptr<orvel::test::FakeOredorWindow>> gpt;
    for (const auto& app : scenario.value("gpt", nlohmann::json::array()))
        gpt.push_back(std::make_shared<orvel::test::FakeOredorWindow>(fake, orvel::system_clock(),
                                                                      orvel::test::FakeGptScript::from_json(app)));

    // Ends with the process; reading standard input never holds it up.
    std::thread([claude, gpt] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line != "state") continue;
            auto report = claude->report();
            if (!gpt.empty()) report["gpt"] = nlohmann::json::array();
            for (const auto& app : gpt) report["gpt"].push_back(app->report());
            std::cout << report.dump() << std::endl;
        }
    }).detach();

    orvel::ProgramParts program;
    orvel::AppStart start;
    start.make_shell = [](orvel::ShellParts parts) -> orvel::Result<std::unique_ptr<orvel::Shell>> {
        return std::unique_ptr<orvel::Shell>(std::make_unique<orvel::HeadlessShell>(std::move(parts)));
    };
    start.setup = [&program, desktop = fake->desktop()](orvel::Shell& shell) {
        auto options = orvel::program_setup_options();
        // The desktop is put in place before the server shares the state.
        options.start_server = [serve = options.start_server, desktop](auto ex, std::shared_ptr<orvel::AppState> state) {
            state->desktop = desktop;
            serve(std::move(ex), std::move(state));
        };
        return orvel::app_setup(shell, options, program);
    };
    start.on_command = [&program](orvel::Shell& shell, const std::string& command, const nlohmann::json& args,
                                  orvel::CommandReply reply) {
        orvel::CommandContext context{program.state, *program.runtime, shell};
        context.services.restart_server = program.restart_server;
        context.services.restart_bridge = program.restart_bridge;
        orvel::invoke_handler(context, command, args, std::move(reply));
    };
    start.finish = [&program](orvel::Shell&) { orvel::app_finish(program); };
    return orvel::app_main(start);
}
