#pragma once
// The activity log the window shows: the newest lines of what the program did.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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

// Refusals of callers (a wrong access code, an unlinked device) come from
// whoever can reach the port, as often as they like. From one address, the
// first few of a window of time get a line each; the rest of that window
// fold into the last of them, which says how many came.
inline constexpr std::int64_t k_refusal_window_ms = 10 * 60'000;
inline constexpr int k_refusal_lines_per_source = 3;
// Refusal lines are kept apart from the log's other kinds, so that no number
// of them pushes out a line of another kind: at most this many, the oldest
// going first.
inline constexpr std::size_t k_refusal_lines_kept = 60;
// Addresses whose window is followed; past it, the one followed longest is let go.
inline constexpr std::size_t k_refusal_sources = 256;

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

    // Logs a refusal of a caller from `source` (an address) as an "err"
    // line, folded with that source's others as k_refusal_lines_per_source
    // says. The window is sent each line as it comes, and a folded line when
    // its count reaches 2, 10, 100, …; it shows the counts between when it
    // loads the log again.
    void refusal(std::string_view source, std::string_view text);

    // Every entry, oldest first.
    std::vector<LogEntry> entries() const;
    // The same as JSON (the window's get_logs).
    nlohmann::ordered_json entries_json() const;

    // Drops every entry; sends no event (the window's clear_logs).
    void clear();

private:
    std::shared_ptr<Clock> m_clock;
    const WindowEvents& m_events;
    struct Line {
        LogEntry entry;
        std::uint64_t number = 0;  // in the order added, to find a folded line again
        bool refusal = false;
    };
    // One source's refusals in its current window.
    struct Source {
        std::int64_t window_start = 0;
        std::uint64_t seen = 0;
        std::uint64_t last_line = 0;
    };
    struct Entries {
        std::deque<Line> lines;
        std::size_t text_bytes = 0;  // of the lines that aren't refusals
        std::size_t refusal_lines = 0;
        std::uint64_t next_number = 1;
        std::map<std::string, Source, std::less<>> sources;

        void append(LogEntry entry, bool refusal, LogEntry& dropped);
        // Takes a line out, its entry to be freed after the lock.
        LogEntry take_line(std::deque<Line>::iterator line);
        Source& source_of(std::string_view source, std::int64_t now);
    };
    Guarded<Entries> m_entries;
};

}  // namespace orvel
