#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/pair.hpp"

namespace orvel {
namespace {

const auto wrong = [] { return false; };
const auto right = [] { return true; };

TEST(WrongCodeCounter, FiveWrongCodesThenTheWindowCloses) {
    WrongCodeCounter counter;
    const std::int64_t t0 = 1'700'000'000'000;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        auto r = counter.check(t0 + i, wrong);
        EXPECT_EQ(r.outcome, PairOutcome::wrong_code);
        EXPECT_EQ(r.count, i);
    }
    // Even the right code is refused for the rest of the window.
    EXPECT_EQ(counter.check(t0 + 599'999, right).outcome, PairOutcome::too_many_tries);
    // After the window the code is checked again; a wrong one starts at 1.
    auto later = counter.check(t0 + 1 + 600'001, wrong);
    EXPECT_EQ(later.outcome, PairOutcome::wrong_code);
    EXPECT_EQ(later.count, 1u);
}

TEST(WrongCodeCounter, RightCodeResetsTheCount) {
    WrongCodeCounter counter;
    for (int i = 0; i < 4; ++i) counter.check(1000 + i, wrong);
    EXPECT_EQ(counter.check(2000, right).outcome, PairOutcome::right_code);
    // The window start was cleared too, so the next wrong code opens a new one.
    EXPECT_EQ(counter.check(3000, wrong).count, 1u);
}

TEST(WrongCodeCounter, ParallelGuessesCannotPassTheLimit) {
    WrongCodeCounter counter;
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                counter.check(1'000'000, [&] {
                    ++checked;
                    std::this_thread::yield();
                    return false;
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(checked.load(), 5);
}

}  // namespace
}  // namespace orvel
