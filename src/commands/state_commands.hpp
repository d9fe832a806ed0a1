#pragma once
// The window's whole view of the program (get_state), its settings form
// (save_settings) and the pairing picture (pair_qr).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "commands/context.hpp"
#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_state_commands(CommandTable& table);

// The settings form as the window saves it.
struct Patch {
    std::uint16_t port = 0;
    std::string openai_key;
    std::string ollama_url;
    bool use_openai = false;
    bool use_ollama = false;
    bool use_chatgpt = false;
    bool use_bridge = false;
    std::string bridge_url;
    bool use_claude_desktop = false;
    std::string claude_reply_dir;
    std::string claude_cli_dir;  // may be left out: empty then
    bool keep_text_copies = false;

    bool operator==(const Patch&) const = default;
};

// Reads a Patch from an object with its keys (any order, others ignored) or
// an array of its twelve values in field order. The failure is the reader's
// message: "missing field `{}`", or one that names the record Patch.
Result<Patch> read_patch(const nlohmann::json& value);

inline constexpr std::string_view k_port_range_text = "Pick a port from 1024 to 65535.";

// The state object, keys in the window's order.
nlohmann::ordered_json get_state(const CommandContext& context);

// Stores the form and restarts what the change needs: the server for a new
// port, the bridge for a new relay setting; the model list every time.
Result<void> save_settings(const CommandContext& context, const Patch& patch);

// The pairing link as a QR picture in SVG text.
std::string pair_qr(const AppState& state);

}  // namespace orvel
