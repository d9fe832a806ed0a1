// The blocking pool's time limit: a caller whose job hangs gets its answer
// (an error) when the limit passes, the job's late outcome is dropped, and a
// job that ends in time leaves nothing behind that keeps its context busy.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/async.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;

struct Answer {
    std::string error;
    int value = 0;
};

Task<void> await_job(std::shared_ptr<std::promise<Answer>> out, std::shared_future<void> release,
                     std::chrono::milliseconds limit) {
    Answer answer;
    auto job = [release] {
        // Bounded, so a broken test can't keep the pool thread for good.
        release.wait_for(30s);
        return 7;
    };
    try {
        answer.value = co_await run_blocking(std::move(job), limit);
    } catch (const std::exception& e) {
        answer.error = e.what();
    }
    out->set_value(answer);
}

TEST(BlockingLimit, AHangingJobAnswersItsCallerWhenTheLimitPasses) {
    Runtime rt(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    struct Case {
        std::chrono::milliseconds limit;
        const char* text;
    };
    const Case cases[] = {{200ms, "it took longer than 200 ms"}, {1s, "it took longer than 1 seconds"}};
    for (const auto& c : cases) {
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        spawn_task(rt.executor(), await_job(done, released, c.limit), "test");
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the caller still waits for its job";
        auto got = answer.get();
        EXPECT_EQ(got.error, c.text);
        EXPECT_EQ(got.value, 0);
    }
    // The jobs end later; nothing waits for them any more, and the pool
    // goes on answering.
    release.set_value();
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    spawn_task(rt.executor(), await_job(done, released, 10s), "test");
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto got = answer.get();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, 7);
    rt.stop();
}

// The limit's timer goes with the answer: a context that runs until it is out
// of work is out of it as soon as its quick job is done.
TEST(BlockingLimit, AJobThatEndsInTimeLeavesNoTimerBehind) {
    asio::io_context io;
    int seen = 0;
    auto task = [](int* out) -> Task<void> {
        auto quick = [] { return 3; };
        *out = co_await run_blocking(quick);
    };
    asio::co_spawn(io, task(&seen), asio::detached);
    auto started = std::chrono::steady_clock::now();
    io.run_for(20s);
    EXPECT_EQ(seen, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the context waited out the job's time limit";
}

}  // namespace
}  // namespace orvel
