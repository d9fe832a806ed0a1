/*
 * Tests a value that is reached only through its lock, from several threads and through each way
 * in: a function run under the lock, a guard object, a copy and a replacement. The threaded tests
 * check that changes are whole and that a held guard blocks readers; the last one checks return
 * values and const access.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.hpp"

namespace orvel {
namespace {

// Changes of several steps from many threads: none is lost and no reader sees
// one half done.
TEST(Guarded, ChangesFromManyThreadsAreWholeAndNoneIsLost) {
    struct Pair {
        int a = 0;
        int b = 0;
    };
    Guarded<Pair> pair;
    // Written by several threads at once, so it has to be atomic itself.
    std::atomic<bool> torn{false};
    constexpr int threads = 6, rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Even threads change the pair through with(), odd ones through a guard, so the
                // two ways must exclude each other as well.
                if (t % 2 == 0) {
                    pair.with([](Pair& p) {
                        ++p.a;
                        ++p.b;
                    });
                } else {
                    auto locked = pair.lock();
                    ++locked->a;
                    ++locked->b;
                }
                Pair seen = pair.copy();
                if (seen.a != seen.b) torn = true;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_FALSE(torn);
    // 6 threads of 2000 rounds give 12000; a lost update would leave less.
    EXPECT_EQ(pair.copy().a, threads * rounds);
    EXPECT_EQ(pair.copy().b, threads * rounds);
}

TEST(Guarded, ALockedGuardKeepsOthersOutUntilItGoes) {
    Guarded<std::string> text(std::string("before"));
    std::future<std::string> reader;
    {
        // The inner block ends the guard's life. Without it the reader would stay blocked and the
        // wait below would time out.
        auto locked = text.lock();
        reader = std::async(std::launch::async, [&] { return text.copy(); });
        EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "read while the guard held the lock";
        *locked = "after";
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "after");
}

TEST(Guarded, ReplaceGivesBackTheOldValueAndWithGivesWhatItsFunctionGives) {
    Guarded<std::vector<int>> list(std::vector<int>{1, 2});
    EXPECT_EQ(list.replace({3}), (std::vector<int>{1, 2}));
    EXPECT_EQ(list.with([](std::vector<int>& v) { return v.size(); }), 1u);
    const Guarded<std::vector<int>>& reader = list;
    EXPECT_EQ(reader.with([](const std::vector<int>& v) { return v.front(); }), 3);
    EXPECT_EQ(reader.lock()->front(), 3);
}

}  // namespace
}  // namespace orvel
