#pragma once
// Plain text out of chat messages.

#include <string>

#include <nlohmann/json.hpp>

namespace orvel {

// The text of an OpenAI-format message content: a string as it is; of a part
// list, every part's string "text" joined by new lines; else empty.
std::string message_text(const nlohmann::json& content);

}  // namespace orvel
