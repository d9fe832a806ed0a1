#include "core/async.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace orvel {

namespace {

// Blocking jobs wait on child processes and dialogs; give them room, but only
// once they come: most of the day none runs at all.
constexpr std::size_t k_blocking_threads_max = 32;

// A context run by threads that join it one by one as the jobs in flight need
// them, and leave again once they have found nothing to do for a while, down
// to one: after a burst the program goes back to its idle size. All of them
// are joined when the process ends.
class GrowingPool {
public:
    GrowingPool() : m_guard(asio::make_work_guard(m_io)) {
        std::lock_guard guard(m_lock);
        grow_locked();
    }
    ~GrowingPool() {
        m_io.stop();
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(m_lock);
            threads = std::move(m_threads);
        }
        for (auto& t : threads) t.join();
    }
    asio::io_context& pool() { return m_io; }

    void job_begins() {
        std::lock_guard guard(m_lock);
        ++m_jobs;
        // One thread more than the counted jobs, so a job posted straight to
        // the pool or a timer on it never waits behind them.
        if (m_jobs + 1 > m_running && m_running < k_blocking_threads_max) grow_locked();
    }
    void job_ends() {
        std::lock_guard guard(m_lock);
        --m_jobs;
    }
    std::size_t threads() {
        std::lock_guard guard(m_lock);
        return m_running;
    }
    // The next thread to leave goes once the new limit has passed.
    void set_idle_limit(std::chrono::milliseconds limit) {
        std::lock_guard guard(m_lock);
        m_idle_limit = limit;
        if (m_retiring) arm_retire_locked();
    }

private:
    void grow_locked() {
        // Threads that left are joined here (they are at their end or nearly).
        std::erase_if(m_threads, [this](std::thread& t) {
            if (!std::erase(m_left, t.get_id())) return false;
            t.join();
            return true;
        });
        ++m_running;
        m_threads.emplace_back([this] { work(); });
        if (m_running > 1 && !m_retiring) arm_retire_locked();
    }

    // Threads wait for work without a time limit, so an idle pool never wakes
    // on its own: a thread beyond the first leaves when the retire timer
    // finds the pool idle (its handler runs on the thread that then leaves),
    // one each idle limit, down to one thread more than the running jobs.
    void arm_retire_locked() {
        m_retiring = true;
        m_retire.expires_after(m_idle_limit);
        m_retire.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            std::lock_guard guard(m_lock);
            if (m_running > 1 && m_running > m_jobs + 1) {
                --m_running;
                m_leaving.push_back(std::this_thread::get_id());
            }
            if (m_running > 1) arm_retire_locked();
            else m_retiring = false;
        });
    }

    void work() {
        while (!m_io.stopped()) {
            m_io.run_one();
            std::lock_guard guard(m_lock);
            if (std::erase(m_leaving, std::this_thread::get_id())) {
                // Joined by the next growth: nothing here takes the lock again.
                m_left.push_back(std::this_thread::get_id());
                return;
            }
        }
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::chrono::milliseconds m_idle_limit{std::chrono::seconds(30)};
    std::mutex m_lock;
    asio::steady_timer m_retire{m_io};
    bool m_retiring = false;
    std::size_t m_jobs = 0;
    std::size_t m_running = 0;
    std::vector<std::thread> m_threads;
    // Told to leave by the retire timer, and gone (or at their end).
    std::vector<std::thread::id> m_leaving;
    std::vector<std::thread::id> m_left;
};

GrowingPool& growing_pool() {
    static GrowingPool pool;
    return pool;
}

}  // namespace

asio::io_context& blocking_pool() { return growing_pool().pool(); }

namespace detail {
void blocking_job_begins() { growing_pool().job_begins(); }
void blocking_job_ends() { growing_pool().job_ends(); }
std::size_t blocking_pool_threads() { return growing_pool().threads(); }
void set_blocking_idle_limit(std::chrono::milliseconds limit) { growing_pool().set_idle_limit(limit); }

std::string overran_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("it took longer than {} seconds", limit.count() / 1000);
    return fmt::format("it took longer than {} ms", limit.count());
}
}  // namespace detail

namespace {

// How a runtime's io_context leads to its connection loops. Cleared when the
// runtime stops, so nothing is handed a loop that is going away.
class LoopsOfContext final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopsOfContext(asio::execution_context& context) : asio::execution_context::service(context) {}

    void set(ConnectionLoops* loops) {
        std::lock_guard guard(m_lock);
        m_loops = loops;
    }
    std::optional<LoopSeat> next() {
        std::lock_guard guard(m_lock);
        if (!m_loops) return std::nullopt;
        return m_loops->next();
    }
    std::optional<asio::any_io_executor> accepting() {
        std::lock_guard guard(m_lock);
        if (!m_loops) return std::nullopt;
        return m_loops->accepting();
    }

private:
    void shutdown() override { set(nullptr); }
    std::mutex m_lock;
    ConnectionLoops* m_loops = nullptr;
};

// How long a loop keeps looking for more work after its last handler before
// its thread sleeps. A thread that sleeps must be woken by the kernel when
// the next packet comes, which costs both sides far more on a virtual
// machine than a few quick looks; an answer from a local upstream comes
// within this window. Past it, an idle loop sleeps as before.
constexpr auto k_loop_spin = std::chrono::microseconds(100);

void run_loop(asio::io_context& io) {
    using Clock = std::chrono::steady_clock;
    auto last_work = Clock::now();
    while (!io.stopped()) {
        if (io.poll() > 0) {
            last_work = Clock::now();
            continue;
        }
        if (Clock::now() - last_work < k_loop_spin) {
            // Whatever waits for this processor goes first: an upstream that
            // the kernel woke here would otherwise answer only once the
            // looking is over.
            std::this_thread::yield();
            continue;
        }
        io.run_one();
        last_work = Clock::now();
    }
}

}  // namespace

// A loop's connections now, and when the last of them ended (a count shared
// by all the loops of a runtime).
struct LoopLoad {
    explicit LoopLoad(std::shared_ptr<std::atomic<std::uint64_t>> ends) : ends(std::move(ends)) {}
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> last_end{0};
    std::shared_ptr<std::atomic<std::uint64_t>> ends;
};

struct ConnectionLoops::Loop {
    // One thread: asio then queues what the loop posts to itself without
    // waking anyone.
    OwnedContext io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread;
    // Shared with its seats, which may outlive the loops.
    std::shared_ptr<LoopLoad> load;
};

LoopSeat::LoopSeat(asio::any_io_executor executor, std::shared_ptr<LoopLoad> load)
    : m_executor(std::move(executor)), m_load(std::move(load)) {
    if (m_load) m_load->connections.fetch_add(1, std::memory_order_relaxed);
}

LoopSeat& LoopSeat::operator=(LoopSeat&& other) noexcept {
    if (this != &other) {
        leave();
        m_executor = std::move(other.m_executor);
        m_load = std::move(other.m_load);
    }
    return *this;
}

LoopSeat::~LoopSeat() { leave(); }

void LoopSeat::leave() {
    if (!m_load) return;
    m_load->last_end.store(m_load->ends->fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_load->connections.fetch_sub(1, std::memory_order_relaxed);
    m_load.reset();
}

ConnectionLoops::ConnectionLoops(unsigned count) {
    auto ends = std::make_shared<std::atomic<std::uint64_t>>(0);
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        m_loops.push_back(std::make_unique<Loop>());
        m_loops.back()->load = std::make_shared<LoopLoad>(ends);
    }
}

ConnectionLoops::Loop& ConnectionLoops::started(Loop& loop) {
    if (!loop.thread.joinable()) loop.thread = std::thread([&loop] { run_loop(loop.io); });
    return loop;
}

ConnectionLoops::~ConnectionLoops() { stop(); }

std::optional<LoopSeat> ConnectionLoops::next() {
    std::lock_guard guard(m_lock);
    if (m_stopped) return std::nullopt;
    // The first loop is the accepting one: it wins a tie. Only seats change
    // what the loops show, so a look that takes no connection (the accept
    // found none waiting) leaves the next choice as it was.
    const auto connections = [](const Loop& loop) { return loop.load->connections.load(std::memory_order_relaxed); };
    const auto last_end = [](const Loop& loop) { return loop.load->last_end.load(std::memory_order_relaxed); };
    Loop* chosen = m_loops.front().get();
    std::size_t fewest = connections(*chosen);
    for (auto& loop : m_loops) {
        const std::size_t load = connections(*loop);
        const bool later = chosen != m_loops.front().get() && last_end(*loop) > last_end(*chosen);
        if (load < fewest || (load == fewest && later)) {
            chosen = loop.get();
            fewest = load;
        }
    }
    return LoopSeat(started(*chosen).io.get_executor(), chosen->load);
}

std::optional<asio::any_io_executor> ConnectionLoops::accepting() {
    std::lock_guard guard(m_lock);
    if (m_stopped) return std::nullopt;
    return started(*m_loops.front()).io.get_executor();
}

void ConnectionLoops::stop() {
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
    }
    // The accepting loop first: it hands connections to the others.
    for (auto& loop : m_loops) {
        loop->guard.reset();
        loop->io.stop();
        if (loop->thread.joinable()) loop->thread.join();
    }
}

void ConnectionLoops::shut_down() {
    for (auto& loop : m_loops) loop->io.shut_down();
}

LoopSeat connection_loop_for(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<LoopsOfContext>(context)) return LoopSeat(ex, nullptr);
    auto seat = asio::use_service<LoopsOfContext>(context).next();
    if (!seat) return LoopSeat(ex, nullptr);
    return std::move(*seat);
}

AcceptingLoop accepting_loop_for(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<LoopsOfContext>(context)) return {ex, false};
    auto loop = asio::use_service<LoopsOfContext>(context).accepting();
    if (!loop) return {ex, false};
    return {std::move(*loop), true};
}

Runtime::Runtime(unsigned threads, unsigned loops) : m_guard(asio::make_work_guard(m_io)) {
    if (threads == 0) threads = 1;
    if (loops == 0) loops = std::max(4u, std::thread::hardware_concurrency());
    m_loops = std::make_unique<ConnectionLoops>(loops);
    asio::make_service<LoopsOfContext>(m_io).set(m_loops.get());
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() {
    stop();
    // Every context's handlers and I/O objects go while every context's
    // services still stand; the contexts themselves go after.
    m_loops->shut_down();
    m_io.shut_down();
}

void Runtime::stop() {
    // The loops first: their connections may still wait on the main context.
    asio::use_service<LoopsOfContext>(m_io).set(nullptr);
    m_loops->stop();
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
