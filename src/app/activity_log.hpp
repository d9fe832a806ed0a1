#pragma once
// The activity log the window shows: the newest lines of what the program did.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "app/window_events.hpp"

namespace orvel {

// One activity-log line.
struct LogEntry {
    std::string time;  // local "%H:%M:%S"
    std::string kind;  // "info", "err", "in", "out"
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t k_log_limit = 300;
// A line longer than this is cut (ending in "…"): callers shorten what they
// log, but a text from outside (a model name, an upstream's error) may
// arrive at any length, and the log lives as long as the program.
inline constexpr std::size_t k_log_entry_bytes = 4096;
// The texts of the kept lines together stay below this; the oldest lines go
// first, as they do past 300.
inline constexpr std::size_t k_log_bytes = 512 * 1024;

// A log entry as {"time","kind","text"}.
nlohmann::ordered_json log_entry_json(const LogEntry& entry);

class ActivityLog {
public:
    // Line times come from `clock`; each line goes to the window through `events`.
    ActivityLog(std::shared_ptr<Clock> clock, const WindowEvents& events);
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Appends a line (its text cut to k_log_entry_bytes; the newest 300 are
    // kept, fewer when their texts pass k_log_bytes) and sends it to the
    // window as the event "log". Never fails.
    void add(std::string_view kind, std::string_view text);
    void info(std::string_view text) { add("info", text); }

    // Every entry, oldest first.
    std::vector<LogEntry> entries() const;
    // The same as JSON (the window's get_logs).
    nlohmann::ordered_json entries_json() const;

    // Drops every entry; sends no event (the window's clear_logs).
    void clear();

private:
    std::shared_ptr<Clock> m_clock;
    const WindowEvents& m_events;
    struct Entries {
        std::deque<LogEntry> lines;
        std::size_t text_bytes = 0;
    };
    Guarded<Entries> m_entries;
};

}  // namespace orvel
