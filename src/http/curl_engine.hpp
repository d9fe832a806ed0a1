#pragma once
// The shared HTTP client's engine on libcurl, private to the client's sources
// (curl_engine.cpp, curl_requests.cpp, curl_streams.cpp), the only ones that
// see curl.
//
// Every transfer is an easy handle on a multi handle driven by the caller's
// own event loop through curl's socket interface: curl says which sockets and
// which timeout to wait for, the loop waits, and a piece of an answer reaches
// its reader on the thread that saw it arrive. One multi handle serves all
// callers on one execution context and keeps the connections they share; an
// open stream costs no thread. Results go back to the awaiting coroutine on
// its own executor.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/client.hpp"
#include "http/curl_library.hpp"
#include "http/loop_registry.hpp"

namespace orvel::http::curl_client {

// One result that someone waits for: a coroutine, resumed on its own executor,
// or a plain function (blocking callers), called in place.
template <class T>
struct Waiter {
    using Handler = asio::any_completion_handler<void(T)>;
    Handler handler;
    asio::any_io_executor executor;

    Waiter() = default;
    Waiter(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
    Waiter(Waiter&& other) noexcept
        : handler(std::move(other.handler)), executor(std::move(other.executor)) {}
    // Boost 1.81's move assignment of any_completion_handler wraps the handler
    // in itself without end; only its move constructor and swap are safe.
    Waiter& operator=(Waiter&& other) noexcept {
        Waiter taken(std::move(other));
        handler.swap(taken.handler);
        executor = std::move(taken.executor);
        return *this;
    }

    explicit operator bool() const { return static_cast<bool>(handler); }
};

template <class T, class Handler>
Waiter<T> waiter_for(Handler&& handler) {
    // Holding a work-tracking executor keeps the caller's io_context running
    // while the transfer is in flight, as a socket operation would.
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    return Waiter<T>(typename Waiter<T>::Handler(std::forward<Handler>(handler)), std::move(ex));
}

template <class T>
void complete(Waiter<T> w, T value) {
    if (!w) return;
    if (!w.executor) {
        std::move(w.handler)(std::move(value));
        return;
    }
    auto ex = w.executor;
    // Deferred: when this runs on a thread of the caller's own loop (a piece
    // seen by the engine), the caller goes on there once this handler returns
    // instead of waking another thread of the loop.
    asio::defer(ex, [h = std::move(w.handler), v = std::move(value), keep = std::move(w.executor)]() mutable {
        std::move(h)(std::move(v));
    });
}

using Piece = std::optional<std::string>;

struct UploadFeed;

// One request in flight. The fields above the lock belong to whoever set the
// transfer up and then only to the client's thread; the rest is shared with
// the reader under the lock.
struct Exchange {
    std::shared_ptr<const CurlFunctions> curl;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    std::string body;
    std::string proxy;
    bool streamed = false;
    bool follows = true;  // curl follows redirects
    std::shared_ptr<UploadFeed> upload;
    char error_text[CURL_ERROR_SIZE] = {};
    Headers incoming;  // the header block being received
    bool head_published = false;

    std::mutex lock;
    bool head_ready = false;
    int status = 0;
    Headers headers;
    // Streamed: arrived, not yet read. Seldom more than one waits, and a
    // list allocates nothing until one does (a deque starts with a block).
    std::list<std::string> pieces;
    std::size_t buffered = 0;
    bool paused = false;
    std::string whole_body;  // not streamed: everything so far
    bool finished = false;
    std::optional<std::string> failure;
    Waiter<Result<void>> head_waiter;
    Waiter<Result<Piece>> piece_waiter;
    Waiter<Result<ClientResponse>> whole_waiter;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (!curl) return;
        if (easy) curl->easy_cleanup(easy);
        curl->slist_free_all(header_list);
    }
};

// Marks the exchange finished (with `failure` unless it succeeded) and
// hands every waiter its result.
void finish(Exchange& ex, std::optional<std::string> failure);

// The status and headers have arrived: the waiter for them goes on.
void publish_head(Exchange& ex);

// One socket of curl's that the event loop watches for it. The descriptor
// only borrows curl's socket: curl opens and closes it.
struct Watch {
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT, as curl last asked
    bool reading = false;  // a wait is in flight
    bool writing = false;
    bool gone = false;  // curl let go of it

    Watch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), descriptor(ex, s) {}
    ~Watch() { forget(); }
    void forget() {
        gone = true;
        boost::system::error_code ignored;
        if (descriptor.is_open()) {
            descriptor.cancel(ignored);
            (void)descriptor.release();
        }
    }
};

// The transfers that one client runs for callers on one execution context:
// a multi handle whose sockets and timer are waited on by that context, so a
// piece goes from the upstream socket to its reader on the thread that saw it
// arrive, with no hand-over to a thread of curl's own. Every use of the multi
// handle happens under the engine's lock, on whichever thread runs it.
//
// The engine waits on its sockets only while a transfer is in flight: an
// idle connection kept for later holds no wait, so the context runs out of
// work (and an io_context's run() returns) once every answer is in.
class Engine final : public LoopUser, public std::enable_shared_from_this<Engine> {
public:
    Engine(asio::any_io_executor ex, std::shared_ptr<OwnConnections> own, std::shared_ptr<const CurlFunctions> curl);
    ~Engine() override { close(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool usable() override;

    void start(std::shared_ptr<Exchange> ex);

    void resume(const std::shared_ptr<Exchange>& ex);

    // Ends the exchange at once with `reason` and drops its connection.
    void abort(const std::shared_ptr<Exchange>& ex, std::string reason);

    // Fails everything still in flight with "http client closed" and lets go
    // of the context; later requests fail at once. Safe to call twice.
    void close() override;

private:
    // ---- called by curl, under the lock ----

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);

    // curl closes every socket it opened through on_open_socket here, after
    // it has stopped watching it: the watch goes first, so that a new socket
    // that gets the same number is registered afresh. Other descriptors that
    // curl watches (the resolver's) it closes itself, after CURL_POLL_REMOVE.
    static int on_close_socket(void* user, curl_socket_t fd);

    // Lets go of a descriptor's watch: its waits end and the loop forgets it.
    void drop_watch(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it);

    // curl opens every socket of its own through this. One for a connection
    // to a loopback address is bound to a port of the system's choice, and
    // that end registered, before curl connects it: the server finds it
    // whenever it accepts. A bind that fails leaves the connection counted
    // like anyone's, never failed.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

    // Only noted here: after_curl runs what is due at once and sets the
    // loop's timer for the rest.
    static int on_timer(CURLM*, long timeout_ms, void* user);

    // ---- waits, under the lock ----

    void arm(const std::shared_ptr<Watch>& watch);

    // The loop's timer fires no later than curl's timeout. A later timeout
    // leaves an earlier wait in place (it fires, finds nothing due and sets
    // the timer again), so curl's many moves of its timeout cost no system
    // call each; while no transfer runs nothing waits.
    void sync_timer();

    // Waits only while a transfer is in flight (see the class comment).
    void update_armed();

    // ---- the event loop's calls ----

    void on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec);

    void on_timeout(std::uint64_t generation, boost::system::error_code ec);

    // What curl asked for comes due on this thread at once (a new transfer,
    // a resumed one); a bounded number of rounds, so a timeout that curl
    // keeps at "now" cannot hold the thread.
    void after_curl();

    void collect_finished();

    // Removing a handle in the middle of its answer closes its connection, so
    // the server sees at once that nobody reads any more.
    void drop_handle(Exchange& ex);

    asio::any_io_executor m_executor;
    std::shared_ptr<OwnConnections> m_own;
    std::shared_ptr<const CurlFunctions> m_curl;
    std::mutex m_lock;
    CURLM* m_multi = nullptr;
    bool m_closed = false;
    bool m_armed = false;
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> m_active;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;
    // The sockets curl opened through on_open_socket and hasn't closed yet:
    // only their watches may outlast a CURL_POLL_REMOVE.
    std::unordered_set<curl_socket_t> m_opened;
    // The registered ends of curl's open sockets to loopback addresses.
    std::unordered_map<curl_socket_t, OwnConnection> m_own_ends;
    std::optional<asio::steady_timer> m_timer;
    std::optional<std::chrono::steady_clock::time_point> m_timer_due;  // curl's timeout
    std::optional<std::chrono::steady_clock::time_point> m_timer_set;  // the loop's timer, when waiting
    std::uint64_t m_timer_generation = 0;
};

// Waits for `member` of the exchange to be completed, unless `ready` (called
// under the lock) already has the result; starts the transfer when asked to.
// A cancelled caller gives the whole exchange up. Not a coroutine itself: an
// open stream waits for its next piece in the operation's frame alone.
template <class T, class Ready>
Task<T> wait_for(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> ex, Waiter<T> Exchange::*member,
                 Ready ready, bool start) {
    auto init = [engine = std::move(engine), ex = std::move(ex), member, ready, start](auto handler) {
        // Once the waiter is handed over (kept in the exchange or completed),
        // the caller may resume on another thread and free the frame that
        // holds this function object; from then on only these copies are used.
        const std::shared_ptr<Engine> engine_after = engine;
        const std::shared_ptr<Exchange> ex_after = ex;
        const bool start_after = start;
        Waiter<T> waiter = waiter_for<T>(std::move(handler));
        // The type-erased handler puts a slot of its own between the caller's
        // and ours.
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([engine, weak = std::weak_ptr<Exchange>(ex)](asio::cancellation_type) {
                if (auto strong = weak.lock()) engine->abort(strong, k_cancelled);
            });
        }
        std::optional<T> now;
        bool resume = false;
        {
            std::lock_guard guard(ex->lock);
            now = ready(*ex, resume);
            if (!now) (*ex).*member = std::move(waiter);
        }
        if (resume) engine_after->resume(ex_after);
        if (now) complete(std::move(waiter), std::move(*now));
        if (start_after) engine_after->start(ex_after);
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(init), asio::use_awaitable);
}

}  // namespace orvel::http::curl_client
