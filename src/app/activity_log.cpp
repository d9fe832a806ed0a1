#include "app/activity_log.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace orvel {
namespace {

std::string local_time_text(std::int64_t ms) {
    std::tm parts{};
    // fmt reads the local time the way each platform allows; a time it can't
    // place shows as midnight.
    try {
        parts = fmt::localtime(static_cast<std::time_t>(ms / 1000));
    } catch (const fmt::format_error&) {
    }
    // "HH:MM:SS", written out directly: a line is logged for every request.
    std::string text = "00:00:00";
    auto put = [&](std::size_t at, int value) {
        text[at] = static_cast<char>('0' + value / 10 % 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    put(0, parts.tm_hour);
    put(3, parts.tm_min);
    put(6, parts.tm_sec);
    return text;
}

// A folded line's count reaches the window at these steps only: a stranger
// guessing codes would otherwise send it a line for each guess.
bool count_worth_showing(std::uint64_t count) {
    if (count == 2) return true;
    while (count >= 10 && count % 10 == 0) count /= 10;
    return count == 1;
}

// Room kept in a folded line for its count and source.
constexpr std::size_t k_refusal_text_bytes = k_log_entry_bytes - 256;
constexpr std::size_t k_source_bytes = 64;

}  // namespace

nlohmann::ordered_json log_entry_json(const LogEntry& entry) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["time"] = entry.time;
    o["kind"] = entry.kind;
    o["text"] = entry.text;
    return o;
}

ActivityLog::ActivityLog(std::shared_ptr<Clock> clock, const WindowEvents& events)
    : m_clock(std::move(clock)), m_events(events) {}

LogEntry ActivityLog::Entries::take_line(std::deque<Line>::iterator line) {
    if (line->refusal)
        --refusal_lines;
    else
        text_bytes -= line->entry.text.size();
    LogEntry taken = std::move(line->entry);
    lines.erase(line);
    return taken;
}

void ActivityLog::Entries::append(LogEntry entry, bool refusal, LogEntry& dropped) {
    if (refusal)
        ++refusal_lines;
    else
        text_bytes += entry.text.size();
    lines.push_back({std::move(entry), next_number++, refusal});
    // Each kind gives way only to its own; without refusals the oldest is
    // the first line, found at once.
    auto oldest = [&](bool of_refusals) {
        return std::find_if(lines.begin(), lines.end(), [&](const Line& line) { return line.refusal == of_refusals; });
    };
    while (refusal_lines > k_refusal_lines_kept) {
        dropped = take_line(oldest(true));
    }
    while (lines.size() - refusal_lines > k_log_limit || text_bytes > k_log_bytes) {
        dropped = take_line(oldest(false));
    }
}

ActivityLog::Source& ActivityLog::Entries::source_of(std::string_view source, std::int64_t now) {
    auto found = sources.find(source);
    if (found == sources.end()) {
        if (sources.size() >= k_refusal_sources) {
            auto longest = std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
                return a.second.window_start < b.second.window_start;
            });
            sources.erase(longest);
        }
        found = sources.emplace(std::string(source), Source{now, 0, 0}).first;
    }
    if (now - found->second.window_start >= k_refusal_window_ms) found->second = Source{now, 0, 0};
    return found->second;
}

void ActivityLog::add(std::string_view kind, std::string_view text) {
    // Outside text may carry invalid UTF-8; the window's JSON can't.
    LogEntry entry{local_time_text(m_clock->now_ms()), std::string(kind), cut_to_bytes(text, k_log_entry_bytes)};
    std::optional<nlohmann::ordered_json> shown;
    if (m_events.listening()) shown = log_entry_json(entry);
    // Every request logs a line or two from whichever loop serves it, so the
    // lock is held only to move texts in and out: the line that falls out is
    // freed after it.
    LogEntry dropped;
    m_entries.with([&](Entries& entries) { entries.append(std::move(entry), false, dropped); });
    // After the lock: a window that answers slowly never holds up other loggers.
    if (shown) m_events.emit("log", std::move(*shown));
}

void ActivityLog::refusal(std::string_view source, std::string_view text) {
    const std::int64_t now = m_clock->now_ms();
    std::string from = cut_to_bytes(source, k_source_bytes);
    LogEntry entry{local_time_text(now), "err", cut_to_bytes(text, k_refusal_text_bytes)};
    std::optional<LogEntry> shown;
    LogEntry dropped;
    m_entries.with([&](Entries& entries) {
        Source& seen = entries.source_of(from, now);
        ++seen.seen;
        bool show = true;
        if (seen.seen > static_cast<std::uint64_t>(k_refusal_lines_per_source)) {
            // The last line of this window takes in this one, and moves to
            // the end with it: it says what the latest refusal was.
            const std::uint64_t count = seen.seen - (k_refusal_lines_per_source - 1);
            entry.text = fmt::format("{} ({} times from {})", entry.text, count, from);
            show = count_worth_showing(count);
            auto last = std::find_if(entries.lines.begin(), entries.lines.end(),
                                     [&](const Line& line) { return line.number == seen.last_line; });
            if (last != entries.lines.end()) dropped = entries.take_line(last);
        }
        seen.last_line = entries.next_number;
        if (show) shown = entry;
        entries.append(std::move(entry), true, dropped);
    });
    if (shown && m_events.listening()) m_events.emit("log", log_entry_json(*shown));
}

std::vector<LogEntry> ActivityLog::entries() const {
    return m_entries.with([](const Entries& entries) {
        std::vector<LogEntry> list;
        list.reserve(entries.lines.size());
        for (const auto& line : entries.lines) list.push_back(line.entry);
        return list;
    });
}

nlohmann::ordered_json ActivityLog::entries_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries()) list.push_back(log_entry_json(entry));
    return list;
}

void ActivityLog::clear() {
    m_entries.with([](Entries& entries) { entries = Entries{}; });
}

}  // namespace orvel
