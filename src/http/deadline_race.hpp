#pragma once

// An asynchronous operation raced against a deadline, for the plain HTTP
// client's connects, writes and waits.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace orvel::http {

namespace race_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The first of the operation and the deadline to finish settles the race,
// the deadline by cancelling the operation. Both complete on a strand of
// their own, since the caller's executor may be run by several threads, and
// the caller's own cancellation is handed over on that strand too. (A
// parallel group would hand its children to other threads while it still
// registered itself with its caller, and could complete before that.)
template <class T, class Handler>
struct Race {
    Race(asio::strand<asio::any_io_executor> strand, Clock::time_point deadline, Handler h)
        : turns(std::move(strand)), timer(turns, deadline), handler(std::move(h)) {}
    asio::strand<asio::any_io_executor> turns;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;  // the operation's
    Handler handler;
    bool timed_out = false;
    // The operation has completed. A deadline that passed just before (its
    // wait already done, so cancelling the timer can't stop it) and the
    // caller's own cancellation must then leave the operation alone: the
    // caller may already have destroyed what it ran on.
    bool settled = false;
};

template <class T, class Handler, class Start>
void start_race(Handler handler, const asio::any_io_executor& ex, Clock::time_point deadline, Start& start) {
    using State = Race<T, Handler>;
    auto turns = asio::make_strand(ex);
    auto state = std::make_shared<State>(turns, deadline, std::move(handler));
    auto callers = asio::get_associated_cancellation_slot(state->handler);
    if (callers.is_connected()) {
        auto forward = [weak = std::weak_ptr<State>(state), turns](asio::cancellation_type_t type) {
            asio::dispatch(turns, [weak, type] {
                if (auto s = weak.lock(); s && !s->settled) s->cancel.emit(type);
            });
        };
        callers.template emplace<decltype(forward)>(std::move(forward));
    }
    start(asio::bind_cancellation_slot(
        state->cancel.slot(), asio::bind_executor(turns, [state](auto... results) {
            state->settled = true;
            state->cancel.slot().clear();
            state->timer.cancel();
            std::optional<T> outcome;
            if (!state->timed_out) outcome.emplace(std::move(results)...);
            auto to = asio::get_associated_executor(state->handler);
            asio::dispatch(to, [h = std::move(state->handler), outcome = std::move(outcome)]() mutable {
                // The caller's slot would otherwise keep the forwarder, and
                // through it this race's state and strand, until the caller's
                // next operation takes the slot.
                auto slot = asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(std::move(outcome));
            });
        })));
    state->timer.async_wait(asio::bind_executor(turns, [state](boost::system::error_code ec) {
        if (ec || state->settled) return;
        state->timed_out = true;
        state->cancel.emit(asio::cancellation_type::all);
    }));
}

}  // namespace race_detail

// The result of the operation that `start(token)` starts, or nothing when
// `deadline` passes first.
template <class T, class Start>
Task<std::optional<T>> before(std::optional<std::chrono::steady_clock::time_point> deadline, Start start) {
    namespace asio = boost::asio;
    if (!deadline) co_return co_await start(asio::as_tuple(asio::use_awaitable));
    auto ex = co_await asio::this_coro::executor;
    const auto at = *deadline;
    auto initiate = [&ex, at, &start](auto handler) { race_detail::start_race<T>(std::move(handler), ex, at, start); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace orvel::http
