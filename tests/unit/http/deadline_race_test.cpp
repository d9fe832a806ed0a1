// An operation raced against a deadline is never cancelled once it has
// completed: by then its caller may have destroyed the socket it ran on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/deadline_race.hpp"

namespace orvel::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// An operation that completes when the test says, and counts the
// cancellations that reach it after it completed.
struct FakeOperation {
    std::function<void(error_code)> finish;  // set once it started
    asio::cancellation_slot slot;            // where its cancellation comes
    bool done = false;
    int cancelled_after_done = 0;

    auto start() {
        return [this](auto token) {
            return asio::async_initiate<decltype(token), void(error_code)>(
                [this](auto handler) {
                    slot = asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected())
                        slot.assign([this](asio::cancellation_type) { cancelled_after_done += done; });
                    auto kept = std::make_shared<decltype(handler)>(std::move(handler));
                    finish = [kept](error_code ec) { std::move(*kept)(ec); };
                },
                token);
        };
    }
    void complete() {
        done = true;
        finish(error_code{});
    }
};

TEST(DeadlineRace, TheOperationWinsAndLaterCancellationsLeaveItAlone) {
    for (bool caller_cancels_after : {false, true}) {
        asio::io_context io;
        FakeOperation operation;
        asio::cancellation_signal callers;
        std::optional<std::optional<std::tuple<error_code>>> outcome;
        auto start = operation.start();
        race_detail::start_race<std::tuple<error_code>>(
            asio::bind_cancellation_slot(callers.slot(), [&](auto result) { outcome = std::move(result); }),
            io.get_executor(), std::chrono::steady_clock::now() + 10s, start);
        ASSERT_TRUE(operation.finish);
        // The operation's end goes to the race's strand first; the caller's
        // cancellation, given before the caller has the result, follows it there.
        operation.complete();
        if (caller_cancels_after) callers.emit(asio::cancellation_type::terminal);
        io.run_for(5s);
        ASSERT_TRUE(outcome) << caller_cancels_after;
        ASSERT_TRUE(*outcome) << "the operation finished first";
        EXPECT_FALSE(std::get<0>(**outcome));
        EXPECT_EQ(operation.cancelled_after_done, 0) << "cancelled after it ended: " << caller_cancels_after;
    }
}

TEST(DeadlineRace, TheDeadlineCancelsAnOperationStillRunning) {
    asio::io_context io;
    FakeOperation operation;
    std::optional<std::optional<std::tuple<error_code>>> outcome;
    auto race = [&]() -> Task<void> {
        outcome = co_await before<std::tuple<error_code>>(std::chrono::steady_clock::now() + 20ms, operation.start());
    };
    asio::co_spawn(io, race(), [](std::exception_ptr) {});
    while (!operation.finish && io.poll_one() > 0) {
    }
    ASSERT_TRUE(operation.finish);
    // The fake ends soon after its cancellation, as a socket's operation does.
    int cancelled = 0;
    ASSERT_TRUE(operation.slot.is_connected());
    operation.slot.assign([&](asio::cancellation_type) {
        ++cancelled;
        asio::post(io, [&] { operation.complete(); });
    });
    io.run_for(2s);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << "the deadline passed first";
    EXPECT_EQ(cancelled, 1);
}

// A race that ended, either way, holds nothing of its own: its state goes
// with it, not when its caller's next operation takes the caller's slot.
TEST(DeadlineRace, AnEndedRaceLeavesTheCallersSlotEmpty) {
    for (bool deadline_first : {false, true}) {
        asio::io_context io;
        FakeOperation operation;
        asio::cancellation_signal callers;
        bool answered = false;
        auto start = operation.start();
        auto deadline = std::chrono::steady_clock::now() + (deadline_first ? 10ms : 10s);
        race_detail::start_race<std::tuple<error_code>>(
            asio::bind_cancellation_slot(callers.slot(), [&](auto) { answered = true; }), io.get_executor(),
            deadline, start);
        ASSERT_TRUE(callers.slot().has_handler()) << "the caller's cancellation is passed on while it runs";
        if (deadline_first) {
            operation.slot.assign([&](asio::cancellation_type) { asio::post(io, [&] { operation.complete(); }); });
        } else {
            operation.complete();
        }
        io.run_for(2s);
        ASSERT_TRUE(answered) << deadline_first;
        EXPECT_FALSE(callers.slot().has_handler()) << deadline_first;
    }
}

}  // namespace
}  // namespace orvel::http
