#pragma once
// The texts the phone sees of a Claude Code transcript: a message cleaned of
// the markup that Claude Code and the phone add, one short line for every
// tool that Claude used, the longer detail behind it, and how many lines an
// edit added and removed. Pure functions over texts and JSON values.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// Details and tool results are cut to this many characters.
inline constexpr std::size_t k_detail_chars = 2000;
// A one-line summary is at most this many characters.
inline constexpr std::size_t k_one_line_chars = 120;

// The text as the phone shows it: without Claude Code's own elements
// (reminders, command echoes, notifications), the phone's "Attached:" line
// and signature, trimmed; empty for agent messages and interruption notes.
std::string clean_message_text(std::string_view text);

// Every line prefixed with three blanks; an empty text stays empty.
std::string indent_lines(std::string_view text);

// The words of the text on one line, at most 120 characters and "…".
std::string one_line(std::string_view text);

// Cut to 2000 characters with a note that it was.
std::string shorten_detail(std::string_view text);

// The text of a tool result's content (a text, or a list of parts with
// "text"), cleaned, trimmed and shortened.
std::string tool_result_text(const nlohmann::json& content);

// The name of the file a tool input names (file_path, path or notebook_path).
std::string tool_file_name(const nlohmann::json& input);

// One line for a tool use ("Edited app.cpp", "Ran a command", "files › list").
std::string step_summary(const nlohmann::json& tool_use);

// What the tool was given: the command, the file written, the edit as - and +
// lines, the search keys, or the input as JSON.
std::string step_detail(const nlohmann::json& tool_use);

// "+{added} -{removed}" lines of a file edit or write; empty when both are 0.
std::string edit_sizes(const nlohmann::json& tool_use);

// Both ends trimmed of Unicode white space, without copying; reads only the
// ends, so it costs nothing on the large texts of tool results.
std::string_view trim_view(std::string_view text);

}  // namespace orvel
