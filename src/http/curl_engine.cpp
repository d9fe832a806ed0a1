// The engine of the shared HTTP client: libcurl's multi handle driven by the
// caller's own event loop (see curl_engine.hpp).

#include "http/curl_engine.hpp"

#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "http/curl_streams.hpp"
#include "platform/descriptors.hpp"
#include "platform/socket_options.hpp"

namespace orvel::http::curl_client {

namespace {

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

}  // namespace

void finish(Exchange& ex, std::optional<std::string> failure) {
    std::optional<Outcome> out;
    {
        std::lock_guard guard(ex.lock);
        out = finish_locked(ex, std::move(failure));
    }
    if (out) out->deliver();
}

namespace {

std::string describe_failure(const CurlFunctions& curl, CURLcode code, const char* error_text) {
    std::string reason = error_text[0] ? error_text : curl.easy_strerror(code);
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

}  // namespace

// ---- callbacks, on the client's thread ----

void publish_head(Exchange& ex) {
    long code = 0;
    ex.curl->easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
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

// ---- the engine: libcurl driven by the caller's own event loop ----

Engine::Engine(asio::any_io_executor ex, std::shared_ptr<OwnConnections> own, std::shared_ptr<const CurlFunctions> curl)
    : m_executor(std::move(ex)), m_own(std::move(own)), m_curl(std::move(curl)) {
    m_timer.emplace(m_executor);
    m_multi = m_curl->multi_init();
    if (!m_multi) return;
    m_curl->set(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    m_curl->set(m_multi, CURLMOPT_SOCKETDATA, this);
    m_curl->set(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    m_curl->set(m_multi, CURLMOPT_TIMERDATA, this);
    // Brings the context's descriptor service in before the registry (see
    // engine_for), so that it is shut down after the registry.
    asio::posix::stream_descriptor unused(m_executor);
}

bool Engine::usable() {
    std::lock_guard guard(m_lock);
    return m_multi && !m_closed;
}

void Engine::start(std::shared_ptr<Exchange> ex) {
    std::lock_guard guard(m_lock);
    if (m_closed || !m_multi) {
        finish(*ex, k_client_closed);
        return;
    }
    {
        std::lock_guard ex_guard(ex->lock);
        if (ex->finished) return;  // cancelled before it began
    }
    m_curl->set(ex->easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    m_curl->set(ex->easy, CURLOPT_OPENSOCKETDATA, this);
    m_curl->set(ex->easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    m_curl->set(ex->easy, CURLOPT_CLOSESOCKETDATA, this);
    m_active.emplace(ex->easy, ex);
    update_armed();
    CURLMcode rc = m_curl->multi_add_handle(m_multi, ex->easy);
    if (rc != CURLM_OK) {
        m_active.erase(ex->easy);
        finish(*ex, std::string("request failed: ") + m_curl->multi_strerror(rc));
    }
    after_curl();
}

void Engine::resume(const std::shared_ptr<Exchange>& ex) {
    std::lock_guard guard(m_lock);
    if (m_closed || !m_active.count(ex->easy)) return;
    // curl hands over what it kept at once and asks for a prompt timeout
    // to go on reading.
    m_curl->easy_pause(ex->easy, CURLPAUSE_CONT);
    after_curl();
}

void Engine::abort(const std::shared_ptr<Exchange>& ex, std::string reason) {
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

void Engine::close() {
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
    if (m_multi) m_curl->multi_cleanup(m_multi);
    m_multi = nullptr;
    for (auto& [fd, watch] : m_watches) watch->forget();
    m_watches.clear();
    m_opened.clear();
    // Gone with the context's services still there: the engine itself may
    // outlive the context.
    m_timer.reset();
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& self = *static_cast<Engine*>(user);
    auto it = self.m_watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == self.m_watches.end()) return 0;
        if (self.m_opened.contains(fd)) {
            // A connection kept for later stays registered with the loop
            // until curl closes it, which it always does through
            // on_close_socket, so taking it up again costs no registration.
            it->second->wanted = 0;
            boost::system::error_code ignored;
            it->second->descriptor.cancel(ignored);
            return 0;
        }
        // Any other descriptor (the resolver's, above all) curl closes on
        // its own without telling us: the watch must go while the number is
        // still that descriptor's, or a later socket that gets the number
        // would inherit a registration the system has already dropped.
        self.drop_watch(it);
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

int Engine::on_close_socket(void* user, curl_socket_t fd) {
    auto& self = *static_cast<Engine*>(user);
    if (auto it = self.m_watches.find(fd); it != self.m_watches.end()) self.drop_watch(it);
    self.m_opened.erase(fd);
    // Out of the registry while the port is still ours.
    self.m_own_ends.erase(fd);
    return platform::close_socket(fd);
}

void Engine::drop_watch(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
    it->second->forget();
    m_watches.erase(it);
}

curl_socket_t Engine::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& self = *static_cast<Engine*>(user);
    auto opened = platform::open_socket(address->family, address->socktype, address->protocol);
    if (!opened) return CURL_SOCKET_BAD;
    const auto fd = static_cast<curl_socket_t>(*opened);
    // The number is new to curl: whatever was watched under it belonged to
    // a descriptor that has since been closed.
    if (auto stale = self.m_watches.find(fd); stale != self.m_watches.end()) self.drop_watch(stale);
    self.m_opened.insert(fd);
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

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<Engine*>(user);
    if (timeout_ms < 0) self.m_timer_due.reset();
    else self.m_timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

void Engine::arm(const std::shared_ptr<Watch>& watch) {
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

void Engine::sync_timer() {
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

void Engine::update_armed() {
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

void Engine::on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec) {
    std::lock_guard guard(m_lock);
    (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
    if (m_closed || watch->gone) return;
    if (ec == asio::error::operation_aborted) {
        arm(watch);  // stopped while idle, or wanted again already
        return;
    }
    int running = 0;
    m_curl->multi_socket_action(m_multi, watch->fd, ec ? CURL_CSELECT_ERR : direction, &running);
    arm(watch);
    after_curl();
}

void Engine::on_timeout(std::uint64_t generation, boost::system::error_code ec) {
    std::lock_guard guard(m_lock);
    if (ec || m_closed || generation != m_timer_generation) return;
    m_timer_set.reset();
    after_curl();
}

void Engine::after_curl() {
    for (int round = 0; round < 8 && !m_closed && m_timer_due && *m_timer_due <= std::chrono::steady_clock::now();
         ++round) {
        m_timer_due.reset();
        int running = 0;
        m_curl->multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect_finished();
    update_armed();
    sync_timer();
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = m_curl->multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = m_active.find(msg->easy_handle);
        if (it == m_active.end()) continue;
        auto ex = std::move(it->second);
        m_active.erase(it);
        CURLcode code = msg->data.result;  // msg is invalid once the handle is removed
        if (code == CURLE_OK && !ex->head_published) publish_head(*ex);
        std::optional<std::string> failure;
        if (code != CURLE_OK) failure = describe_failure(*m_curl, code, ex->error_text);
        if (code == CURLE_ABORTED_BY_CALLBACK && ex->upload) {
            std::lock_guard guard(ex->upload->lock);
            if (ex->upload->failure) failure = "request failed: " + *ex->upload->failure;
        }
        drop_handle(*ex);
        finish(*ex, std::move(failure));
    }
}

void Engine::drop_handle(Exchange& ex) {
    if (m_multi) m_curl->multi_remove_handle(m_multi, ex.easy);
    m_curl->easy_cleanup(ex.easy);
    ex.easy = nullptr;
}

}  // namespace orvel::http::curl_client
