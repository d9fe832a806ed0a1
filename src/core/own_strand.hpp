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

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/one_shot.hpp"

namespace orvel {

template <class T>
Task<T> on_own_strand(Task<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Runs every task side by side on the caller's executor and returns when the
// last one has ended; a task's exception ends that task alone.
//
// Not a ranged parallel group: Boost 1.81's launch of one reads its vector of
// operations again after it has started the last one, and should the group
// end before the launch returns, the waiting coroutine is resumed and frees
// that vector under the launch's feet; nor does it need a strand. Here
// each task is spawned on its own with a handler that counts it down, the
// spawning is over before the caller waits, and the last handler wakes the
// caller through a one-shot channel, so nothing of the caller is touched
// after it resumes.
inline Task<void> run_all(std::vector<Task<void>> tasks) {
    if (tasks.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto all_ended = std::make_shared<OneShot<bool>>(ex, 1);
    auto left = std::make_shared<std::atomic<std::size_t>>(tasks.size());
    for (auto& task : tasks) {
        auto ended = [all_ended, left](std::exception_ptr) {
            if (left->fetch_sub(1) == 1) all_ended->try_send(boost::system::error_code(), true);
        };
        asio::co_spawn(ex, std::move(task), std::move(ended));
    }
    tasks.clear();
    (void)co_await all_ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace orvel
