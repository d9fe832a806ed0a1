#include "core/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>

namespace orvel {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        m_owner = other.m_owner;
        other.m_owner = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (m_owner) {
        m_owner->unlock();
        m_owner = nullptr;
    }
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_lock);
    if (m_held) return false;
    m_held = true;
    return true;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_lock()) co_return Guard(this);
    auto wait = [this](auto handler) {
        std::unique_lock lock(m_lock);
        if (!m_held) {
            // Freed between try_lock and here: take it and resume at once,
            // through the executor so that no stack grows.
            m_held = true;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        m_waiters.push_back(Waiter{std::move(ex), std::move(handler)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait, asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_lock lock(m_lock);
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // The lock passes straight to the next waiter: it stays held.
    auto next = std::move(m_waiters.front());
    m_waiters.pop_front();
    lock.unlock();
    asio::post(next.executor, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
}

}  // namespace orvel
