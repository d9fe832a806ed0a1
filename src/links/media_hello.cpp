/*
 * Tells the phone what this PC is called, where it can be reached on the local network and which
 * AI apps it has. The handler first gathers the facts that may block, then takes a snapshot of the
 * settings, and leaves the wording of the JSON object to a function that works from its arguments
 * alone.
 */
#include "links/media_hello.hpp"

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/settings_store.hpp"
#include "links/media_apps.hpp"
#include "links/peers.hpp"
#include "links/peers_where.hpp"

namespace orvel {

nlohmann::json media_hello_answer(const MediaHelloFacts& facts, bool use_claude_desktop, bool use_ollama,
                                  std::uint16_t port, const std::string& name, const std::string& version) {
    // Two entries follow the settings and two follow what the probes found, so an app switched on
    // in the settings is listed without a check here that it runs.
    std::vector<std::string> has;
    if (use_claude_desktop) has.emplace_back("claude-desktop");
    if (facts.codex) has.emplace_back("codex-desktop");
    if (facts.claude_cli) has.emplace_back("claude-cli");
    if (use_ollama) has.emplace_back("ollama");
    return {{"client_id", k_media_client_id},
            {"has", has},
            {"kind", "Windows"},
            {"lan", lan_addresses(facts.adapters, port, true)},
            {"name", name},
            {"version", version}};
}

Task<http::Reply> get_media_hello(LinksDeps deps, http::Request) {
    const auto& sources = deps.media_hello;
    // The adapter list, a file read and a child process: all off the loop.
    auto probe = [sources] {
        MediaHelloFacts facts;
        // A list that can't be read only leaves `lan` empty.
        if (sources->adapters) {
            if (auto adapters = sources->adapters()) facts.adapters = std::move(*adapters);
        }
        // A probe nobody filled in counts as "not there": calling an empty std::function would
        // throw.
        facts.codex = sources->codex_email && sources->codex_email().has_value();
        facts.claude_cli = sources->claude_cli && sources->claude_cli();
        return std::make_pair(std::move(facts), pc_name());
    };
    auto [facts, name] = co_await run_blocking(std::move(probe));
    auto settings = deps.settings->snapshot();
    co_return http::json_response(200, media_hello_answer(facts, settings.use_claude_desktop, settings.use_ollama,
                                                          settings.port, name, sources->version));
}

}  // namespace orvel
