#pragma once
// One run of a piece of work at a time, its outcome shared by every caller
// that asked for it while it ran.
//
// The first caller starts the work as a task of its own; callers that come
// while it runs wait for it instead of starting another, and all of them get
// its outcome (an exception is given to each of them). A caller that goes
// away does not end the run for the others. The next caller after the run
// ended starts a new one.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace orvel {

template <class T>
class SharedRun {
public:
    SharedRun() = default;
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

    // Joins the run under way, or starts `work` on the caller's executor when
    // none is; gives the run's outcome. The run's task refers to this object:
    // `work` keeps its owner alive until it ends.
    Task<T> join(std::function<Task<T>()> work) {
        std::shared_ptr<Run> run;
        bool lead = false;
        {
            std::lock_guard lock(m_lock);
            if (!m_current) {
                m_current = std::make_shared<Run>();
                lead = true;
            }
            run = m_current;
        }
        if (lead) {
            auto ex = co_await asio::this_coro::executor;
            spawn_task(ex, lead_run(this, run, std::move(work)), "shared_run");
        }
        auto wait = [run](auto handler) {
            std::unique_lock lock(run->lock);
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            if (run->done) {
                lock.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            run->waiters.push_back(Waiter{std::move(ex), std::move(handler)});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait, asio::use_awaitable);
        if (run->error) std::rethrow_exception(run->error);
        co_return *run->outcome;
    }

private:
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> resume;
    };
    struct Run {
        std::mutex lock;
        bool done = false;
        // Set before `done`, never changed after it.
        std::optional<T> outcome;
        std::exception_ptr error;
        std::vector<Waiter> waiters;
    };

    static Task<void> lead_run(SharedRun* self, std::shared_ptr<Run> run, std::function<Task<T>()> work) {
        std::optional<T> outcome;
        std::exception_ptr error;
        try {
            outcome.emplace(co_await work());
        } catch (...) {
            error = std::current_exception();
        }
        {
            // A caller from now on starts a new run.
            std::lock_guard lock(self->m_lock);
            if (self->m_current == run) self->m_current.reset();
        }
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(run->lock);
            run->outcome = std::move(outcome);
            run->error = error;
            run->done = true;
            waiters.swap(run->waiters);
        }
        for (auto& waiter : waiters)
            asio::post(waiter.executor, [resume = std::move(waiter.resume)]() mutable { std::move(resume)(); });
    }

    std::mutex m_lock;
    std::shared_ptr<Run> m_current;
};

}  // namespace orvel
