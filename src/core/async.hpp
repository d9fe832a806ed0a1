#pragma once
// The asynchronous runtime: one io_context run by a few threads, and one pool
// for blocking work (child processes, file scans, desktop automation).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvel {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking jobs. It starts with one thread and
// grows as run_blocking hands it jobs, up to a cap, so an idle program holds
// one waiting thread instead of a full pool; a thread that found nothing to
// do for 30 seconds leaves again. Jobs posted to it directly run on whichever
// thread is free (run_blocking keeps one spare for them).
asio::io_context& blocking_pool();

class ConnectionLoops;

// An io_context whose services can be shut down ahead of its destruction: a
// runtime shuts down all its contexts first, so that what one context still
// holds of another when it goes (a connection of a loop kept by the main
// context's server, say) is let go while both still stand.
class OwnedContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
};

// Owns the io_context and the threads that run it, and beside it as many
// connection loops (see ConnectionLoops).
class Runtime {
public:
    // `loops` connection loops: by default one for each processor, and no
    // fewer than four (their threads start only as connections come).
    explicit Runtime(unsigned threads = 4, unsigned loops = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }
    // Stops the loops and joins their threads; safe to call twice.
    void stop();

private:
    OwnedContext m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    // Declared after m_io: gone before it, so nothing on the loops outlives
    // the main context's services.
    std::unique_ptr<ConnectionLoops> m_loops;
};

// How busy a connection loop is (async.cpp).
struct LoopLoad;

// A connection's place on a connection loop: the loop counts it as one of
// its connections for as long as the seat is held. Empty for an executor
// that has no loops.
class LoopSeat {
public:
    LoopSeat() = default;
    LoopSeat(asio::any_io_executor executor, std::shared_ptr<LoopLoad> load);
    LoopSeat(LoopSeat&&) noexcept = default;
    LoopSeat& operator=(LoopSeat&& other) noexcept;
    LoopSeat(const LoopSeat&) = delete;
    LoopSeat& operator=(const LoopSeat&) = delete;
    ~LoopSeat();

    const asio::any_io_executor& executor() const { return m_executor; }
    // Whether the seat is on a connection loop, whose one thread runs every
    // handler in turn: what runs there needs no strand of its own.
    bool on_one_thread() const { return m_load != nullptr; }

private:
    void leave();
    asio::any_io_executor m_executor;
    std::shared_ptr<LoopLoad> m_load;
};

// Event loops of one thread each, for work that should stay on one thread
// from start to end: a connection of the local server, from its request
// through the upstream answer back to its client, then runs without a
// hand-over between threads (each costs a wake-up). The first loop also
// takes the new connections. A new connection goes to the loop that holds
// the fewest: on a tie to the accepting loop, which serves it without waking
// another thread, else to the one whose last connection ended last, whose
// memory is still in the processor's caches (a round of all the loops would
// have lost it).
// Many connections at once still spread over all of them. A loop's thread
// starts when the loop is first handed out, so an idle program holds none.
//
// A Runtime offers its loops as a service of its io_context: code that is
// given the runtime's executor finds them with `connection_loop_for`.
class ConnectionLoops {
public:
    explicit ConnectionLoops(unsigned count);
    ~ConnectionLoops();
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    // A seat on the loop the next connection should go to (see above); none
    // once stopped.
    std::optional<LoopSeat> next();
    // The loop that takes new connections, serves those it keeps and hands
    // the others on: one thread, so that taking one wakes nothing else (a
    // context of several threads wakes a second one for each event it
    // sees). Started when first asked for; none once stopped.
    std::optional<asio::any_io_executor> accepting();
    // Stops the loops and joins their threads; safe to call twice.
    void stop();
    // Shuts the loops' services down (after stop).
    void shut_down();

private:
    struct Loop;
    // `loop` with its thread running.
    static Loop& started(Loop& loop);
    std::mutex m_lock;
    bool m_stopped = false;
    std::vector<std::unique_ptr<Loop>> m_loops;  // the first one accepts
};

// Where a connection arriving on `ex`'s context should run: a seat on a loop
// of the runtime that owns the context, or `ex` itself when the context has
// none (a test's own io_context).
LoopSeat connection_loop_for(const asio::any_io_executor& ex);

// Where a listener given `ex` takes its connections: the accepting loop of
// the runtime that owns the context, or `ex` itself when it has none.
struct AcceptingLoop {
    asio::any_io_executor executor;
    // Whether it is a connection loop, whose one thread runs every handler
    // in turn (`ex` may be run by several).
    bool one_thread = false;
};
AcceptingLoop accepting_loop_for(const asio::any_io_executor& ex);

namespace detail {

// Whether a blocking job may still hand its answer to its caller's context.
// The context closes it as it starts to go away; a job that finishes later
// must not touch the context at all.
struct ReturnGate {
    std::mutex lock;
    bool open = true;
};

class BlockingReturns final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit BlockingReturns(asio::execution_context& context)
        : asio::execution_context::service(context), m_gate(std::make_shared<ReturnGate>()) {}
    std::shared_ptr<ReturnGate> gate() const { return m_gate; }

private:
    void shutdown() override {
        std::lock_guard guard(m_gate->lock);
        m_gate->open = false;
    }
    std::shared_ptr<ReturnGate> m_gate;
};

// Keeps `answer` for the rest of the process, never run and never destroyed:
// both would reach into the context that is gone.
template <class Answer>
void keep_unanswered(Answer answer) {
    static std::mutex lock;
    static auto* kept = new std::vector<void*>;
    std::lock_guard guard(lock);
    kept->push_back(new Answer(std::move(answer)));
}

template <class R>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

// Counts a job of run_blocking in and out; a job counted in while no thread
// of the pool is spare starts one more (below the cap).
void blocking_job_begins();
void blocking_job_ends();
// Threads the pool runs on now.
std::size_t blocking_pool_threads();
// How long a pool thread beyond the first waits for work before it leaves.
void set_blocking_idle_limit(std::chrono::milliseconds limit);
}  // namespace detail

namespace detail {

// The caller's side of one blocking job: its answer until it is given, with
// the work guard and the time-limit timer that go with it. Whoever takes the
// answer first gives it: the job when it ends, the timer when the limit
// passes, or the caller's own cancellation.
template <class Handler, class Work>
struct BlockingAnswer {
    struct Taken {
        Handler handler;
        Work work;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::mutex lock;
    std::optional<Taken> waiting;

    std::optional<Taken> take() {
        std::lock_guard guard(lock);
        std::optional<Taken> taken = std::move(waiting);
        waiting.reset();
        return taken;
    }
    bool given() {
        std::lock_guard guard(lock);
        return !waiting;
    }
};

// Gives `outcome` to the caller on its own executor. The timer is let go
// there too: it belongs to that context, and is cancelled so that it keeps
// nothing waiting.
template <class Taken, class Outcome>
void answer_caller(Taken taken, Outcome outcome) {
    auto target = taken.work.get_executor();
    asio::post(target, [taken = std::move(taken), outcome = std::move(outcome)]() mutable {
        taken.timer->cancel();
        taken.timer.reset();
        std::move(taken.handler)(std::move(outcome));
        taken.work.reset();
    });
}

std::string overran_text(std::chrono::milliseconds limit);

}  // namespace detail

// A blocking job has its caller's answer within this long, whatever the job
// itself does.
inline constexpr std::chrono::milliseconds k_blocking_job_limit = std::chrono::minutes(2);

// What the caller of run_blocking gets when its job overran its time limit.
// The job itself goes on to its end on the pool; its outcome is dropped.
class BlockingJobOverran : public std::runtime_error {
public:
    explicit BlockingJobOverran(std::chrono::milliseconds limit) : std::runtime_error(detail::overran_text(limit)) {}
};

// Runs `fn` on the blocking pool; the caller resumes on its own executor.
// An exception thrown by `fn` is rethrown in the caller; a job still running
// (or still waiting for a thread) after `limit` throws BlockingJobOverran
// there instead, so no caller waits for ever on a job that hangs. A job
// given up on before its turn came never runs.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn, std::chrono::milliseconds limit = k_blocking_job_limit) {
    using R = std::invoke_result_t<F>;
    using Outcome = detail::BlockingOutcome<R>;
    auto init = [](auto handler, F job, std::chrono::milliseconds limit) {
        auto ex = asio::get_associated_executor(handler);
        auto gate = asio::use_service<detail::BlockingReturns>(asio::query(ex, asio::execution::context)).gate();
        auto work = asio::make_work_guard(ex);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto timer = std::make_shared<asio::steady_timer>(ex, limit);
        using Answer = detail::BlockingAnswer<decltype(handler), decltype(work)>;
        auto answer = std::make_shared<Answer>();
        answer->waiting.emplace(typename Answer::Taken{std::move(handler), std::move(work), timer});
        // Both run on the caller's executor, which is still there.
        timer->async_wait([answer, limit](boost::system::error_code ec) {
            if (ec) return;
            auto taken = answer->take();
            if (!taken) return;
            Outcome outcome;
            outcome.error = std::make_exception_ptr(BlockingJobOverran(limit));
            detail::answer_caller(std::move(*taken), std::move(outcome));
        });
        if (slot.is_connected()) {
            slot.assign([answer](asio::cancellation_type) {
                auto taken = answer->take();
                if (!taken) return;
                Outcome outcome;
                outcome.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                detail::answer_caller(std::move(*taken), std::move(outcome));
            });
        }
        detail::blocking_job_begins();
        asio::post(blocking_pool(), [answer, job = std::move(job), gate = std::move(gate)]() mutable {
            if (answer->given()) {
                detail::blocking_job_ends();
                return;
            }
            Outcome outcome;
            {
                // What the job holds is let go before its caller hears of it:
                // a temporary file it kept is gone by the time the caller
                // answers its own client.
                F running = std::move(job);
                try {
                    if constexpr (std::is_void_v<R>) {
                        running();
                    } else {
                        outcome.value.emplace(running());
                    }
                } catch (...) {
                    outcome.error = std::current_exception();
                }
            }
            detail::blocking_job_ends();
            auto taken = answer->take();
            // Answered already (the limit passed): the outcome is dropped.
            if (!taken) return;
            // The work guard travels with the answer: once this job has handed
            // it over, nothing here refers to the caller's io_context, which
            // may be gone as soon as the caller has its answer. A context that
            // is already going away gets nothing: the gate holds its shutdown
            // until the hand-over is done, or tells the job it came too late.
            std::lock_guard guard(gate->lock);
            if (!gate->open) {
                detail::keep_unanswered(std::move(*taken));
                return;
            }
            detail::answer_caller(std::move(*taken), std::move(outcome));
        });
    };
    Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        init, asio::use_awaitable, std::move(fn), limit);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Starts a background task; an exception that escapes it is reported on the
// error output instead of being lost.
void spawn_task(asio::any_io_executor ex, Task<void> task, const char* name);

}  // namespace orvel
