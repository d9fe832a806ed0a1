/*
 * Checks that TypedMessages accepts an id once per window of k_typed_message_ms, with the time
 * passed in as a plain number so that no test has to sleep, and that this still holds when several
 * threads call accept on the same object at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "app/typed_messages.hpp"

namespace orvel {
namespace {

TEST(TypedMessages, OneAcceptancePerIdFor600Seconds) {
    TypedMessages typed;
    const std::int64_t t0 = 5'000'000;
    EXPECT_TRUE(typed.accept("m1", t0));
    EXPECT_FALSE(typed.accept("m1", t0 + 1));
    EXPECT_TRUE(typed.accept("m2", t0 + 1));
    // The window counts from the accepted call at t0. The refused call at t0 + 1 doesn't extend
    // it, or the check one line further down would fail.
    EXPECT_FALSE(typed.accept("m1", t0 + k_typed_message_ms - 1));
    EXPECT_TRUE(typed.accept("m1", t0 + k_typed_message_ms)) << "600 s after it was taken it may come again";
    EXPECT_FALSE(typed.accept("m1", t0 + k_typed_message_ms + 1));
    // A delivery that failed lets the same message be typed again.
    typed.forget("m2");
    EXPECT_TRUE(typed.accept("m2", t0 + k_typed_message_ms + 2));
    typed.forget("unknown");
}

TEST(TypedMessages, TwoCopiesArrivingTogetherAreTakenOnce) {
    TypedMessages typed;
    constexpr int k_threads = 8;
    for (int round = 0; round < 200; ++round) {
        std::string id = "id-" + std::to_string(round);
        std::atomic<int> taken{0};
        std::barrier start(k_threads);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_threads; ++i) {
            threads.emplace_back([&] {
                // The barrier lets the eight threads go together, so that their accept calls
                // overlap as much as possible.
                start.arrive_and_wait();
                if (typed.accept(id, round)) ++taken;
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(taken.load(), 1) << id;
    }
}

}  // namespace
}  // namespace orvel
