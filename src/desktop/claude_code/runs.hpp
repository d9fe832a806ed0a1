#pragma once
// How many Claude Code runs answer chats at once. Each run is a `claude`
// child that may work for up to an hour, and a phone that gave up on a slow
// answer sends the same chat again: so a chat gets a few runs at a time and
// the PC a bounded number in all; past either, the chat is refused at once.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace orvel {

struct ClaudeRunLimits {
    std::size_t per_chat = 2;
    std::size_t in_all = 8;
};

// Refused when the PC runs `in_all` already ("{}": that number).
inline constexpr std::string_view k_claude_runs_full_text =
    "Claude Code is answering {} chats on this PC already. Try again once one of them is done.";

// Which chat a request belongs to: the phone sends the whole conversation
// every time, so its model and first message that isn't a system text stay
// the same from one send of a chat to the next. A digest, so a key is small
// whatever the message holds.
std::string claude_chat_key(std::string_view model, const nlohmann::json& body);

class ClaudeRuns {
public:
    explicit ClaudeRuns(ClaudeRunLimits limits = {});

    // A run's place; given back when the last copy goes.
    using Place = std::shared_ptr<void>;

    // A place for one more run of `chat`, or the refusal to show: the
    // existing busy-chat text, or k_claude_runs_full_text.
    Result<Place> take(const std::string& chat);
    // Runs going on now.
    std::size_t running() const;

private:
    struct Counts {
        std::map<std::string, std::size_t> per_chat;
        std::size_t all = 0;
    };
    // Shared with the places, which may outlive this object.
    std::shared_ptr<Guarded<Counts>> m_counts;
    ClaudeRunLimits m_limits;
};

}  // namespace orvel
