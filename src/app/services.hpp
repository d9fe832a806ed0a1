#pragma once
// The two services that run for the life of the program, as the state holds
// them: the local API server and the relay bridge. Each has a status text the
// window shows; a change of it is told to the window after the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/guarded.hpp"
#include "app/window_events.hpp"

namespace orvel {

class ServerControl {
public:
    explicit ServerControl(const WindowEvents& events) : m_events(events) {}
    ServerControl(const ServerControl&) = delete;
    ServerControl& operator=(const ServerControl&) = delete;

    std::string status() const;
    // Replaces the status text, then tells the window.
    void set_status(std::string text);

    // A new server takes over: its status and its stop are put in together,
    // the previous server (if any) is stopped, then the window is told. True
    // when a previous server was running.
    bool take_over(std::string status, std::function<void()> shutdown);

    // Stops the running server; nothing happens when none runs.
    void shutdown();

private:
    struct Control {
        std::string status;
        // Stops the running server; empty when none runs.
        std::function<void()> shutdown;
    };
    Guarded<Control> m_control;
    const WindowEvents& m_events;
};

// Exactly one bridge task is current: each start takes the next generation,
// and older tasks notice and end without touching the status.
class BridgeControl {
public:
    explicit BridgeControl(const WindowEvents& events) : m_events(events) {}
    BridgeControl(const BridgeControl&) = delete;
    BridgeControl& operator=(const BridgeControl&) = delete;

    std::string status() const { return m_status.copy(); }
    // Replaces the status text, then tells the window.
    void set_status(std::string text);

    // The generation of a new bridge task; every older one stops being current.
    std::uint64_t next_generation() { return m_generation.fetch_add(1) + 1; }
    bool is_current(std::uint64_t generation) const { return m_generation.load() == generation; }

    // Counts one running bridge task while it lives.
    class RunningTask {
    public:
        explicit RunningTask(BridgeControl& owner) : m_owner(owner) { ++m_owner.m_tasks_running; }
        ~RunningTask() { --m_owner.m_tasks_running; }
        RunningTask(const RunningTask&) = delete;
        RunningTask& operator=(const RunningTask&) = delete;

    private:
        BridgeControl& m_owner;
    };
    // How many bridge tasks are alive (old ones linger for up to about a
    // second after a restart).
    int tasks_running() const { return m_tasks_running.load(); }

private:
    Guarded<std::string> m_status;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<int> m_tasks_running{0};
    const WindowEvents& m_events;
};

}  // namespace orvel
