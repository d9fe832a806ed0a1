#pragma once
// What the shared HTTP client keeps per event loop of its callers (the curl
// engine, the plain connections), found by the loop's execution context and
// closed as that context goes away, while what it waits with still exists.
// Private to the client's sources.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.hpp"

namespace orvel::http {

// The error texts that callers of the client may see from either path.
inline const char* const k_client_closed = "http client closed";
inline const char* const k_cancelled = "request cancelled";

// Something the client keeps for the callers of one event loop.
class LoopUser {
public:
    virtual ~LoopUser() = default;
    // Fails what is still in flight with "http client closed" and lets go of
    // the loop; later requests fail at once. Safe to call twice.
    virtual void close() = 0;
    virtual bool usable() = 0;
};

// The loop users of one execution context, closed as the context goes away.
class LoopRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    // False when the context is already going away.
    bool add(const std::shared_ptr<LoopUser>& user) {
        std::lock_guard guard(m_lock);
        if (m_gone) return false;
        std::erase_if(m_users, [](const std::weak_ptr<LoopUser>& e) { return e.expired(); });
        m_users.push_back(user);
        return true;
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<LoopUser>> users;
        {
            std::lock_guard guard(m_lock);
            m_gone = true;
            users.swap(m_users);
        }
        for (auto& weak : users)
            if (auto user = weak.lock()) user->close();
    }

    std::mutex m_lock;
    bool m_gone = false;
    std::vector<std::weak_ptr<LoopUser>> m_users;
};

// One `T` (a LoopUser) per execution context of the callers, made on first use.
template <class T>
class PerLoop {
public:
    // The one for callers on `ex`'s execution context, made with `make(loop)`
    // on first use, where `loop` runs on the context itself rather than on
    // the caller's strand and counts as no work; none once closing or the
    // context is going away.
    template <class Make>
    std::shared_ptr<T> get(const asio::any_io_executor& ex, Make make) {
        auto& context = asio::query(ex, asio::execution::context);
        std::lock_guard guard(m_lock);
        if (m_closed) return nullptr;
        // Only this context's one is asked whether it still works: the
        // others' may be busy on their own threads.
        for (auto& [known, user] : m_users)
            if (known == &context && user->usable()) return user;
        std::erase_if(m_users, [](const auto& entry) { return !entry.second->usable(); });
        asio::any_io_executor loop = ex;
        using LoopExecutor = asio::io_context::executor_type;
        if (auto* strand = ex.target<asio::strand<LoopExecutor>>()) loop = strand->get_inner_executor();
        std::shared_ptr<T> user = make(asio::prefer(loop, asio::execution::outstanding_work.untracked));
        // After the user: the services it waits with exist before the
        // registry, so the registry is shut down first, while they still work.
        if (!user || !user->usable() || !asio::use_service<LoopRegistry>(context).add(user)) return nullptr;
        m_users.emplace_back(&context, user);
        return user;
    }

    // Closes every one; later gets find none.
    void close() {
        std::vector<std::shared_ptr<T>> users;
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
            for (auto& [context, user] : m_users) users.push_back(std::move(user));
            m_users.clear();
        }
        for (auto& user : users) user->close();
    }

private:
    std::mutex m_lock;
    bool m_closed = false;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<T>>> m_users;
};

}  // namespace orvel::http
