#pragma once
// Time comes through a Clock so that waits of seconds and minutes can be
// tested in virtual time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async.hpp"

namespace orvel {

// Milliseconds since the Unix epoch from the system's wall clock.
std::int64_t now_ms();

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time, milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() = 0;
    // Monotonic milliseconds from an arbitrary start.
    virtual std::int64_t steady_ms() = 0;
    // Blocks the calling thread.
    virtual void sleep_ms(std::int64_t ms) = 0;
    // Suspends the calling coroutine; the system clock's wait can be cancelled.
    virtual Task<void> wait_ms(std::int64_t ms) = 0;
};

// The real clock, shared by the whole program.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when a test moves it. Sleepers wake once the
// virtual time reaches their deadline; a coroutine's wait can be cancelled
// like the real clock's timer, so a race against a deadline ends as soon as
// the other side wins.
class FakeClock : public Clock {
public:
    explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000);

    std::int64_t now_ms() override;
    std::int64_t steady_ms() override;
    void sleep_ms(std::int64_t ms) override;
    Task<void> wait_ms(std::int64_t ms) override;

    // Moves time forward and wakes every sleeper whose deadline has come.
    void advance(std::int64_t ms);
    // Number of sleepers waiting right now.
    std::size_t sleepers();
    // Blocks until at least `n` sleepers wait (real time, bounded); true when they do.
    bool wait_for_sleepers(std::size_t n, std::int64_t real_timeout_ms = 5000);
    // The sleeps asked for so far, in order (how long each one was).
    std::vector<std::int64_t> waits();
    // Forgets every sleeper without waking it, for the end of a test once its
    // runtime has stopped: a parked coroutine would otherwise keep what it
    // holds alive for good, often the very state that holds this clock.
    void drop_sleepers();

private:
    struct Sleeper {
        std::uint64_t id;
        std::int64_t deadline;
        std::function<void()> wake;
    };
    // Gives the sleeper's id; 0 when it woke at once.
    std::uint64_t add_sleeper(std::int64_t ms, std::function<void()> wake);
    // Takes a sleeper out before its time; false when it has woken already.
    bool remove_sleeper(std::uint64_t id);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::int64_t m_offset = 0;
    std::int64_t m_start;
    std::uint64_t m_next_id = 1;
    std::vector<Sleeper> m_sleepers;
    std::vector<std::int64_t> m_waits;
};

}  // namespace orvel
