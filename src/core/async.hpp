#pragma once
// The asynchronous runtime: one io_context run by a few threads, and one pool
// for blocking work (child processes, file scans, desktop automation).

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking jobs.
asio::thread_pool& blocking_pool();

// Owns the io_context and the threads that run it.
class Runtime {
public:
    explicit Runtime(unsigned threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }
    // Stops the loop and joins its threads; safe to call twice.
    void stop();

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

namespace detail {
template <class R>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};
}  // namespace detail

// Runs `fn` on the blocking pool; the caller resumes on its own executor.
// An exception thrown by `fn` is rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    using Outcome = detail::BlockingOutcome<R>;
    auto init = [](auto handler, F job) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                     work = std::move(work)]() mutable {
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                } else {
                    outcome.value.emplace(job());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // The work guard travels with the answer: once this job has handed
            // it over, nothing here refers to the caller's io_context, which
            // may be gone as soon as the caller has its answer.
            auto target = work.get_executor();
            asio::post(target, [handler = std::move(handler), outcome = std::move(outcome),
                                work = std::move(work)]() mutable {
                std::move(handler)(std::move(outcome));
                work.reset();
            });
        });
    };
    Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        init, asio::use_awaitable, std::move(fn));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Starts a background task; an exception that escapes it is reported on the
// error output instead of being lost.
void spawn_task(asio::any_io_executor ex, Task<void> task, const char* name);

}  // namespace orvel
