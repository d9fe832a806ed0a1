#pragma once
// A clock that a test switches from the system's time to a fake one after the
// state that reads it is built (the state's clock is fixed at construction).

#include <atomic>
#include <memory>

#include "core/clock.hpp"

namespace orvel::test {

class SwitchedClock final : public Clock {
public:
    void use(std::shared_ptr<Clock> clock) { std::atomic_store(&m_clock, std::move(clock)); }

    std::int64_t now_ms() override { return current()->now_ms(); }
    std::int64_t steady_ms() override { return current()->steady_ms(); }
    void sleep_ms(std::int64_t ms) override { current()->sleep_ms(ms); }
    Task<void> wait_ms(std::int64_t ms) override { return current()->wait_ms(ms); }

private:
    std::shared_ptr<Clock> current() const { return std::atomic_load(&m_clock); }
    std::shared_ptr<Clock> m_clock = system_clock();
};

}  // namespace orvel::test
