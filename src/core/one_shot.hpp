#pragma once
// A one-shot answer that a request waits for with a deadline: an approval of
// the person, a picture of the phone.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"

namespace orvel {

// Made with room for one value, so the answering side never waits.
template <class T>
using OneShot = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The value, or nothing when `ms` of `clock` passed first or the channel closed.
template <class T>
Task<std::optional<T>> receive_within(std::shared_ptr<OneShot<T>> channel, std::shared_ptr<Clock> clock,
                                      std::int64_t ms) {
    using namespace asio::experimental::awaitable_operators;
    auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto timeout = clock->wait_ms(ms);
    auto first = co_await (std::move(receive) || std::move(timeout));
    if (first.index() != 0) co_return std::nullopt;
    auto [ec, value] = std::move(std::get<0>(first));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
}

}  // namespace orvel
