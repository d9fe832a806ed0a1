#pragma once
// Runs one coroutine on a runtime from a test's thread and waits for it,
// bounded in real time.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"

namespace orvel::test {

template <class T>
T run_task(Runtime& runtime, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto done = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("the task did not finish in time");
    return done.get();
}

}  // namespace orvel::test
