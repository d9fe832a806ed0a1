#pragma once
// The window's chat commands: Claude Code chats (list, history, sending),
// Claude Desktop chats (list, history, recent activity, opening one) and the
// phone's chats kept on this PC (list, one chat, writing one back). Each
// reads its arguments, runs the chat services as one job of the blocking
// pool and answers what they give.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_chat_commands(CommandTable& table);

inline constexpr std::string_view k_chat_not_on_pc = "That chat isn't on this PC.";
// The recent Claude chats list at most this many.
inline constexpr std::size_t k_recent_chats = 12;

// [{title, when}, …] of the chats with the newest activity, newest first.
nlohmann::ordered_json recent_chats_json(const std::map<std::string, std::int64_t>& activity);

}  // namespace orvel
