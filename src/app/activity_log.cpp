#include "app/activity_log.hpp"

#include <ctime>
#include <optional>

#include <fmt/chrono.h>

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

void ActivityLog::add(std::string_view kind, std::string_view text) {
    // Outside text may carry invalid UTF-8; the window's JSON can't.
    LogEntry entry{local_time_text(m_clock->now_ms()), std::string(kind), cut_to_bytes(text, k_log_entry_bytes)};
    std::optional<nlohmann::ordered_json> shown;
    if (m_events.listening()) shown = log_entry_json(entry);
    // Every request logs a line or two from whichever loop serves it, so the
    // lock is held only to move texts in and out: the line that falls out is
    // freed after it.
    LogEntry dropped;
    m_entries.with([&](Entries& entries) {
        entries.text_bytes += entry.text.size();
        entries.lines.push_back(std::move(entry));
        while (entries.lines.size() > k_log_limit || entries.text_bytes > k_log_bytes) {
            entries.text_bytes -= entries.lines.front().text.size();
            dropped = std::move(entries.lines.front());
            entries.lines.pop_front();
        }
    });
    // After the lock: a window that answers slowly never holds up other loggers.
    if (shown) m_events.emit("log", std::move(*shown));
}

std::vector<LogEntry> ActivityLog::entries() const {
    return m_entries.with([](const Entries& entries) {
        return std::vector<LogEntry>(entries.lines.begin(), entries.lines.end());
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
