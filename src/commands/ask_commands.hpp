#pragma once
// The window's ask, account and text commands: asking this PC's models
// through our own chat core, signing in to the Orvel account, and saving a
// chat as a text file.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "chat/completions.hpp"
#include "commands/command_table.hpp"
#include "commands/deps.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_ask_commands(CommandTable& table);

// A Claude Code run ends itself after an hour; the window's question waits a
// little longer, so that run's own answer arrives first.
inline constexpr std::chrono::minutes k_desktop_ask_limit{65};
inline constexpr std::chrono::seconds k_account_call_limit{30};
inline constexpr std::size_t k_text_stem_chars = 60;
// How many numbered names save_text tries before it gives up.
inline constexpr int k_text_name_tries = 1000;

inline constexpr std::string_view k_sign_in_refused = "That sign-in didn't work.";
inline constexpr std::string_view k_no_sign_in = "Orvel didn't hand back a sign-in.";
inline constexpr std::string_view k_pc_refused = "Orvel wouldn't take this PC just now.";
inline constexpr std::string_view k_no_window_chat = "Orvel Desktop has no models to ask yet.";

// The chat request of desktop_ask, as the phone would send it.
nlohmann::json desktop_ask_body(const std::string& model, const nlohmann::json& messages,
                                const std::optional<std::string>& folder);

// What desktop_ask answers for the body of the chat core's answer: the
// core's error message as the failure, else {images, text}.
Result<nlohmann::ordered_json> desktop_ask_answer(std::string_view body);

// Asks `model` through the chat core, with the request the phone would send,
// in-process (`chat`), so the local API's access guard never stands in the
// way. A refusal or failure of the core is a failure here, in its own words.
Task<Result<nlohmann::ordered_json>> desktop_ask(std::shared_ptr<Clock> clock, WindowChat chat, std::string model,
                                                 nlohmann::json messages, std::optional<std::string> folder);

// Signs this PC in to the account at the relay and registers it there;
// gives the account's e-mail address.
Task<Result<std::string>> account_sign_in(CommandDeps deps, std::string email, std::string password);

// The file stem of a saved chat: the name's letters, numbers, blanks, "-"
// and "_", at most 60 of them, trimmed; "Orvel chat" when none is left.
std::string saved_text_stem(std::string_view name);

// Writes `text` as "{stem}.txt" into `folder` (made when missing). A file of
// that name with other text is kept: the text goes to "{stem} (2).txt" or
// the next free number. Gives the file's path. Blocking.
Result<std::filesystem::path> save_text(const std::filesystem::path& folder, std::string_view name,
                                        std::string_view text);

}  // namespace orvel
