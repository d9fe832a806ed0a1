#pragma once
// The window's slow commands for the self-update, the connection test, Ollama
// and keep-running, and the relay addressing the account commands share.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "commands/command_table.hpp"
#include "commands/deps.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_slow_commands(CommandTable& table);

inline constexpr std::chrono::seconds k_local_probe_limit{5};
inline constexpr std::chrono::seconds k_relay_probe_limit{30};

inline constexpr std::string_view k_all_good = "All good: a phone anywhere can reach this PC.";
inline constexpr std::string_view k_ollama_here = "Ollama is already on this PC. Start it and it appears above.";
// This program never runs a downloaded installer here: Linux installs
// programs through the person's own tools.
inline constexpr std::string_view k_ollama_how_to =
    "Ollama isn't on this PC yet. Install it from ollama.com/download or with your system's package manager, "
    "then start it and it appears above.";

// The relay's address for `path`: the `bridge_url` setting trimmed, every
// trailing "/" removed, then `path`.
std::string relay_address(std::string_view bridge_url, std::string_view path);

// Readies a request that carries the access code, a password or a token to
// the relay: https only (tests may allow plain http to their loopback
// fakes). Gives the refusal for an address that isn't https.
Result<void> keep_secret_on_https(const Endpoints& endpoints, http::ClientRequest& request);

// Can a phone reach this PC: the local server, the bridge's status, then a
// round trip through the relay. One sentence either way.
Task<Result<std::string>> test_connection(CommandDeps deps);

// Looks for Ollama in the folders of `search_path` (PATH's form). Where it
// isn't, the answer tells how to install it.
Result<std::string> install_ollama(std::string_view search_path);

}  // namespace orvel
