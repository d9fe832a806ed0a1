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

// {"context", "from", "messages", "model", "total"}: the messages from index
// `from` on, each picture only where it first shows, empty answers left out;
// without `with_steps` also without thinking and steps.
nlohmann::json history_answer(const HistoryMessages& records, std::uint64_t after, bool with_steps);

// The history of one Claude Code session, with its steps.
Result<nlohmann::json> read_cli_chat(TranscriptCache& cache, std::string_view session_id, std::uint64_t after);

}  // namespace orvel
