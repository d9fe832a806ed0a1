#pragma once
// Virtual time for blocking code run on the test's own thread: every sleep
// moves the clock on at once and is recorded, so waits of seconds cost none.

#include <atomic>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace orvel::test {

class SteppingClock final : public Clock {
public:
    std::int64_t now_ms() override { return 1'700'000'000'000 + m_elapsed; }
    std::int64_t steady_ms() override { return m_elapsed; }
    void sleep_ms(std::int64_t ms) override {
        std::lock_guard held(m_lock);
        m_waits.push_back(ms);
        m_elapsed += ms;
    }
    Task<void> wait_ms(std::int64_t ms) override {
        sleep_ms(ms);
        co_return;
    }

    std::vector<std::int64_t> waits() {
        std::lock_guard held(m_lock);
        return m_waits;
    }
    std::int64_t elapsed() const { return m_elapsed; }

private:
    std::mutex m_lock;
    std::vector<std::int64_t> m_waits;
    std::atomic<std::int64_t> m_elapsed{0};
};

}  // namespace orvel::test
