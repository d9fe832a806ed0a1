#pragma once
// A lock for coroutines: a second holder waits without blocking its thread,
// and waiters get the lock in the order they asked for it.

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>

#include "core/async.hpp"

namespace orvel {

class AsyncMutex {
public:
    // Releases the lock when it goes out of scope.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        Guard(Guard&& other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release();
        bool owns_lock() const { return m_owner != nullptr; }

    private:
        AsyncMutex* m_owner = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free, then holds it.
    Task<Guard> lock();
    // Holds the lock when it is free right now.
    bool try_lock();
    void unlock();

private:
    std::mutex m_lock;
    bool m_held = false;
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> resume;
    };
    std::deque<Waiter> m_waiters;
};

}  // namespace orvel
