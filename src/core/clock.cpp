/*
 * Gives real time from the system's clocks and virtual time from an offset that advance adds to.
 * In virtual time, sleep_ms and wait_ms both go through add_sleeper, which stores a deadline and a
 * wake function. advance takes the due sleepers out of the list and calls them, while a cancelled
 * wait takes its own out through remove_sleeper; whichever removes an entry wakes it, so no wait
 * completes twice. m_lock guards the offset, the list and the recorded waits, and m_changed tells
 * wait_for_sleepers that the list may have changed.
 */
#include "core/clock.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvel {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

class SystemClock : public Clock {
public:
    // The qualifier matters: a bare now_ms() would find this method and call itself without end.
    std::int64_t now_ms() override { return orvel::now_ms(); }
    std::int64_t steady_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_ms(std::int64_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    Task<void> wait_ms(std::int64_t ms) override {
        // The timer lives in the coroutine's frame and runs on its executor, so the thread is free
        // while the wait lasts.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

FakeClock::FakeClock(std::int64_t start_ms) : m_start(start_ms) {}

std::int64_t FakeClock::now_ms() {
    std::lock_guard lock(m_lock);
    return m_start + m_offset;
}

std::int64_t FakeClock::steady_ms() {
    std::lock_guard lock(m_lock);
    return m_offset;
}

// With the offset at 500, a sleep of 200 gets the deadline 700. A sleep of zero or less is still
// recorded in m_waits, but its wake runs here with m_lock held, so a wake function must not call
// back into the clock.
std::uint64_t FakeClock::add_sleeper(std::int64_t ms, std::function<void()> wake) {
    std::lock_guard lock(m_lock);
    m_waits.push_back(ms);
    std::uint64_t id = 0;
    if (ms <= 0) {
        wake();
    } else {
        id = m_next_id++;
        m_sleepers.push_back({id, m_offset + ms, std::move(wake)});
    }
    m_changed.notify_all();
    return id;
}

bool FakeClock::remove_sleeper(std::uint64_t id) {
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_sleepers.begin(), m_sleepers.end(), [id](const Sleeper& s) { return s.id == id; });
    if (it == m_sleepers.end()) return false;
    m_sleepers.erase(it);
    m_changed.notify_all();
    return true;
}

void FakeClock::sleep_ms(std::int64_t ms) {
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;
    // The wake function refers to this call's locals, which stay alive because the call returns
    // only after `done` is set.
    add_sleeper(ms, [&] {
        std::lock_guard l(done_lock);
        done = true;
        done_cv.notify_all();
    });
    std::unique_lock l(done_lock);
    done_cv.wait(l, [&] { return done; });
}

Task<void> FakeClock::wait_ms(std::int64_t ms) {
    auto init = [this, ms](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // A parked sleeper is no work that the executor knows of; without this guard an io_context
        // could run dry and stop before the wake-up.
        auto work = asio::make_work_guard(ex);
        // std::function needs a callable that can be copied and the handler may be move-only, so
        // the wake function holds it through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto pending = std::make_shared<decltype(work)>(std::move(work));
        auto resume = [](auto& handler_ptr, auto& work_ptr) {
            // The guard moves on with the wake-up, so the sleeper list keeps no
            // hold on an io_context that may end once the waiter has resumed.
            auto guard = std::move(*work_ptr);
            auto target = guard.get_executor();
            // Posted, not called, so the coroutine resumes on its own executor and not inside
            // advance or under m_lock.
            asio::post(target, [handler_ptr, guard = std::move(guard)]() mutable {
                std::move(*handler_ptr)();
                guard.reset();
            });
        };
        std::uint64_t id = add_sleeper(ms, [shared, pending, resume]() mutable { resume(shared, pending); });
        // A cancelled wait ends at once, as the real timer's does; whichever
        // of wake-up and cancellation takes the sleeper out completes it. The
        // slot lives in the waiter's own frame, so it holds the handler weakly.
        if (id != 0 && slot.is_connected()) {
            std::weak_ptr weak_handler = shared;
            std::weak_ptr weak_work = pending;
            slot.assign([this, id, weak_handler, weak_work, resume](asio::cancellation_type) {
                auto handler_ptr = weak_handler.lock();
                auto work_ptr = weak_work.lock();
                if (handler_ptr && work_ptr && remove_sleeper(id)) resume(handler_ptr, work_ptr);
            });
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

void FakeClock::advance(std::int64_t ms) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(m_lock);
        m_offset += ms;
        for (auto it = m_sleepers.begin(); it != m_sleepers.end();) {
            if (it->deadline <= m_offset) {
                due.push_back(std::move(it->wake));
                it = m_sleepers.erase(it);
            } else {
                ++it;
            }
        }
        m_changed.notify_all();
    }
    // Called after the lock is released, so a wake may use the clock again. They run in the order
    // the sleeps were added, not by deadline: after sleeps of 300 and 100, advance(300) wakes the
    // 300 first.
    for (auto& wake : due) wake();
}

std::size_t FakeClock::sleepers() {
    std::lock_guard lock(m_lock);
    return m_sleepers.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::int64_t real_timeout_ms) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(real_timeout_ms),
                              [&] { return m_sleepers.size() >= n; });
}

std::vector<std::int64_t> FakeClock::waits() {
    std::lock_guard lock(m_lock);
    return m_waits;
}

void FakeClock::drop_sleepers() {
    // Declared outside the locked block so that the wake functions are destroyed after the lock is
    // released; destroying a handler can run destructors that call the clock.
    std::vector<Sleeper> dropped;
    {
        std::lock_guard lock(m_lock);
        dropped.swap(m_sleepers);
        m_changed.notify_all();
    }
}

}  // namespace orvel
