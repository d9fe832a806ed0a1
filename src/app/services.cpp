/*
 * Swaps status texts and the server's stop function under their locks, and tells the window only
 * afterwards, so a listener may read the new status back.
 */
#include "app/services.hpp"

#include <utility>

namespace orvel {

std::string ServerControl::status() const {
    return m_control.with([](const Control& c) { return c.status; });
}

void ServerControl::set_status(std::string text) {
    m_control.with([&](Control& c) { c.status = std::move(text); });
    m_events.state_changed();
}

bool ServerControl::take_over(std::string status, std::function<void()> shutdown) {
    std::function<void()> previous = m_control.with([&](Control& c) {
        c.status = std::move(status);
        return std::exchange(c.shutdown, std::move(shutdown));
    });
    const bool was_running = static_cast<bool>(previous);
    // Outside the lock: stopping a server may run its own clean-up.
    if (previous) previous();
    // Frees what the old stop function captured before the window is told.
    previous = nullptr;
    m_events.state_changed();
    return was_running;
}

void ServerControl::shutdown() {
    // Taking the stop out under the lock means that of two callers only one runs it; the other
    // finds it empty.
    auto stop = m_control.with([](Control& c) { return std::exchange(c.shutdown, nullptr); });
    if (stop) stop();
}

void BridgeControl::set_status(std::string text) {
    m_status.replace(std::move(text));
    m_events.state_changed();
}

}  // namespace orvel
