// The shared HTTP client on libcurl. This is the only file that sees curl.
//
// Every transfer is an easy handle on a multi handle driven by the caller's
// own event loop through curl's socket interface: curl says which sockets and
// which timeout to wait for, the loop waits, and a piece of an answer reaches
// its reader on the thread that saw it arrive. One multi handle serves all
// callers on one execution context and keeps the connections they share; an
// open stream costs no thread. Results go back to the awaiting coroutine on
// its own executor.

#include "http/client.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "platform/descriptors.hpp"
#include "platform/socket_options.hpp"

namespace orvel::http {

namespace {

// A stream stops reading from the network while this much waits for its reader.
constexpr std::size_t k_stream_high_water = 64 * 1024;
// curl's largest upload buffer: fewer trips through the read callback.
constexpr long k_upload_buffer = 2 * 1024 * 1024;
// Pieces of an upload pulled from its source ahead of curl.
constexpr std::size_t k_pieces_ahead = 4;
constexpr long k_max_redirects = 10;
constexpr long k_idle_connection_seconds = 90;
constexpr long k_keepalive_seconds = 15;
constexpr int k_keepalive_probes = 3;

const char* const k_client_closed = "http client closed";
const char* const k_cancelled = "request cancelled";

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

// A request body pulled from its source while curl sends it: pieces are
// pulled one after another on the caller's executor while fewer than
// `k_pieces_ahead` wait, so reading and sending overlap, a source slower now
// and then doesn't stall the socket, and what is held stays bounded.
struct UploadFeed : std::enable_shared_from_this<UploadFeed> {
    std::shared_ptr<BodySource> source;
    asio::any_io_executor executor;  // runs the pulls: the caller's
    std::function<void()> wake;      // lets curl go on after a pause for a piece

    std::mutex lock;
    std::deque<std::string> pieces;  // pulled and not yet sent; the front one in part
    std::size_t offset = 0;          // of the front piece, sent already
    bool pulling = false;
    bool ended = false;
    bool waiting = false;  // curl is paused until a piece comes
    std::optional<std::string> failure;

    void pull();
};

Task<void> pull_pieces(std::shared_ptr<UploadFeed> feed) {
    bool more = true;
    while (more) {
        Result<Piece> got = Piece();
        try {
            got = co_await feed->source->next();
        } catch (const std::exception& e) {
            got = fail(e.what());
        }
        bool wake = false;
        {
            std::lock_guard guard(feed->lock);
            if (!got) feed->failure = got.error();
            else if (!*got) feed->ended = true;
            else if (!(*got)->empty()) feed->pieces.push_back(std::move(**got));
            more = !feed->failure && !feed->ended && feed->pieces.size() < k_pieces_ahead;
            feed->pulling = more;
            wake = std::exchange(feed->waiting, false);
        }
        if (wake && feed->wake) feed->wake();
    }
}

// Posted first: co_spawn would start the pull in place on a thread of the
// caller's context, inside curl's callback and under the engine's lock, which
// a piece that is ready at once would then take again to wake curl.
void UploadFeed::pull() {
    asio::post(executor, [feed = shared_from_this()] {
        auto ex = feed->executor;
        asio::co_spawn(ex, pull_pieces(std::move(feed)), asio::detached);
    });
}

// curl's read callback, on whichever loop thread drives the transfer, under
// the engine's lock. It fills as much of curl's buffer as the pulled pieces
// have: each call costs curl one send and one wait for the socket.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
    auto& feed = *static_cast<UploadFeed*>(user);
    size_t room = size * count;
    size_t given = 0;
    bool start_pull = false;
    {
        std::lock_guard guard(feed.lock);
        if (feed.failure) return CURL_READFUNC_ABORT;
        while (given < room && !feed.pieces.empty()) {
            const std::string& front = feed.pieces.front();
            size_t n = std::min(room - given, front.size() - feed.offset);
            std::memcpy(buffer + given, front.data() + feed.offset, n);
            given += n;
            feed.offset += n;
            if (feed.offset == front.size()) {
                feed.pieces.pop_front();
                feed.offset = 0;
            }
        }
        if (given == 0) {
            if (feed.ended) return 0;
            given = CURL_READFUNC_PAUSE;
            feed.waiting = true;
        }
        if (!feed.pulling && !feed.ended && feed.pieces.size() < k_pieces_ahead) start_pull = feed.pulling = true;
    }
    if (start_pull) feed.pull();
    return given;
}

// One request in flight. The fields above the lock belong to whoever set the
// transfer up and then only to the client's thread; the rest is shared with
// the reader under the lock.
struct Exchange {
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
    std::deque<std::string> pieces;  // streamed: arrived, not yet read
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
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
};

// The waiters of a finished exchange with what each of them gets.
struct Outcome {
    Waiter<Result<void>> head;
    Waiter<Result<Piece>> piece;
    Waiter<Result<ClientResponse>> whole;
    Result<void> head_result;
    Result<Piece> piece_result;
    Result<ClientResponse> whole_result;

    void deliver() {
        complete(std::move(head), std::move(head_result));
        complete(std::move(piece), std::move(piece_result));
        complete(std::move(whole), std::move(whole_result));
    }
};

// Marks the exchange finished (with `failure` unless it succeeded) and takes
// its waiters; the caller holds the lock and delivers after releasing it.
// Nothing when it had already finished.
std::optional<Outcome> finish_locked(Exchange& ex, std::optional<std::string> failure) {
    if (ex.finished) return std::nullopt;
    ex.finished = true;
    ex.failure = std::move(failure);
    Outcome out;
    out.head = std::move(ex.head_waiter);
    out.piece = std::move(ex.piece_waiter);
    out.whole = std::move(ex.whole_waiter);
    if (ex.failure) {
        out.head_result = fail(*ex.failure);
        out.piece_result = fail(*ex.failure);
        out.whole_result = fail(*ex.failure);
        return out;
    }
    out.piece_result = Piece();
    out.whole_result = ClientResponse{ex.status, ex.headers, std::move(ex.whole_body)};
    return out;
}

void finish(Exchange& ex, std::optional<std::string> failure) {
    std::optional<Outcome> out;
    {
        std::lock_guard guard(ex.lock);
        out = finish_locked(ex, std::move(failure));
    }
    if (out) out->deliver();
}

std::string describe_failure(CURLcode code, const char* error_text) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    const char* phrase = "request failed";
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: phrase = "timed out"; break;
        case CURLE_TOO_MANY_REDIRECTS: phrase = "too many redirects"; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: phrase = "could not connect"; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: phrase = "secure connection failed"; break;
        default: break;
    }
    return std::string(phrase) + ": " + reason;
}

// ---- callbacks, on the client's thread ----

void publish_head(Exchange& ex) {
    long code = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
    ex.head_published = true;
    Waiter<Result<void>> waiter;
    {
        std::lock_guard guard(ex.lock);
        ex.head_ready = true;
        ex.status = static_cast<int>(code);
        ex.headers = std::move(ex.incoming);
        waiter = std::move(ex.head_waiter);
    }
    complete(std::move(waiter), Result<void>());
}

// True when the header block just ended is not the answer the caller gets:
// an interim 1xx, or a redirect that curl is about to follow.
bool is_passing_answer(Exchange& ex) {
    long code = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;
    return ex.follows && code >= 300 && code < 400 && code != 304 && ex.incoming.has("location");
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (ex.head_published) return line.size();  // trailers: not kept
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("HTTP/")) {
        ex.incoming = Headers();
    } else if (text.empty()) {
        if (!is_passing_answer(ex)) publish_head(ex);
    } else if ((text.front() == ' ' || text.front() == '\t') && !ex.incoming.empty()) {
        ex.incoming.continue_last(trim_blanks(text));
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        ex.incoming.add(std::string(text.substr(0, colon)), std::string(trim_blanks(text.substr(colon + 1))));
    }
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    size_t len = size * count;
    if (!ex.head_published) publish_head(ex);
    Waiter<Result<Piece>> waiter;
    {
        std::lock_guard guard(ex.lock);
        if (ex.finished) return 0;  // given up on: make curl stop
        if (!ex.streamed) {
            ex.whole_body.append(data, len);
            return len;
        }
        if (!ex.piece_waiter) {
            if (ex.buffered >= k_stream_high_water) {
                ex.paused = true;
                return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
            }
            ex.pieces.emplace_back(data, len);
            ex.buffered += len;
            return len;
        }
        waiter = std::move(ex.piece_waiter);
    }
    complete(std::move(waiter), Result<Piece>(std::string(data, len)));
    return len;
}

int on_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
    platform::keep_from_children(fd);
#if LIBCURL_VERSION_NUM < 0x080900
    // This libcurl sets idle time and interval but not the probe count. A
    // socket that refuses it still works, with the system's own count.
    if (purpose == CURLSOCKTYPE_IPCXN)
        (void)platform::set_keepalive_probes(static_cast<platform::NativeSocket>(fd), k_keepalive_probes);
#else
    (void)fd;
    (void)purpose;
#endif
    return CURL_SOCKOPT_OK;
}

// ---- the engine: libcurl driven by the caller's own event loop ----

class Engine;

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
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(asio::any_io_executor ex, std::shared_ptr<OwnConnections> own)
        : m_executor(std::move(ex)), m_own(std::move(own)) {
        m_timer.emplace(m_executor);
        m_multi = curl_multi_init();
        if (!m_multi) return;
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        // Brings the context's descriptor service in before the registry (see
        // engine_for), so that it is shut down after the registry.
        asio::posix::stream_descriptor unused(m_executor);
    }
    ~Engine() { close(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool usable() {
        std::lock_guard guard(m_lock);
        return m_multi && !m_closed;
    }

    void start(std::shared_ptr<Exchange> ex) {
        std::lock_guard guard(m_lock);
        if (m_closed || !m_multi) {
            finish(*ex, k_client_closed);
            return;
        }
        {
            std::lock_guard ex_guard(ex->lock);
            if (ex->finished) return;  // cancelled before it began
        }
        curl_easy_setopt(ex->easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
        curl_easy_setopt(ex->easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(ex->easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
        curl_easy_setopt(ex->easy, CURLOPT_CLOSESOCKETDATA, this);
        m_active.emplace(ex->easy, ex);
        update_armed();
        CURLMcode rc = curl_multi_add_handle(m_multi, ex->easy);
        if (rc != CURLM_OK) {
            m_active.erase(ex->easy);
            finish(*ex, std::string("request failed: ") + curl_multi_strerror(rc));
        }
        after_curl();
    }

    void resume(const std::shared_ptr<Exchange>& ex) {
        std::lock_guard guard(m_lock);
        if (m_closed || !m_active.count(ex->easy)) return;
        // curl hands over what it kept at once and asks for a prompt timeout
        // to go on reading.
        curl_easy_pause(ex->easy, CURLPAUSE_CONT);
        after_curl();
    }

    // Ends the exchange at once with `reason` and drops its connection.
    void abort(const std::shared_ptr<Exchange>& ex, std::string reason) {
        {
            std::lock_guard guard(ex->lock);
            if (ex->finished) return;
        }
        finish(*ex, std::move(reason));
        std::lock_guard guard(m_lock);
        if (m_closed || !m_active.erase(ex->easy)) return;
        drop_handle(*ex);
        after_curl();
    }

    // Fails everything still in flight with "http client closed" and lets go
    // of the context; later requests fail at once. Safe to call twice.
    void close() {
        std::lock_guard guard(m_lock);
        if (m_closed) return;
        m_closed = true;
        for (auto& [easy, ex] : m_active) {
            finish(*ex, k_client_closed);
            drop_handle(*ex);
        }
        m_active.clear();
        // Cleaning up closes the kept connections, which curl reports socket
        // by socket; the watches go after that.
        if (m_multi) curl_multi_cleanup(m_multi);
        m_multi = nullptr;
        for (auto& [fd, watch] : m_watches) watch->forget();
        m_watches.clear();
        // Gone with the context's services still there: the engine itself may
        // outlive the context.
        m_timer.reset();
    }

private:
    // ---- called by curl, under the lock ----

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto& self = *static_cast<Engine*>(user);
        auto it = self.m_watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            // A connection kept for later stays registered with the loop
            // until curl closes it (on_close_socket), so taking it up again
            // costs no registration.
            if (it != self.m_watches.end()) {
                it->second->wanted = 0;
                boost::system::error_code ignored;
                it->second->descriptor.cancel(ignored);
            }
            return 0;
        }
        if (self.m_closed) return 0;
        if (it == self.m_watches.end()) {
            try {
                it = self.m_watches.emplace(fd, std::make_shared<Watch>(self.m_executor, fd)).first;
            } catch (const std::exception&) {
                return -1;  // curl fails the transfer
            }
        }
        it->second->wanted = what;
        self.arm(it->second);
        return 0;
    }

    // curl closes every socket of its own through this, after it has stopped
    // watching it: the watch goes first, so that a new socket that gets the
    // same number is registered afresh.
    static int on_close_socket(void* user, curl_socket_t fd) {
        auto& self = *static_cast<Engine*>(user);
        if (auto it = self.m_watches.find(fd); it != self.m_watches.end()) {
            it->second->forget();
            self.m_watches.erase(it);
        }
        // Out of the registry while the port is still ours.
        self.m_own_ends.erase(fd);
        return platform::close_socket(fd);
    }

    // curl opens every socket of its own through this. One for a connection
    // to a loopback address is bound to a port of the system's choice, and
    // that end registered, before curl connects it: the server finds it
    // whenever it accepts. A bind that fails leaves the connection counted
    // like anyone's, never failed.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto& self = *static_cast<Engine*>(user);
        auto opened = platform::open_socket(address->family, address->socktype, address->protocol);
        if (!opened) return CURL_SOCKET_BAD;
        const auto fd = static_cast<curl_socket_t>(*opened);
        const bool internet = address->family == asio::ip::tcp::v4().family() ||
                              address->family == asio::ip::tcp::v6().family();
        asio::ip::tcp::endpoint peer;
        if (purpose != CURLSOCKTYPE_IPCXN || !self.m_own || !internet || address->addrlen > peer.capacity())
            return fd;
        std::memcpy(peer.data(), &address->addr, address->addrlen);
        peer.resize(address->addrlen);
        if (!peer.address().is_loopback()) return fd;
        const asio::ip::tcp::endpoint any_port(peer.address(), 0);
        auto port = platform::bind_to_free_port(*opened, any_port.data(), any_port.size());
        if (port) self.m_own_ends.insert_or_assign(fd, OwnConnection(self.m_own, {peer.address(), *port}));
        return fd;
    }

    // Only noted here: after_curl runs what is due at once and sets the
    // loop's timer for the rest.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& self = *static_cast<Engine*>(user);
        if (timeout_ms < 0) self.m_timer_due.reset();
        else self.m_timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    // ---- waits, under the lock ----

    void arm(const std::shared_ptr<Watch>& watch) {
        if (!m_armed || m_closed || watch->gone) return;
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                             if (auto self = weak.lock()) self->on_ready(watch, CURL_CSELECT_IN, ec);
                                         });
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                             if (auto self = weak.lock()) self->on_ready(watch, CURL_CSELECT_OUT, ec);
                                         });
        }
    }

    // The loop's timer fires no later than curl's timeout. A later timeout
    // leaves an earlier wait in place (it fires, finds nothing due and sets
    // the timer again), so curl's many moves of its timeout cost no system
    // call each; while no transfer runs nothing waits.
    void sync_timer() {
        if (!m_timer) return;
        if (!m_armed || m_closed) {
            if (m_timer_set) {
                ++m_timer_generation;
                m_timer_set.reset();
                m_timer->cancel();
            }
            return;
        }
        if (!m_timer_due || (m_timer_set && *m_timer_set <= *m_timer_due)) return;
        ++m_timer_generation;
        m_timer_set = *m_timer_due;
        m_timer->expires_at(*m_timer_due);
        m_timer->async_wait([weak = weak_from_this(), generation = m_timer_generation](boost::system::error_code ec) {
            if (auto self = weak.lock()) self->on_timeout(generation, ec);
        });
    }

    // Waits only while a transfer is in flight (see the class comment).
    void update_armed() {
        bool wanted = !m_active.empty() && !m_closed;
        if (wanted == m_armed) return;
        m_armed = wanted;
        if (m_armed) {
            for (auto& [fd, watch] : m_watches) arm(watch);
            return;
        }
        boost::system::error_code ignored;
        for (auto& [fd, watch] : m_watches) watch->descriptor.cancel(ignored);
    }

    // ---- the event loop's calls ----

    void on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec) {
        std::lock_guard guard(m_lock);
        (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
        if (m_closed || watch->gone) return;
        if (ec == asio::error::operation_aborted) {
            arm(watch);  // stopped while idle, or wanted again already
            return;
        }
        int running = 0;
        curl_multi_socket_action(m_multi, watch->fd, ec ? CURL_CSELECT_ERR : direction, &running);
        arm(watch);
        after_curl();
    }

    void on_timeout(std::uint64_t generation, boost::system::error_code ec) {
        std::lock_guard guard(m_lock);
        if (ec || m_closed || generation != m_timer_generation) return;
        m_timer_set.reset();
        after_curl();
    }

    // What curl asked for comes due on this thread at once (a new transfer,
    // a resumed one); a bounded number of rounds, so a timeout that curl
    // keeps at "now" cannot hold the thread.
    void after_curl() {
        for (int round = 0; round < 8 && !m_closed && m_timer_due && *m_timer_due <= std::chrono::steady_clock::now();
             ++round) {
            m_timer_due.reset();
            int running = 0;
            curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        collect_finished();
        update_armed();
        sync_timer();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = m_active.find(msg->easy_handle);
            if (it == m_active.end()) continue;
            auto ex = std::move(it->second);
            m_active.erase(it);
            CURLcode code = msg->data.result;  // msg is invalid once the handle is removed
            if (code == CURLE_OK && !ex->head_published) publish_head(*ex);
            std::optional<std::string> failure;
            if (code != CURLE_OK) failure = describe_failure(code, ex->error_text);
            if (code == CURLE_ABORTED_BY_CALLBACK && ex->upload) {
                std::lock_guard guard(ex->upload->lock);
                if (ex->upload->failure) failure = "request failed: " + *ex->upload->failure;
            }
            drop_handle(*ex);
            finish(*ex, std::move(failure));
        }
    }

    // Removing a handle in the middle of its answer closes its connection, so
    // the server sees at once that nobody reads any more.
    void drop_handle(Exchange& ex) {
        if (m_multi) curl_multi_remove_handle(m_multi, ex.easy);
        curl_easy_cleanup(ex.easy);
        ex.easy = nullptr;
    }

    asio::any_io_executor m_executor;
    std::shared_ptr<OwnConnections> m_own;
    std::mutex m_lock;
    CURLM* m_multi = nullptr;
    bool m_closed = false;
    bool m_armed = false;
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> m_active;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;
    // The registered ends of curl's open sockets to loopback addresses.
    std::unordered_map<curl_socket_t, OwnConnection> m_own_ends;
    std::optional<asio::steady_timer> m_timer;
    std::optional<std::chrono::steady_clock::time_point> m_timer_due;  // curl's timeout
    std::optional<std::chrono::steady_clock::time_point> m_timer_set;  // the loop's timer, when waiting
    std::uint64_t m_timer_generation = 0;
};

// The engines of one execution context, closed as the context goes away,
// while what they wait with still exists.
class EngineRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit EngineRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    // False when the context is already going away.
    bool add(const std::shared_ptr<Engine>& engine) {
        std::lock_guard guard(m_lock);
        if (m_gone) return false;
        std::erase_if(m_engines, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
        m_engines.push_back(engine);
        return true;
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Engine>> engines;
        {
            std::lock_guard guard(m_lock);
            m_gone = true;
            engines.swap(m_engines);
        }
        for (auto& weak : engines)
            if (auto engine = weak.lock()) engine->close();
    }

    std::mutex m_lock;
    bool m_gone = false;
    std::vector<std::weak_ptr<Engine>> m_engines;
};

// ---- setting a transfer up ----

Result<void> build_header_list(Exchange& ex, const ClientRequest& req, bool has_body) {
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(ex.header_list, line.c_str());
        if (!next) return false;
        ex.header_list = next;
        return true;
    };
    for (const auto& [name, value] : req.headers) {
        if (!valid_token(name)) return fail("invalid header name \"" + name + "\"");
        if (!valid_header_value(value)) return fail("invalid value for header " + name);
        // curl drops a header given as "Name:"; "Name;" sends it empty.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    std::vector<std::string> defaults;
    if (!req.headers.has("accept")) defaults.push_back("Accept: */*");
    // curl would otherwise label every body as a form and ask for
    // "100-continue" before large ones.
    if (has_body && !req.headers.has("content-type")) defaults.push_back("Content-Type:");
    if (!req.headers.has("expect")) defaults.push_back("Expect:");
    for (const auto& line : defaults)
        if (!append(line)) return fail("out of memory");
    return {};
}

struct Settings {
    std::chrono::milliseconds connect_timeout;
    ProxyConfig proxies;
    std::shared_ptr<OwnConnections> own;
};

Result<std::shared_ptr<Exchange>> prepare(const Settings& settings, ClientRequest req, bool streamed) {
    if (!valid_token(req.method)) return fail("invalid method \"" + req.method + "\"");
    auto ex = std::make_shared<Exchange>();
    ex->streamed = streamed;
    ex->follows = req.follow_redirects;
    ex->url = std::move(req.url);
    ex->body = std::move(req.body);
    ex->proxy = proxy_for_url(settings.proxies, ex->url).value_or("");
    ex->easy = curl_easy_init();
    if (!ex->easy) return fail("could not create a transfer");
    bool has_body = !ex->body.empty() || req.method == "POST" || req.body_source;
    auto headers = build_header_list(*ex, req, has_body);
    if (!headers) return tl::unexpected(headers.error());

    CURL* e = ex->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, ex->url.c_str());
    const char* protocols = req.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only: this libcurl's pausing of one stream among several on a
    // shared HTTP/2 connection is not dependable, and streams rely on it.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_ERRORBUFFER, ex->error_text);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // curl reads 0 as "no limit"; a caller's 0 means "at once".
    if (req.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(req.timeout->count(), 1)));
    set(CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, k_max_redirects);
    // Our own decision, and an empty exception list, so that curl never
    // consults the proxy variables itself.
    set(CURLOPT_PROXY, ex->proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_MAXAGE_CONN, k_idle_connection_seconds);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, k_keepalive_seconds);
    set(CURLOPT_TCP_KEEPINTVL, k_keepalive_seconds);
#if LIBCURL_VERSION_NUM >= 0x080900
    set(CURLOPT_TCP_KEEPCNT, static_cast<long>(k_keepalive_probes));
#endif
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_options);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, ex.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, ex.get());
    set(CURLOPT_HTTPHEADER, ex->header_list);
    if (req.body_source) {
        ex->upload = std::make_shared<UploadFeed>();
        ex->upload->source = req.body_source;
        auto length = req.body_source->length();
        // Unknown: chunked.
        auto size = length ? static_cast<curl_off_t>(*length) : curl_off_t{-1};
        set(CURLOPT_READFUNCTION, &on_upload);
        set(CURLOPT_READDATA, ex->upload.get());
        set(CURLOPT_UPLOAD_BUFFERSIZE, k_upload_buffer);
        if (req.method == "POST") {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, size);
            if (req.method != "PUT") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
    } else if (req.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || has_body) {
        // POST through curl's own POST keeps the usual change to GET on a
        // 301/302/303; other methods are sent as they are.
        if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (has_body || req.method == "POST") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body.size()));
            set(CURLOPT_POSTFIELDS, ex->body.c_str());
        }
    }
    if (rc != CURLE_OK) return fail(std::string("could not set up the request: ") + curl_easy_strerror(rc));
    return ex;
}

std::optional<Result<Piece>> take_piece_locked(Exchange& ex, bool& resume) {
    if (!ex.pieces.empty()) {
        std::string piece = std::move(ex.pieces.front());
        ex.pieces.pop_front();
        ex.buffered -= piece.size();
        if (ex.paused && ex.buffered < k_stream_high_water) {
            ex.paused = false;
            resume = true;
        }
        return Result<Piece>(std::move(piece));
    }
    if (!ex.finished) return std::nullopt;
    if (ex.failure) return Result<Piece>(fail(*ex.failure));
    return Result<Piece>(Piece());
}

std::optional<Result<void>> head_if_ready(Exchange& ex, bool&) {
    if (ex.head_ready) return Result<void>();
    if (ex.finished) return Result<void>(fail(ex.failure.value_or("no answer")));
    return std::nullopt;
}

// Waits for `member` of the exchange to be completed, unless `ready` (called
// under the lock) already has the result; starts the transfer when asked to.
// A cancelled caller gives the whole exchange up.
template <class T, class Ready>
Task<T> wait_for(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> ex, Waiter<T> Exchange::*member,
                 Ready ready, bool start) {
    auto init = [engine, ex, member, ready, start](auto handler) {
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
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(init, asio::use_awaitable);
}

class CurlStream final : public ResponseStream {
public:
    CurlStream(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> ex)
        : m_engine(std::move(engine)), m_exchange(std::move(ex)) {}
    ~CurlStream() override { m_engine->abort(m_exchange, "stream closed"); }
    void stop(std::string reason) override { m_engine->abort(m_exchange, std::move(reason)); }

    void take_head() {
        std::lock_guard guard(m_exchange->lock);
        m_status = m_exchange->status;
        m_headers = m_exchange->headers;
    }
    int status() const override { return m_status; }
    const Headers& headers() const override { return m_headers; }
    bool piece_ready() const override {
        std::lock_guard guard(m_exchange->lock);
        return !m_exchange->pieces.empty();
    }

    Task<Result<Piece>> next() override {
        auto engine = m_engine;
        auto ex = m_exchange;
        std::optional<Result<Piece>> now;
        bool resume = false;
        {
            std::lock_guard guard(ex->lock);
            now = take_piece_locked(*ex, resume);
        }
        if (resume) engine->resume(ex);
        if (now) co_return std::move(*now);
        co_return co_await wait_for<Result<Piece>>(engine, ex, &Exchange::piece_waiter, &take_piece_locked, false);
    }

private:
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<Exchange> m_exchange;
    int m_status = 0;
    Headers m_headers;
};

// Pulls of an upload's pieces run on the caller's executor; a piece that
// comes while curl waits for it lets the transfer go on.
void feed_from(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Exchange>& ex,
               asio::any_io_executor executor) {
    if (!ex->upload) return;
    ex->upload->executor = std::move(executor);
    // Weak both: the feed lives in the exchange, which the engine holds while
    // it runs.
    ex->upload->wake = [weak_engine = std::weak_ptr<Engine>(engine), weak = std::weak_ptr<Exchange>(ex)] {
        auto strong_engine = weak_engine.lock();
        auto strong = weak.lock();
        if (strong_engine && strong) strong_engine->resume(strong);
    };
}

class CurlClient final : public Client {
public:
    explicit CurlClient(Settings settings) : m_settings(std::move(settings)) {}
    // In-flight requests fail now, while their callers' executors still run.
    ~CurlClient() override {
        std::vector<std::shared_ptr<Engine>> engines;
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
            for (auto& [context, engine] : m_engines) engines.push_back(std::move(engine));
            m_engines.clear();
        }
        for (auto& engine : engines) engine->close();
    }

    Task<Result<ClientResponse>> send(ClientRequest request) override {
        auto engine = engine_for(co_await asio::this_coro::executor);
        if (!engine) co_return fail(k_client_closed);
        auto ex = prepare(m_settings, std::move(request), false);
        if (!ex) co_return tl::unexpected(ex.error());
        feed_from(engine, *ex, co_await asio::this_coro::executor);
        auto never_early = [](Exchange&, bool&) -> std::optional<Result<ClientResponse>> { return std::nullopt; };
        co_return co_await wait_for<Result<ClientResponse>>(engine, *ex, &Exchange::whole_waiter, never_early,
                                                            true);
    }

    Task<Result<std::unique_ptr<ResponseStream>>> open(ClientRequest request) override {
        auto engine = engine_for(co_await asio::this_coro::executor);
        if (!engine) co_return fail(k_client_closed);
        auto ex = prepare(m_settings, std::move(request), true);
        if (!ex) co_return tl::unexpected(ex.error());
        feed_from(engine, *ex, co_await asio::this_coro::executor);
        // Owned from here on, so that a failure or a cancelled caller stops the transfer.
        auto stream = std::make_unique<CurlStream>(engine, *ex);
        Result<void> head = co_await wait_for<Result<void>>(engine, *ex, &Exchange::head_waiter, &head_if_ready, true);
        if (!head) co_return tl::unexpected(head.error());
        stream->take_head();
        co_return std::unique_ptr<ResponseStream>(std::move(stream));
    }

    // A plain thread has no event loop: the exchange gets one of its own for
    // its duration (and with it a connection of its own).
    Result<ClientResponse> send_blocking(ClientRequest request) override {
        // Its pulls would need a loop of the caller's that a plain thread lacks.
        if (request.body_source) return fail("a body source needs an awaiting caller");
        asio::io_context io;
        std::optional<Result<ClientResponse>> answer;
        asio::co_spawn(io, send(std::move(request)), [&answer](std::exception_ptr error, Result<ClientResponse> r) {
            answer = error ? Result<ClientResponse>(fail("request failed")) : std::move(r);
        });
        io.run();
        if (!answer) return fail(k_client_closed);
        return std::move(*answer);
    }

private:
    // The engine for callers on `ex`'s execution context, made on first use;
    // none once the client is closing or the context going away.
    std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) {
        auto& context = asio::query(ex, asio::execution::context);
        std::lock_guard guard(m_lock);
        if (m_closed) return nullptr;
        // Only this context's engine is asked whether it still works: the
        // others' locks are held by their own threads while curl runs there.
        for (auto& [known, engine] : m_engines)
            if (known == &context && engine->usable()) return engine;
        std::erase_if(m_engines, [](const auto& entry) { return !entry.second->usable(); });
        // Waits run on the context itself rather than on the caller's strand,
        // and count as work only through the callers that wait for answers.
        asio::any_io_executor loop = ex;
        using LoopExecutor = asio::io_context::executor_type;
        if (auto* strand = ex.target<asio::strand<LoopExecutor>>()) loop = strand->get_inner_executor();
        auto engine =
            std::make_shared<Engine>(asio::prefer(loop, asio::execution::outstanding_work.untracked), m_settings.own);
        // After the engine: its timer's services exist before the registry,
        // so the registry is shut down first, while they still work.
        if (!engine->usable() || !asio::use_service<EngineRegistry>(context).add(engine)) return nullptr;
        m_engines.emplace_back(&context, engine);
        return engine;
    }

    Settings m_settings;
    std::mutex m_lock;
    bool m_closed = false;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<Engine>>> m_engines;
};

[[noreturn]] void cannot_build(const char* reason) {
    std::fprintf(stderr, "Orvel Desktop: broken invariant: http client: %s\n", reason);
    std::abort();
}

}  // namespace

Result<void> keep_on_https(ClientRequest& request, bool allow_plain_http) {
    request.https_only = !allow_plain_http;
    if (request.https_only && !request.url.starts_with("https://"))
        return fail("only https addresses are allowed (" + request.url + ")");
    return {};
}

std::shared_ptr<Client> build_http_client(ClientOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) cannot_build(curl_easy_strerror(global));
    EnvLookup env = options.environment;
    if (!env) env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    Settings settings{options.connect_timeout, read_proxy_config(env), std::move(options.own_connections)};
    return std::make_shared<CurlClient>(std::move(settings));
}

}  // namespace orvel::http
