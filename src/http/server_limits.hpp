#pragma once
// What the connections of one listener may take and share: the limits of
// each step, the body budgets and the watch that ends a step run over time.
// Private to the server's sources (server_session.cpp, server_listener.cpp);
// nothing here sees Beast.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "http/awaitable_result.hpp"
#include "http/server.hpp"
#include "platform/heap.hpp"

namespace orvel::http::serving {

using error_code = boost::system::error_code;

constexpr std::size_t k_header_limit = 64 * 1024;
// Bytes a client may send ahead while its stream runs before we stop reading them.
constexpr std::size_t k_pipelined_limit = 1024 * 1024;
// The most of a streamed request body handed over in one piece, and the least
// room a piece read through the parser (a chunked body) is given.
constexpr std::size_t k_body_piece = 1024 * 1024;
constexpr std::size_t k_least_body_piece = 4096;
constexpr std::size_t k_body_read = 64 * 1024;
// Room for a new connection's first read: its request has mostly come whole
// (a chat with its conversation runs to several KiB), and a head read into
// less would leave the body to a second read.
constexpr std::size_t k_first_read = 16 * 1024;
// Room for the reads of a kept-alive connection's next request, kept between
// its requests.
constexpr std::size_t k_next_read = 4096;
// How long a connection whose request was left unread is drained before it is
// closed, so that the client gets to read our answer instead of a reset.
constexpr auto k_linger = std::chrono::seconds(5);
// A request body this large, with the tree parsed from it, leaves megabytes
// behind in the allocator.
constexpr std::size_t k_release_after_body = 256 * 1024;
constexpr auto k_release_delay = std::chrono::seconds(1);
// So many connections at once leave megabytes of their sessions behind too.
constexpr std::size_t k_release_after_sessions = 256;
// How long the accept loop rests when the process is out of file handles and
// no idle connection could be closed to free one.
constexpr auto k_out_of_handles_pause = std::chrono::seconds(1);
// The same once idle connections were told to close: time for them to go.
constexpr auto k_handles_freed_pause = std::chrono::milliseconds(50);

using SteadyClock = std::chrono::steady_clock;

// Bytes of request bodies held at once, over all connections of a listener
// and by each address.
class BodyBudget {
public:
    BodyBudget(std::size_t capacity, std::size_t per_peer) : m_capacity(capacity), m_per_peer(per_peer) {}

    // `bytes` more for `peer`; false when they don't fit. `passed`: they
    // belong to the one small body that `peer` may hold past the budget.
    bool take(const std::string& peer, std::size_t bytes, bool passed = false) {
        std::lock_guard lock(m_lock);
        std::size_t& held = m_by_peer[peer];
        if (!passed && (m_used + bytes > m_capacity || held + bytes > m_per_peer)) {
            if (held == 0) m_by_peer.erase(peer);
            return false;
        }
        m_used += bytes;
        held += bytes;
        return true;
    }
    void give_back(const std::string& peer, std::size_t bytes) {
        std::lock_guard lock(m_lock);
        m_used -= bytes;
        auto held = m_by_peer.find(peer);
        if (held != m_by_peer.end() && (held->second -= bytes) == 0) m_by_peer.erase(held);
    }

    // An address with no small body of a let-in caller in hand may hold one
    // whatever the budget holds, so that the phone's next request never waits
    // on what other connections hold (its own large uploads among them); its
    // further small bodies must fit like any. True when `peer` gets that pass.
    bool pass_small(const std::string& peer) {
        std::lock_guard lock(m_lock);
        return m_passed.insert(peer).second;
    }
    void end_pass(const std::string& peer) {
        std::lock_guard lock(m_lock);
        m_passed.erase(peer);
    }

private:
    const std::size_t m_capacity;
    const std::size_t m_per_peer;
    std::mutex m_lock;
    std::size_t m_used = 0;
    std::map<std::string, std::size_t> m_by_peer;
    std::set<std::string> m_passed;
};

// One request body's part of a budget, given back when it is dropped.
class BodyShare {
public:
    // `small`, when given, is the budget of small bodies (up to k_small_body)
    // of callers let in by the access check; a body that grows past that size
    // moves to `budget`, which holds every other.
    BodyShare(std::shared_ptr<BodyBudget> budget, std::shared_ptr<BodyBudget> small, std::string peer)
        : m_budget(std::move(budget)), m_small(std::move(small)), m_peer(std::move(peer)) {}
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    ~BodyShare() { release(); }

    // Grows the share to cover a body of `bytes`; false when the budget can't.
    bool cover(std::size_t bytes) {
        if (bytes <= m_bytes) return true;
        if (m_small && bytes <= k_small_body) {
            if (m_bytes == 0) m_passed = m_small->pass_small(m_peer);
            if (!m_small->take(m_peer, bytes - m_bytes, m_passed)) return false;
            m_in_small = true;
        } else {
            if (!m_budget->take(m_peer, m_in_small ? bytes : bytes - m_bytes)) return false;
            leave_small();
        }
        m_bytes = bytes;
        return true;
    }
    void release() {
        if (!m_in_small && m_bytes > 0) m_budget->give_back(m_peer, m_bytes);
        leave_small();
        m_bytes = 0;
    }

private:
    void leave_small() {
        if (std::exchange(m_in_small, false)) m_small->give_back(m_peer, m_bytes);
        if (std::exchange(m_passed, false)) m_small->end_pass(m_peer);
    }

    std::shared_ptr<BodyBudget> m_budget;
    std::shared_ptr<BodyBudget> m_small;
    std::string m_peer;
    bool m_in_small = false;  // m_bytes are held in m_small
    bool m_passed = false;    // this body holds its address's pass of m_small
    std::size_t m_bytes = 0;
};

// How long a request body may still keep its client waiting: a grace at the
// start, then as long as the bytes that came so far at the lowest rate
// allowed. Only the time spent waiting on the client is counted.
class BodyPace {
public:
    explicit BodyPace(const ServerLimits& limits) : m_grace(limits.body_grace), m_rate(std::max<std::size_t>(limits.body_min_rate, 1)) {}

    std::chrono::milliseconds allowance() const {
        auto earned = m_grace + std::chrono::milliseconds(m_received * 1000 / m_rate);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(m_waited);
        return earned > waited ? earned - waited : std::chrono::milliseconds(0);
    }
    // One wait on the client that lasted since `start` and brought `bytes`.
    void waited(SteadyClock::time_point start, std::uint64_t bytes) {
        m_waited += SteadyClock::now() - start;
        m_received += bytes;
    }

private:
    std::chrono::milliseconds m_grace;
    std::uint64_t m_rate;
    SteadyClock::duration m_waited{0};
    std::uint64_t m_received = 0;
};

// Gives the memory of large requests back to the system once they are done;
// without it the allocator keeps what a burst of them freed, and a few bursts
// later holds hundreds of megabytes. A release waits a moment and serves every
// request that ends meanwhile: it locks the allocator's pools for up to a
// tenth of a second, so it never runs back to back under a stream of uploads.
class MemoryRelease : public std::enable_shared_from_this<MemoryRelease> {
public:
    void request() {
        if (m_queued.exchange(true)) return;
        // Counted as a job of the pool, so that a thread of it is there to
        // run the timer: the pool has none until its first job.
        detail::blocking_job_begins();
        auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), k_release_delay);
        timer->async_wait([self = shared_from_this(), timer](const error_code&) {
            // A request that ends while this one runs queues the next.
            self->m_queued = false;
            platform::release_free_memory();
            detail::blocking_job_ends();
        });
    }

private:
    std::atomic<bool> m_queued{false};
};

// The time by which the step a connection is in must be done. Its owner arms
// it before each wait on the client and disarms it after; the watch closes
// the connection when an armed time passes.
class Deadline {
public:
    explicit Deadline(asio::any_io_executor ex) : m_timer(ex, SteadyClock::time_point::max()) {}

    void arm(std::chrono::milliseconds limit) {
        m_due = SteadyClock::now() + limit;
        // A later time is found when the timer fires; only an earlier one moves it.
        if (m_timer.expiry() > m_due) {
            m_timer.expires_at(m_due);
            if (m_on_passed && !m_waiting) wait();
        }
    }
    void disarm() { m_due = SteadyClock::time_point::max(); }
    void end() {
        m_ended = true;
        m_timer.cancel();
        m_on_passed = nullptr;
    }

    // Calls `on_passed` once, when an armed time passes; never once `end` is
    // called. A plain callback, not a coroutine: every connection has its
    // watch for as long as it lasts. The timer is waited on only from the
    // first time a limit is armed, so a connection whose reads and writes all
    // ended at once never sets its loop's timer. While a wait is pending,
    // `on_passed` keeps alive what it needs, the deadline among it; `end`
    // lets go of it.
    void watch(std::function<void()> on_passed) {
        m_on_passed = std::move(on_passed);
        if (m_timer.expiry() != SteadyClock::time_point::max()) wait();
    }

private:
    void wait() {
        m_waiting = true;
        m_timer.async_wait([this, on_passed = m_on_passed](error_code) {
            m_waiting = false;
            if (m_ended) return;
            if (SteadyClock::now() >= m_due) {
                m_due = SteadyClock::time_point::max();
                on_passed();
                return;
            }
            m_timer.expires_at(m_due);
            wait();
        });
    }

    asio::steady_timer m_timer;
    SteadyClock::time_point m_due = SteadyClock::time_point::max();
    std::function<void()> m_on_passed;
    bool m_waiting = false;
    bool m_ended = false;
};

// The limits and the body budgets that every connection of a listener shares.
struct SessionRules {
    ServerLimits limits;
    std::shared_ptr<BodyBudget> budget;        // callers let in by the access check
    std::shared_ptr<BodyBudget> small_budget;  // their small bodies
    std::shared_ptr<BodyBudget> open_budget;   // callers of routes open to anyone
    std::shared_ptr<MemoryRelease> release;
};

}  // namespace orvel::http::serving
