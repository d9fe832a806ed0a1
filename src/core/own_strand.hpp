#pragma once
// Runs a coroutine on a strand of its caller's executor.
//
// A parallel group (the awaitable operators || and &&, make_parallel_group)
// registers itself with its caller only after it has started its members.
// On a context run by several threads, a member can finish on another thread
// meanwhile, the group complete and its caller go on, while the launch still
// touches what the caller has since let go. Code that launches a group and
// may be called from such a context runs through here, so that the launch,
// the members and the caller's resumption all take turns on one strand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace orvel {

template <class T>
Task<T> on_own_strand(Task<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace orvel
