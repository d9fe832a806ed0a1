#pragma once
// The state's way to tell the window what changed.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events.hpp"

namespace orvel {

class WindowEvents {
public:
    // Without a sink (tests, a state that no window shows) nothing is sent.
    explicit WindowEvents(std::shared_ptr<EventSink> sink) : m_sink(std::move(sink)) {}

    // Sends `event` with `payload`; never fails.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        if (!m_sink) return;
        // A window that can't be reached simply misses the event.
        try {
            m_sink->emit(event, payload);
        } catch (...) {
        }
    }

    // False when an event would reach no window: not worth making.
    bool listening() const { return m_sink && m_sink->listening(); }

    // The event "state-changed" (payload null): the window fetches the whole
    // state again. Sent after every change the window shows.
    void state_changed() const { emit("state-changed", nullptr); }

private:
    std::shared_ptr<EventSink> m_sink;
};

}  // namespace orvel
