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

// A log entry as {"time","kind","text"}.
nlohmann::ordered_json log_entry_json(const LogEntry& entry);

class ActivityLog {
public:
    // Line times come from `clock`; each line goes to the window through `events`.
    ActivityLog(std::shared_ptr<Clock> clock, const WindowEvents& events);
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Appends a line (the newest 300 are kept) and sends it to the window as
    // the event "log". Never fails.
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
    Guarded<std::deque<LogEntry>> m_entries;
};

}  // namespace orvel
