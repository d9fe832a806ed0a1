#pragma once
// The window's file and folder pickers, and its list of AI apps on this PC:
// each a blocking job (a dialog the person closes, a scan of the PC).

#include <string_view>

#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_picker_commands(CommandTable& table);

inline constexpr std::string_view k_pick_files_title = "Send files";
inline constexpr std::string_view k_pick_folder_title = "The folder the Claude CLI works in";
inline constexpr std::string_view k_pick_picture_title = "Send a picture to this chat";

}  // namespace orvel
