#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/chat_text.hpp"
#include "core/clock.hpp"
#include "app/orvel_folders.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;

TEST(MessageText, StringsAndPartLists) {
    const std::pair<json, std::string> cases[] = {
        {json("  keep my blanks  "), "  keep my blanks  "},
        {json::parse(R"([{"type":"text","text":"one"},{"type":"image_url","image_url":{"url":"x"}},
                         {"type":"text","text":"two"}])"),
         "one\ntwo"},
        {json::parse(R"([{"type":"file","text":"typeless too"}])"), "typeless too"},
        {json::parse(R"([{"type":"text","text":5}])"), ""},
        {json::parse(R"({"type":"text","text":"an object"})"), ""},
        {json::parse(R"([{"type":"image_url"}])"), ""},
        {json::parse(R"(["bare", {"text":"a"}, {"text":""}, {"text":"b"}])"), "a\n\nb"},
        {json(nullptr), ""},
        {json(3), ""},
    };
    for (const auto& [content, text] : cases) EXPECT_EQ(message_text(content), text) << content.dump();
}

TEST(AttachmentsDir, SettingThenProfile) {
    test::ScopedEnv profile("USERPROFILE", "/home/someone");
    EXPECT_EQ(attachments_dir("  /data/replies \t"), std::filesystem::path("/data/replies"));
    EXPECT_EQ(attachments_dir(""), std::filesystem::path("/home/someone/Orvel/attachments"));
    EXPECT_EQ(attachments_dir(" \u3000 "), std::filesystem::path("/home/someone/Orvel/attachments"));
    test::ScopedEnv no_profile("USERPROFILE", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(attachments_dir(""), std::filesystem::path("./Orvel/attachments"));
}

TEST(Clock, NowIsWallTimeInMilliseconds) {
    auto t = now_ms();
    EXPECT_GT(t, 1'700'000'000'000);
    EXPECT_LT(t, 4'102'444'800'000);
}

TEST(FakeClock, SleepersWakeOnlyWhenVirtualTimeArrives) {
    FakeClock clock(1000);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_ms(60'000);
        woke = true;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(59'999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    clock.advance(1);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.now_ms(), 61'000);
    EXPECT_EQ(clock.waits(), std::vector<std::int64_t>{60'000});
}

TEST(FakeClock, CoroutineWaitsResumeOnTheirExecutor) {
    FakeClock clock;
    Runtime rt(2);
    std::atomic<int> stage{0};
    spawn_task(rt.executor(), [](FakeClock& c, std::atomic<int>& s) -> Task<void> {
        co_await c.wait_ms(180'000);
        s = 1;
        co_await c.wait_ms(1'800'000);
        s = 2;
    }(clock, stage), "test");
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(180'000);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(stage, 1);
    clock.advance(1'800'000);
    for (int i = 0; i < 200 && stage != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stage, 2);
}

TEST(FakeClock, AWaitThatLosesARaceEndsAtOnce) {
    FakeClock clock;
    Runtime rt(2);
    using Outcome = std::promise<std::pair<std::size_t, std::size_t>>;
    auto done = std::make_shared<Outcome>();
    auto outcome = done->get_future();
    auto race = [](FakeClock& c, std::shared_ptr<Outcome> d) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        // The quick side wins; the long wait is cancelled rather than left for virtual time.
        auto quick = c.wait_ms(10);
        auto slow = c.wait_ms(300'000);
        auto first = co_await (std::move(quick) || std::move(slow));
        d->set_value({first.index(), c.sleepers()});
    };
    spawn_task(rt.executor(), race(clock, done), "test");
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(10);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [winner, left] = outcome.get();
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(left, 0u) << "the cancelled wait sleeps no more";
}

TEST(Runtime, RunBlockingReturnsValuesAndExceptions) {
    Runtime rt(1);
    // Shared with the task: the setter may still be inside set_value when the
    // test has its answer, so the promise must not die with the test's frame.
    auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto future = done->get_future();
    spawn_task(rt.executor(), [](std::shared_ptr<std::promise<std::pair<int, std::string>>> p) -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto thread_id = [] { return std::this_thread::get_id(); };
        auto where = co_await run_blocking(thread_id);
        auto answer = [] { return 42; };
        int v = co_await run_blocking(answer);
        std::string err;
        try {
            auto boom = []() -> int { throw std::runtime_error("boom"); };
            co_await run_blocking(boom);
        } catch (const std::exception& e) {
            err = e.what();
        }
        auto nothing = [] {};
        co_await run_blocking(nothing);
        p->set_value({where != caller ? v : -1, err});
    }(done), "test");
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [v, err] = future.get();
    EXPECT_EQ(v, 42);
    EXPECT_EQ(err, "boom");
    rt.stop();
}

// Jobs that wait for each other only finish when the pool runs them all at
// once: it has to grow to them, and it keeps a thread spare for a job posted
// to it directly while they wait.
TEST(Runtime, BlockingPoolGrowsToTheJobsInFlight) {
    constexpr int k_jobs = 6;
    Runtime rt(1);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::promise<int>>();
    auto result = finished->get_future();
    auto all_done = std::make_shared<std::atomic<int>>(0);
    auto direct = std::make_shared<std::promise<void>>();
    auto direct_ran = direct->get_future();
    for (int i = 0; i < k_jobs; ++i) {
        auto meet = [arrived] {
            ++*arrived;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (*arrived < k_jobs && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return arrived->load();
        };
        spawn_task(rt.executor(), [](auto job, auto done, auto out) -> Task<void> {
            int seen = co_await run_blocking(std::move(job));
            if (++*done == k_jobs) out->set_value(seen);
        }(meet, all_done, finished), "test");
    }
    // Posted while the jobs above wait for their last partner.
    asio::post(blocking_pool(), [direct] { direct->set_value(); });
    ASSERT_EQ(direct_ran.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), k_jobs);
    EXPECT_GE(detail::blocking_pool_threads(), static_cast<std::size_t>(k_jobs + 1));
    rt.stop();
}

// Threads that found nothing to do for the idle limit leave again, down to
// one, so a burst of jobs doesn't keep its threads for the program's life.
TEST(Runtime, BlockingPoolThreadsLeaveOnceIdle) {
    constexpr int k_burst = 8;
    Runtime rt(1);
    detail::set_blocking_idle_limit(std::chrono::milliseconds(100));
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < k_burst; ++i) {
        // Plain pointers: both outlive the tasks, which end before the test does.
        spawn_task(rt.executor(), [](const std::shared_future<void>* go, std::atomic<int>* count) -> Task<void> {
            co_await run_blocking([go] { go->wait_for(std::chrono::seconds(10)); });
            ++*count;
        }(&released, done.get()), "test");
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (detail::blocking_pool_threads() < k_burst + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(detail::blocking_pool_threads(), static_cast<std::size_t>(k_burst + 1));
    release->set_value();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((*done < k_burst || detail::blocking_pool_threads() > 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*done, k_burst);
    EXPECT_EQ(detail::blocking_pool_threads(), 1u);
    // What is left still serves, and grows again when asked.
    auto ran = std::make_shared<std::promise<int>>();
    auto answer = ran->get_future();
    spawn_task(rt.executor(), [](auto out) -> Task<void> {
        out->set_value(co_await run_blocking([] { return 5; }));
    }(ran), "test");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 5);
    detail::set_blocking_idle_limit(std::chrono::seconds(30));
    rt.stop();
}

// The runtime's connection loops: each a context of its own with one thread.
// A connection goes to the loop with the fewest, and of those to the
// accepting one, else to the one whose last connection ended last; a context
// without loops (a test's own) is its own loop, and a stopped runtime hands
// out none.
TEST(Runtime, ConnectionLoopsTakeTheFewestConnectionsEachOnAThreadOfItsOwn) {
    Runtime rt(1, 3);
    auto context_of = [](const LoopSeat& seat) { return &asio::query(seat.executor(), asio::execution::context); };
    auto thread_of = [](const LoopSeat& seat) {
        std::promise<std::thread::id> ran;
        auto id = ran.get_future();
        asio::post(seat.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
        EXPECT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return id.get();
    };
    std::vector<LoopSeat> seats;
    for (int i = 0; i < 3; ++i) seats.push_back(connection_loop_for(rt.executor()));
    std::set<asio::execution_context*> contexts;
    std::set<std::thread::id> threads;
    for (const auto& seat : seats) {
        contexts.insert(context_of(seat));
        EXPECT_NE(context_of(seat), &rt.io());
        auto id = thread_of(seat);
        EXPECT_EQ(thread_of(seat), id) << "a loop ran on two threads";
        threads.insert(id);
    }
    EXPECT_EQ(contexts.size(), 3u) << "three connections at once share a loop while another has none";
    EXPECT_EQ(threads.size(), 3u);

    auto* accepting = context_of(seats[0]);
    const AcceptingLoop listener = accepting_loop_for(rt.executor());
    EXPECT_EQ(&asio::query(listener.executor, asio::execution::context), accepting)
        << "the first connection goes to the loop that accepts it";
    EXPECT_TRUE(listener.one_thread);

    // Each loop holds one: the accepting loop takes the next.
    LoopSeat fourth = connection_loop_for(rt.executor());
    EXPECT_EQ(context_of(fourth), accepting);
    // A loop whose connection ended has the fewest again.
    auto* freed = context_of(seats[1]);
    seats[1] = LoopSeat();
    LoopSeat fifth = connection_loop_for(rt.executor());
    EXPECT_EQ(context_of(fifth), freed);
    // All ended: one after another, connections keep to the accepting loop.
    seats.clear();
    fourth = LoopSeat();
    fifth = LoopSeat();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(context_of(connection_loop_for(rt.executor())), accepting);
    // With the accepting loop busy, the one of the others whose last
    // connection ended last.
    LoopSeat busy = connection_loop_for(rt.executor());
    LoopSeat last = connection_loop_for(rt.executor());
    LoopSeat other = connection_loop_for(rt.executor());
    ASSERT_EQ(context_of(busy), accepting);
    auto* ended_last = context_of(other);
    last = LoopSeat();
    other = LoopSeat();
    EXPECT_EQ(context_of(connection_loop_for(rt.executor())), ended_last);
    // A seat still counts once it has moved.
    LoopSeat holder = std::move(busy);
    EXPECT_NE(context_of(connection_loop_for(rt.executor())), accepting);

    asio::io_context own;
    EXPECT_EQ(context_of(connection_loop_for(own.get_executor())), &own);
    EXPECT_FALSE(accepting_loop_for(own.get_executor()).one_thread);
    rt.stop();
    EXPECT_EQ(context_of(connection_loop_for(rt.executor())), &rt.io());
    EXPECT_FALSE(accepting_loop_for(rt.executor()).one_thread);
}

// A loop looks for more work for a moment after each handler, then sleeps:
// an idle loop burns no processor time, and work still reaches it at once.
TEST(Runtime, AnIdleConnectionLoopSleeps) {
    Runtime rt(1, 1);
    auto loop = connection_loop_for(rt.executor()).executor();
    auto ran_once = [&loop] {
        std::promise<void> ran;
        auto done = ran.get_future();
        asio::post(loop, [&ran] { ran.set_value(); });
        return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    ASSERT_TRUE(ran_once());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::clock_t before = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double used_ms = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(used_ms, 100.0) << "an idle loop kept its thread busy";
    EXPECT_TRUE(ran_once()) << "a sleeping loop was not woken by new work";
}

// A blocking job that outlives the runtime it answers to finds it gone and
// leaves it alone (the sanitized build catches any touch of it).
TEST(Runtime, AJobThatEndsAfterItsRuntimeLeavesItAlone) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    auto running = started.get_future();
    {
        Runtime rt(1);
        auto wait = [released, &started] {
            started.set_value();
            released.wait();
            return 7;
        };
        spawn_task(rt.executor(), [](auto job) -> Task<void> { (void)co_await run_blocking(std::move(job)); }(wait),
                   "test");
        ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    release.set_value();
    // A later job on a fresh runtime shows the pool went on working.
    Runtime again(1);
    std::promise<int> answered;
    auto answer = answered.get_future();
    spawn_task(again.executor(), [](std::promise<int>* out) -> Task<void> {
        auto seven = [] { return 7; };
        out->set_value(co_await run_blocking(seven));
    }(&answered), "test");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
}

}  // namespace
}  // namespace orvel
