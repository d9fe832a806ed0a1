#pragma once
// What the Claude Desktop routes and the chat core's Claude Desktop rows keep
// between requests, in memory for the whole run and never saved: the
// messages the phone called back, the last usage figure read, and the gate
// that lets one delivery type at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/guarded.hpp"

namespace orvel::desktop {

// A called-back message and the usage figure are forgotten after this long.
inline constexpr std::int64_t k_called_back_ms = 600'000;

struct CancelledMessage {
    std::string text;  // the written words (see below)
    std::int64_t at = 0;
};

// A part of a message matches a call-back only when it holds this many words
// at least; a shorter call-back must be the whole message.
inline constexpr std::size_t k_called_back_part_words = 3;

// The words the person wrote in a message: the text before the line the phone
// adds ("(Sent from my phone via Orvel…") and before the lines naming the
// files saved on this PC, trimmed.
std::string written_words(std::string_view message);

// Whether the call-back `called` (as `written_words` gives it) stops the
// message whose written words are `message`: it is the whole of them, or,
// when it has at least `k_called_back_part_words` words, whole sentences or
// lines of them (such as the first sentence). A short call-back never stops a
// longer message that merely contains it.
bool called_back_matches(std::string_view called, std::string_view message);

class CalledBackMessages {
public:
    // Drops the entries recorded `k_called_back_ms` or more before `now_ms`,
    // then appends the written words of `text` (an empty entry is kept and
    // never matches).
    void record(std::string_view text, std::int64_t now_ms);
    // True when an entry matches the message to be typed (see
    // `called_back_matches`); that entry, the first such, is removed.
    bool take(std::string_view message);

private:
    Guarded<std::vector<CancelledMessage>> m_entries;
};

struct ClaudeUsage {
    std::string text;  // "Session: 45%, Resets 5 pm"
    std::int64_t at = 0;
};

class UsageMemory {
public:
    void store(std::string text, std::int64_t now_ms);
    std::optional<ClaudeUsage> last() const;

private:
    Guarded<std::optional<ClaudeUsage>> m_last;
};

struct ClaudeDesktopMemory {
    CalledBackMessages called_back;
    UsageMemory usage;
    // Held by a delivery from its log line until its typing job has ended,
    // so deliveries type one after the other and a waiting one holds no
    // blocking thread.
    AsyncMutex delivery_gate;
};

}  // namespace orvel::desktop
