#pragma once
// Events the core sends to the window. The desktop shell implements the sink;
// tests record what was sent.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` with `payload` to every window; callable from any thread.
    // The payload keeps its key order (log entries are time, kind, text).
    // A window that can't be reached simply misses it.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // False when nothing sent could ever reach a window (no display): a
    // caller may then skip making the event at all.
    virtual bool listening() const { return true; }
};

// Keeps every event in order, for tests and for running without a window.
class RecordingEventSink : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_lock);
        m_events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    void clear() {
        std::lock_guard lock(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

}  // namespace orvel
