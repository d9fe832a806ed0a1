#include "core/async.hpp"

#include <cstdio>

namespace orvel {

namespace {

// Blocking jobs wait on child processes and dialogs; give them room, but only
// once they come: most of the day none runs at all.
constexpr std::size_t k_blocking_threads_max = 32;

// An asio pool with no threads of its own, whose threads join it one by one
// as the jobs in flight need them. Threads stay once started (an idle one
// waits without waking), and all of them are joined when the process ends.
class GrowingPool {
public:
    GrowingPool() { grow_locked(); }
    ~GrowingPool() {
        m_pool.stop();
        for (auto& t : m_threads) t.join();
    }
    asio::thread_pool& pool() { return m_pool; }

    void job_begins() {
        std::lock_guard guard(m_lock);
        ++m_jobs;
        // One thread more than the counted jobs, so a job posted straight to
        // the pool or a timer on it never waits behind them.
        if (m_jobs + 1 > m_threads.size() && m_threads.size() < k_blocking_threads_max) grow_locked();
    }
    void job_ends() {
        std::lock_guard guard(m_lock);
        --m_jobs;
    }
    std::size_t threads() {
        std::lock_guard guard(m_lock);
        return m_threads.size();
    }

private:
    void grow_locked() {
        m_threads.emplace_back([this] { m_pool.attach(); });
    }

    // Zero threads of its own: asio's pool then schedules for many threads
    // (one would make it assume a single thread).
    asio::thread_pool m_pool{0};
    std::mutex m_lock;
    std::size_t m_jobs = 0;
    std::vector<std::thread> m_threads;
};

GrowingPool& growing_pool() {
    static GrowingPool pool;
    return pool;
}

}  // namespace

asio::thread_pool& blocking_pool() { return growing_pool().pool(); }

namespace detail {
void blocking_job_begins() { growing_pool().job_begins(); }
void blocking_job_ends() { growing_pool().job_ends(); }
std::size_t blocking_pool_threads() { return growing_pool().threads(); }
}  // namespace detail

Runtime::Runtime(unsigned threads) : m_guard(asio::make_work_guard(m_io)) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    m_guard.reset();
    m_io.stop();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

void spawn_task(asio::any_io_executor ex, Task<void> task, const char* name) {
    asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            std::fprintf(stderr, "Orvel Desktop: task %s ended with an error: %s\n", name, err.what());
        } catch (...) {
            std::fprintf(stderr, "Orvel Desktop: task %s ended with an unknown error\n", name);
        }
    });
}

}  // namespace orvel
