#include "core/async.hpp"

#include <cstdio>

namespace orvel {

asio::thread_pool& blocking_pool() {
    // Blocking jobs wait on child processes and dialogs; give them room.
    static asio::thread_pool pool(32);
    return pool;
}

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
