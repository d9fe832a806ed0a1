#pragma once
// The chat history answers that the phone and the window get from the
// messages of one transcript: paging, the token count and the model.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "history/transcript.hpp"

namespace orvel {

// A first request (no "after") gets at most this many of the last messages.
inline constexpr std::uint64_t k_history_window = 200;
// The messages of one answer take about this many bytes at most (one
// message more when a single one is larger). A first request gets the last
// messages that fit, its "from" moved on; a request with "after" gets the
// messages from there that fit, and the phone asks on from where they end.
inline constexpr std::size_t k_history_answer_bytes = 16 * 1024 * 1024;

// {"context", "from", "messages", "model", "total"}: the messages from index
// `from` on, each picture only where it first shows, empty answers left out;
// without `with_steps` also without thinking and steps.
nlohmann::json history_answer(const HistoryMessages& records, std::uint64_t after, bool with_steps,
                              std::size_t answer_bytes = k_history_answer_bytes);

// The history of one Claude Code session, with its steps.
Result<nlohmann::json> read_cli_chat(TranscriptCache& cache, std::string_view session_id, std::uint64_t after);

// The following read Claude Desktop's chats; `account` is the saved
// `claude_account` choice (see claude_sessions.hpp).

// The history of a Claude Desktop chat for the phone: by its Claude Code
// session id when `id` is not empty, else by its title.
Result<nlohmann::json> claude_history(TranscriptCache& cache, std::string_view id, std::string_view title,
                                      std::uint64_t after, bool with_steps, std::string_view account);

// The window's history of a Claude Desktop chat found by its title, with steps.
Result<nlohmann::json> chat_history(TranscriptCache& cache, std::string_view title, std::uint64_t after,
                                    std::string_view account);

// The window's plain list of a Claude Desktop chat's messages:
// {"messages": [{"at", "role", "text"}, …]}, every record, unpaged.
Result<nlohmann::json> claude_desktop_messages(TranscriptCache& cache, std::string_view session_id);

}  // namespace orvel
