// The whole program, headless, with the fake desktop in place of this
// system's: end-to-end tests drive the real routes through the real server
// against a scripted Claude Desktop. Never installed.
//
//   orvel_desktop_scenario --scenario FILE [--relay-port PORT]
//
// FILE holds {"claude": {...}} (see FakeClaudeScript) and, for the ChatGPT
// and Codex app windows, "gpt": [{...}, ...] (see FakeGptScript). Each line
// "state" on standard input prints the fake desktop's input log and state as
// one JSON line on standard output (the app windows' under "gpt"); a line
// "command NAME [ARGS]" runs the window's command NAME with the JSON object
// ARGS, as the page would, and prints {"value": …} or {"error": text}.
// With --relay-port the fake relay listens on 127.0.0.1:PORT (the settings'
// `bridge_url` points the program at it): phones reach the program through
// its "/p/{id}/…" paths.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "program/app_main.hpp"
#include "program/setup.hpp"
#include "app/state.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "fakes/fake_oredor_window.hpp"
#include "fakes/fake_relay.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

std::string option(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return "";
}

// "command NAME [ARGS]": the window's command through the shell, its answer
// as one JSON line (bounded: a command that never answers says so).
std::string run_command(orvel::HeadlessShell* shell, const std::string& line) {
    if (!shell) return nlohmann::json{{"error", "the program has not started yet"}}.dump();
    const auto space = line.find(' ', 8);
    const std::string name = line.substr(8, space == std::string::npos ? std::string::npos : space - 8);
    auto args = space == std::string::npos ? nlohmann::json::object()
                                           : nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    shell->dispatch_command(name, args, [answer](orvel::Result<nlohmann::ordered_json> result) {
        auto envelope = result ? nlohmann::ordered_json{{"value", *result}}
                               : nlohmann::ordered_json{{"error", result.error()}};
        answer->set_value(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return nlohmann::json{{"error", "the command did not answer within 60 s"}}.dump();
    return answered.get();
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream file(option(argc, argv, "--scenario"));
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

    std::optional<orvel::test::FakeRelay> relay;
    if (auto port = option(argc, argv, "--relay-port"); !port.empty()) {
        orvel::test::FakeRelay::Options relay_options;
        relay_options.port = static_cast<std::uint16_t>(std::atoi(port.c_str()));
        relay.emplace(relay_options);
    }

    // Set once the shell exists.
    std::atomic<orvel::HeadlessShell*> headless{nullptr};
    // Ends with the process; reading standard input never holds it up.
    std::thread([claude, gpt, &headless] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.starts_with("command ")) {
                std::cout << run_command(headless.load(), line) << std::endl;
                continue;
            }
            if (line != "state") continue;
            auto report = claude->report();
            if (!gpt.empty()) report["gpt"] = nlohmann::json::array();
            for (const auto& app : gpt) report["gpt"].push_back(app->report());
            std::cout << report.dump() << std::endl;
        }
    }).detach();

    orvel::Program program;
    auto options = [with_relay = relay.has_value(), desktop = fake->desktop()] {
        auto options = orvel::program_setup_options();
        // The fake relay speaks plain http on loopback, as no real one may.
        options.endpoints.allow_loopback_http = with_relay;
        options.desktop = desktop;
        return options;
    };
    auto start = orvel::program_start(program, orvel::headless_shell, options);
    start.setup = [&headless, setup = start.setup](orvel::Shell& shell) {
        headless = dynamic_cast<orvel::HeadlessShell*>(&shell);
        return setup(shell);
    };
    return orvel::app_main(start);
}
