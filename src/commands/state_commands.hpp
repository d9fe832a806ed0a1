#pragma once
// The window's whole view of the program (get_state), its settings form
// (save_settings) and the pairing picture (pair_qr).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "commands/context.hpp"
#include "commands/command_table.hpp"
#include "commands/settings_form.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_state_commands(CommandTable& table);

// The state object, keys in the window's order.
nlohmann::ordered_json get_state(const CommandContext& context);

// Stores the form and restarts what the change needs (the rows of the
// settings form say what: the server for a new port, the bridge for a new
// relay setting); the model list every time.
Result<void> save_settings(const CommandContext& context, const Patch& patch);

// The pairing link as a QR picture in SVG text.
std::string pair_qr(const Endpoints& endpoints, const SettingsStore& settings);

}  // namespace orvel
