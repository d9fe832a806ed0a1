// The whole program, headless, serving on 127.0.0.1, with the window's link
// commands driven from standard input, for the end-to-end linking test. The
// scan sees the adapters given on the command line, and its probes reach
// only the candidates mapped onto loopback ports: no packet leaves the
// machine. Never installed.
//
//   orvel_peers_scenario [--adapter IPV4]... [--map CANDIDATE=PORT]...
//   orvel_peers_scenario --network real
//
// With `--network real` the scan sees the machine's own adapters and probes
// them for real: only for a network namespace that the test made itself.
//
// Each line on standard input gives one JSON line on standard output:
//   scan                    the scan's results
//   link REACH PC           {"ok":true} or {"error":text}
//   answer PC allow|deny    {"ok":true} or {"error":text}
//   requests                the waiting link requests
//   log                     the activity log
//   send NAME PATH [print]  {"ok":text} or {"error":text}
//   linked                  the known machines, each with whether it answers
//   forget NAME             {"ok":true|false} (whether a machine went) or {"error":text}
//   code NAME               the code stored for the machine NAME, so a script
//                           can try what another PC could do with it

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "program/app_main.hpp"
#include "program/program.hpp"
#include "program/setup.hpp"
#include "app/state.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "links/peers_scan.hpp"
#include "links/send.hpp"
#include "platform/heap.hpp"
#include "shell/headless/headless_shell.hpp"

namespace orvel {
namespace {

class MappedProber final : public ScanProber {
public:
    MappedProber(std::vector<platform::AdapterAddress> adapters, std::map<std::string, std::uint16_t> map)
        : m_adapters(std::move(adapters)), m_map(std::move(map)) {}

    Result<std::vector<platform::AdapterAddress>> adapters() override { return m_adapters; }
    Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t, std::chrono::milliseconds limit) override {
        auto found = m_map.find(candidate);
        if (found == m_map.end()) co_return std::nullopt;
        const bool connected = co_await tcp_connects("127.0.0.1", found->second, limit);
        if (!connected) co_return std::nullopt;
        co_return ProbeHit{"127.0.0.1", found->second};
    }

private:
    std::vector<platform::AdapterAddress> m_adapters;
    std::map<std::string, std::uint16_t> m_map;
};

std::string outcome(const Result<void>& done) {
    if (done) return nlohmann::json{{"ok", true}}.dump();
    return nlohmann::json{{"error", done.error()}}.dump();
}

// Runs one command line to its end on the program's runtime; its answer as one JSON line.
std::string run_line(const std::string& line, std::shared_ptr<AppState> state, const ProgramStores& stores,
                     Runtime& runtime, std::shared_ptr<ScanProber> prober) {
    const auto& links = stores.links;
    const auto& machines = stores.machines;
    const LinksDeps deps = links_deps(state, {links, machines});
    std::istringstream words(line);
    std::string verb, first, second, third;
    words >> verb >> first >> second >> third;
    auto wait = [&](auto task) { return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get(); };
    if (verb == "scan") {
        auto found = wait(peers_scan(deps, prober));
        auto out = nlohmann::ordered_json::array();
        for (const auto& result : found) out.push_back(scan_result_json(result));
        return out.dump();
    }
    if (verb == "link") return outcome(wait(peer_link(deps, first, second)));
    if (verb == "answer") return outcome(wait(peer_answer(deps, first, second == "allow")));
    if (verb == "requests") {
        auto out = nlohmann::json::array();
        for (const auto& r : links->waiting(state->clock->now_ms()))
            out.push_back({{"pc", r.pc}, {"name", r.name}, {"reach", r.reach}, {"at", r.at}});
        return out.dump();
    }
    if (verb == "send") {
        auto sent = wait(send_file_to_machine(deps, first, second, third == "print"));
        return sent ? nlohmann::json{{"ok", *sent}}.dump() : nlohmann::json{{"error", sent.error()}}.dump();
    }
    if (verb == "linked") {
        auto out = nlohmann::ordered_json::array();
        for (const auto& pc : wait(linked_pcs(deps))) out.push_back(linked_pc_json(pc));
        return out.dump();
    }
    if (verb == "forget") {
        auto removed = machines->forget(*deps.clock, *deps.log, *deps.link_codes, first);
        return removed ? nlohmann::json{{"ok", *removed}}.dump() : nlohmann::json{{"error", removed.error().text}}.dump();
    }
    if (verb == "code") {
        for (const auto& machine : machines->read())
            if (same_machine_name(machine.name, first)) return nlohmann::json{{"code", machine.code}}.dump();
        return nlohmann::json{{"error", "no machine " + first}}.dump();
    }
    if (verb == "log") return state->log().entries_json().dump();
    return nlohmann::json{{"error", "unknown command " + verb}}.dump();
}

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
    // As the program does at start.
    orvel::platform::keep_large_buffers_for_reuse();
    std::vector<orvel::platform::AdapterAddress> adapters;
    std::map<std::string, std::uint16_t> map;
    bool real_network = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i], value = argv[i + 1];
        auto equals = value.find('=');
        if (arg == "--adapter") adapters.push_back({"test0", value});
        else if (arg == "--map" && equals != std::string::npos)
            map[value.substr(0, equals)] = static_cast<std::uint16_t>(std::stoi(value.substr(equals + 1)));
        else if (arg == "--network") real_network = value == "real";
    }
    std::shared_ptr<orvel::ScanProber> prober = orvel::system_scan_prober();
    if (!real_network) prober = std::make_shared<orvel::MappedProber>(std::move(adapters), std::move(map));

    orvel::Program program;
    auto options = [] {
        auto options = orvel::program_setup_options();
        options.start_server = [](orvel::asio::any_io_executor ex, const orvel::Program& program) {
            auto routes = orvel::server_routes(program.state, program.stores);
            orvel::restart_server(std::move(ex), server_deps(program.state), std::move(routes), "127.0.0.1");
        };
        return options;
    };
    auto start = orvel::program_start(program, orvel::headless_shell, options);
    start.setup = [&program, prober, setup = start.setup](orvel::Shell& shell) {
        auto done = setup(shell);
        if (!done) return done;
        // Ends with the process; reading standard input never holds it up.
        std::thread([state = program.state, stores = program.stores, runtime = program.runtime, prober] {
            std::string line;
            while (std::getline(std::cin, line))
                std::cout << orvel::run_line(line, state, stores, *runtime, prober) << std::endl;
        }).detach();
        return done;
    };
    return orvel::app_main(start);
}
