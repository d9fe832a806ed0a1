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
    std::string text;  // trimmed
    std::int64_t at = 0;
};

class CalledBackMessages {
public:
    // Drops the entries recorded `k_called_back_ms` or more before `now_ms`,
    // then appends `text` trimmed (an empty one is kept and never matches).
    void record(std::string_view text, std::int64_t now_ms);
    // True when an entry equals the message to be typed (both trimmed); that
    // entry, the first such, is removed. A call-back names one whole message:
    // a short one must never stop a longer message that merely contains it.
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
