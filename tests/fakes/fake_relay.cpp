/*
 * Runs a loopback websocket server on one thread of its own, where each connection is a coroutine
 * on a shared io_context. A connection passes through an optional TLS handshake to the reading of
 * one HTTP request, which is then forwarded to the newest websocket, refused, stalled or upgraded.
 * What arrives is recorded under a lock with a version number that rises at each change, and the
 * waiting calls sleep until that number moves. Sends go the other way: they are posted to the
 * relay's thread, which alone touches the newest connection and its write queue.
 */
#include "fakes/fake_relay.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"

namespace orvel::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes an awaited call give back its error code in a tuple instead of throwing. A peer that goes
// away is an ordinary end here, and the code after the await must still run to record it.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct Pem {
    std::string certificate;
    std::string key;
};

// The memory BIO keeps ownership of its bytes and they are not null-terminated, so the text is
// copied out by length before the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1 and ::1, valid for a day.
Pem make_loopback_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past keeps the certificate valid at once, even when the two clock
    // readings differ by a little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake relay"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate, so a client can
    // take this one PEM as its trust root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after the extensions because the signature covers them; one added later would
    // make it invalid.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("can't sign the test certificate");
    BIO* cert_bio = BIO_new(BIO_s_mem());
    BIO* key_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_bio, cert);
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    Pem pem{bio_text(cert_bio), bio_text(key_bio)};
    BIO_free(cert_bio);
    BIO_free(key_bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

struct SendText { std::string text; };
struct SendPing { std::string payload; };
struct SendClose {};
using Outgoing = std::variant<SendText, SendPing, SendClose>;

// One accepted websocket; type-erased over plain and TLS streams.
struct Connection {
    virtual ~Connection() = default;
    virtual void queue(Outgoing item) = 0;  // on the relay's thread
    virtual void drop() = 0;                // on the relay's thread
};

}  // namespace

struct FakeRelay::Impl {
    explicit Impl(Options o) : options(std::move(o)), tls(ssl::context::tls_server), acceptor(io) {}

    Options options;
    ssl::context tls;
    Pem pem;

    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t version = 0;
    unsigned refuse_status = 0;
    std::vector<RelayUpgrade> upgrades;
    std::size_t accepted = 0;
    std::size_t ended = 0;
    std::vector<std::string> texts;
    std::vector<std::string> pongs;
    std::vector<std::string> traffic;
    std::atomic<bool> paused{false};
    std::size_t closes_without_code = 0;
    std::string raw;
    std::weak_ptr<Connection> newest;  // touched on the relay's thread only
    std::uint64_t forwarded = 0;       // likewise

    // Declared last so that the coroutines still parked in the io_context are
    // destroyed before the records above.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;

    // Every change to the shared records that a waiter may look for goes through here, so that the
    // version moves with it. The change runs with the lock held and must not call the public
    // getters, which take the same lock.
    template <class F>
    void record(F change) {
        std::lock_guard guard(lock);
        change();
        ++version;
        changed.notify_all();
    }

    template <class Stream>
    struct Socket : Connection, std::enable_shared_from_this<Socket<Stream>> {
        Socket(Impl& relay, Stream stream) : relay(relay), ws(std::move(stream)) {}

        // Starts a writer only when none is running, since a Beast stream allows just one write of
        // a kind at a time. No lock is needed because queue() and the writer both run on the
        // relay's thread. The shared pointer given to the writer keeps the socket alive until it
        // is done.
        void queue(Outgoing item) override {
            pending.push_back(std::move(item));
            if (!writing) {
                writing = true;
                asio::co_spawn(relay.io, write_all(this->shared_from_this()), asio::detached);
            }
        }
        // Closing the TCP socket under the websocket makes the pending read fail with an error
        // other than a clean close, so run_socket() counts the connection as ended but not as
        // closed without a code.
        void drop() override { beast::get_lowest_layer(ws).close(); }

        // Drains the queue in order, including items added while a write is awaited.
        static asio::awaitable<void> write_all(std::shared_ptr<Socket> self) {
            while (!self->pending.empty()) {
                // The item moves into the coroutine's own frame, so the buffer handed to
                // async_write stays valid until the write completes.
                Outgoing item = std::move(self->pending.front());
                self->pending.pop_front();
                boost::system::error_code ec;
                if (auto* text = std::get_if<SendText>(&item)) {
                    self->ws.text(true);
                    std::tie(ec, std::ignore) =
                        co_await self->ws.async_write(asio::buffer(text->text), as_result);
                } else if (auto* ping = std::get_if<SendPing>(&item)) {
                    // The payload passes as a C string and so ends at its first null byte; the
                    // protocol allows at most 125 bytes in a ping.
                    std::tie(ec) = co_await self->ws.async_ping(
                        websocket::ping_data(ping->payload.c_str()), as_result);
                } else {
                    std::tie(ec) = co_await self->ws.async_close(websocket::close_code::normal, as_result);
                }
                if (ec) break;
            }
            // After a failed write the rest is thrown away, as the connection can't carry it.
            // Clearing the flag last lets a later queue() start a new writer.
            self->pending.clear();
            self->writing = false;
        }

        Impl& relay;
        websocket::stream<Stream> ws;
        std::deque<Outgoing> pending;
        bool writing = false;
    };

    // Opens the listener before the thread starts, so a failure to bind throws out of the
    // constructor, and the port is known and connections can queue as soon as the constructor
    // returns.
    void start() {
        if (options.tls) {
            pem = make_loopback_certificate();
            tls.use_certificate_chain(asio::buffer(pem.certificate));
            tls.use_private_key(asio::buffer(pem.key), ssl::context::pem);
        }
        refuse_status = options.refuse_status;
        tcp::endpoint at(asio::ip::make_address(options.address), options.port);
        acceptor.open(at.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        // An IPv6 listener then leaves IPv4 traffic on the same port number alone.
        if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        // Set on the listener so accepted sockets start with it.
        if (options.receive_buffer > 0)
            acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
        acceptor.bind(at);
        acceptor.listen();
        asio::co_spawn(io, accept_loop(this), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // Each connection gets its own coroutine, so a stalled or slow one doesn't hold up the next
    // accept.
    static asio::awaitable<void> accept_loop(Impl* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(as_result);
            if (ec) co_return;

            if (self->options.tls) {
                asio::co_spawn(self->io, serve_tls(self, std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(self->io, serve<tcp::socket>(self, std::move(socket)), asio::detached);
            }
        }
    }

    // A client that fails the handshake, for instance because it doesn't trust the certificate,
    // leaves no trace in the records.
    static asio::awaitable<void> serve_tls(Impl* self, tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), self->tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
        if (ec) co_return;
        co_await serve<ssl::stream<tcp::socket>>(self, std::move(stream));
    }

    // Reads the upgrade request, records it, then refuses, stalls or accepts.
    template <class Stream>
    static asio::awaitable<void> serve(Impl* self, Stream stream) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(stream, buffer, request, as_result);
        if (ec) co_return;
        // Only plain requests under "/p/" are forwarded; a websocket upgrade to the same kind of
        // path continues below.
        if (!websocket::is_upgrade(request) && request.target().starts_with("/p/")) {
            co_await forward(self, stream, std::move(request));
            co_return;
        }
        RelayUpgrade upgrade{std::string(request.target()), {}};
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Lower-casing gives tests one spelling to look up. When a header is repeated, the
            // last value stays.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upgrade.headers[name] = std::string(field.value());
        }
        unsigned refuse = 0;
        // The request is recorded before any delay or refusal, so tests see refused and stalled
        // upgrades too. The status is copied in the same step: a change made during the delay
        // applies to later requests only.
        self->record([&] {
            self->upgrades.push_back(upgrade);
            refuse = self->refuse_status;
        });
        if (self->options.upgrade_delay.count() > 0) {
            asio::steady_timer pause(self->io, self->options.upgrade_delay);
            std::tie(ec) = co_await pause.async_wait(as_result);
        }
        if (self->options.stall_upgrade) {
            // Awaiting another read keeps the stream open without answering; it normally ends when
            // the client gives up and closes.
            std::tie(ec, n) = co_await http::async_read(stream, buffer, request, as_result);
            co_return;
        }
        if (refuse != 0) {
            http::response<http::string_body> answer{static_cast<http::status>(refuse), 11};
            answer.body() = "refused";
            answer.prepare_payload();
            std::tie(ec, n) = co_await http::async_write(stream, answer, as_result);
            co_return;
        }
        auto socket = std::make_shared<Socket<Stream>>(*self, std::move(stream));
        co_await run_socket(self, socket, std::move(request));
    }

    // A phone's request to a PC: one "req" frame to the newest connection,
    // its "head", "data" and "end" (or "err") frames back into one answer.
    template <class Stream>
    static asio::awaitable<void> forward(Impl* self, Stream& stream, http::request<http::string_body> request) {
        const std::string target(request.target());
        // Position 3 is just past "/p/", so the search finds the slash after the id. For
        // "/p/abc/v1/x" it is at 6 and the path becomes "/v1/x"; for "/p/abc" there is none and
        // the path is "/".
        const auto slash = target.find('/', 3);
        // The number gives each request its own id, which lets several forwards pick their frames
        // out of the same list of texts.
        const std::string id = "phone-" + std::to_string(++self->forwarded);
        nlohmann::json frame = {
            {"t", "req"},
            {"id", id},
            {"path", slash == std::string::npos ? "/" : target.substr(slash)},
            {"method", std::string(request.method_string())},
            {"headers",
             {{"authorization", std::string(request[http::field::authorization])},
              {"content-type", std::string(request[http::field::content_type])}}}};
        if (!request.body().empty()) frame["body"] = base64_encode(request.body());
        std::size_t read = 0;
        {
            // The reading position is taken before the frame is sent, so no answer can fall before
            // it and older texts are skipped.
            std::lock_guard guard(self->lock);
            read = self->texts.size();
        }
        if (auto connection = self->newest.lock()) connection->queue(SendText{frame.dump()});

        // This 502 stands unless a "head" frame replaces it, so it also covers a PC that is
        // missing or never answers.
        http::response<http::string_body> answer{http::status::bad_gateway, 11};
        answer.set(http::field::content_type, "text/plain");
        answer.body() = "no answer from the PC";
        // No PC connected: answered at once.
        bool done = self->newest.expired();
        for (int round = 0; round < 1000 && !done; ++round) {  // at most 20 s
            std::vector<std::string> fresh;
            {
                // Takes only the texts added since the last round and copies them out, so parsing
                // happens without the lock.
                std::lock_guard guard(self->lock);
                fresh.assign(self->texts.begin() + static_cast<std::ptrdiff_t>(read), self->texts.end());
                read = self->texts.size();
            }
            for (const auto& text : fresh) {
                auto back = nlohmann::json::parse(text, nullptr, false);
                if (!back.is_object() || back.value("id", "") != id) continue;
                const std::string kind = back.value("t", "");
                // A head of status 200, a chunk "aGk=" and an end give the phone 200 with the body
                // "hi". Clearing the body at the head removes the placeholder text, and a chunk
                // that can't be decoded adds nothing.
                if (kind == "head") {
                    answer.result(back.value("status", 502));
                    answer.set(http::field::content_type, back["headers"].value("content-type", ""));
                    answer.body().clear();
                } else if (kind == "data") {
                    answer.body() += base64_decode(back.value("chunk", "")).value_or("");
                } else if (kind == "end" || kind == "err") {
                    // An error swaps the body for its message but leaves the status alone: 502 if
                    // no head came, else the head's.
                    if (kind == "err") answer.body() = back.value("message", "");
                    done = true;
                }
            }
            if (done) break;
            asio::steady_timer pause(self->io, std::chrono::milliseconds(20));
            co_await pause.async_wait(as_result);
        }
        answer.keep_alive(false);
        answer.prepare_payload();
        co_await http::async_write(stream, answer, as_result);
    }

    template <class Stream>
    static asio::awaitable<void> run_socket(Impl* self, std::shared_ptr<Socket<Stream>> socket,
                                            http::request<http::string_body> request) {
        auto& ws = socket->ws;
        // Beast calls this while a read is in progress, so pongs are noticed only as long as the
        // loop below keeps reading.
        ws.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            self->record([&] {
                self->pongs.emplace_back(payload);
                self->traffic.push_back("pong:" + std::string(payload));
            });
        });
        ws.auto_fragment(false);  // a message goes out as one frame, as the relay sends it
        auto [ec] = co_await ws.async_accept(request, as_result);
        if (ec) co_return;
        // Set before the count goes up, so a test that has waited for the connection can send at
        // once and reach it. The pointer is weak: when this connection ends, sends are dropped
        // rather than passed to an older one.
        self->newest = socket;
        self->record([&] { ++self->accepted; });
        if (self->options.silent) {
            // Reading from the TCP layer goes around the websocket code, which would otherwise
            // answer pings and closes by itself.
            auto& tcp = beast::get_lowest_layer(ws);
            for (;;) {
                char bytes[4096];
                std::size_t n = 0;
                std::tie(ec, n) = co_await tcp.async_read_some(asio::buffer(bytes), as_result);
                if (ec) break;
                self->record([&] { self->raw.append(bytes, n); });
            }
            self->record([&] { ++self->ended; });
            co_return;
        }
        for (;;) {
            beast::flat_buffer buffer;
            std::size_t n = 0;
            std::tie(ec, n) = co_await ws.async_read(buffer, as_result);
            if (ec) break;
            self->record([&] {
                self->texts.push_back(beast::buffers_to_string(buffer.data()));
                self->traffic.push_back(self->texts.back());
            });
            // The pause comes after the message is recorded and before the next read. With no read
            // pending, later data stays in the socket until the sender's writes back up.
            for (int i = 0; self->paused && i < 2000; ++i) {  // at most 10 s
                asio::steady_timer pause(self->io, std::chrono::milliseconds(5));
                std::tie(ec) = co_await pause.async_wait(as_result);
            }
        }
        // Only a finished close handshake gives error::closed; a dropped link gives some other
        // error and counts as ended alone.
        const bool no_code = ec == websocket::error::closed && ws.reason().code == websocket::close_code::none;
        self->record([&] {
            if (no_code) ++self->closes_without_code;
            ++self->ended;
        });
    }

    // Callable from any thread: the action runs later on the relay's thread, and the newest
    // connection is looked up then, not at the time of the call.
    void post_to_newest(std::function<void(Connection&)> action) {
        asio::post(io, [self = this, action = std::move(action)] {
            if (auto connection = self->newest.lock()) action(*connection);
        });
    }
};

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {
    m_impl->start();
}

// Stopping the loop and destroying the io_context closes every socket.
FakeRelay::~FakeRelay() {
    // Once the thread is joined no coroutine can run, so the members can be destroyed from the
    // calling thread.
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

// Asks the bound socket, so it gives the real port even when the options asked for port 0.
std::uint16_t FakeRelay::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string FakeRelay::url() const {
    const bool v6 = m_impl->acceptor.local_endpoint().address().is_v6();
    return std::string(m_impl->options.tls ? "wss://" : "ws://") + (v6 ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(port());
}

// Read without the lock because it is written once, before the thread starts. It is empty for a
// relay without TLS.
std::string FakeRelay::certificate_pem() const { return m_impl->pem.certificate; }

void FakeRelay::set_refuse_status(unsigned status) {
    m_impl->record([&] { m_impl->refuse_status = status; });
}

void FakeRelay::send_text(std::string text) {
    m_impl->post_to_newest([text = std::move(text)](Connection& c) { c.queue(SendText{text}); });
}

void FakeRelay::send_ping(std::string payload) {
    m_impl->post_to_newest([payload = std::move(payload)](Connection& c) { c.queue(SendPing{payload}); });
}

void FakeRelay::send_close() {
    m_impl->post_to_newest([](Connection& c) { c.queue(SendClose{}); });
}

void FakeRelay::drop() {
    m_impl->post_to_newest([](Connection& c) { c.drop(); });
}

std::vector<RelayUpgrade> FakeRelay::upgrades() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->upgrades;
}

std::size_t FakeRelay::accepted() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->accepted;
}

std::size_t FakeRelay::ended() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->ended;
}

std::vector<std::string> FakeRelay::texts() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->texts;
}

// Counts under the lock, so the relay's thread can't add a text meanwhile.
std::size_t FakeRelay::count_text(const std::string& text) {
    std::lock_guard guard(m_impl->lock);
    return static_cast<std::size_t>(std::count(m_impl->texts.begin(), m_impl->texts.end(), text));
}

std::vector<std::string> FakeRelay::pongs() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->pongs;
}

std::size_t FakeRelay::closes_without_code() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->closes_without_code;
}

// The flag is atomic and needs no lock. A read already waiting still delivers one message before
// the pause takes hold.
void FakeRelay::pause_reading() { m_impl->paused = true; }
void FakeRelay::resume_reading() { m_impl->paused = false; }

std::vector<std::string> FakeRelay::traffic() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->traffic;
}

std::string FakeRelay::raw() {
    std::lock_guard guard(m_impl->lock);
    return m_impl->raw;
}

// Calls the condition without holding the lock, since it uses getters that take that lock and
// std::mutex can't be locked twice by one thread.
bool FakeRelay::wait_until(const std::function<bool(FakeRelay&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint64_t seen = 0;
        {
            // The version is read before the condition is tested. If a record arrives between the
            // test and the wait, the number already differs and the wait returns at once, so no
            // change is missed.
            std::lock_guard guard(m_impl->lock);
            seen = m_impl->version;
        }
        if (done(*this)) return true;
        std::unique_lock guard(m_impl->lock);
        // Gives up only when the deadline passes with nothing new; any change leads to another
        // test of the condition.
        if (!m_impl->changed.wait_until(guard, deadline, [&] { return m_impl->version != seen; }))
            return false;
    }
}

bool FakeRelay::wait_for_accepted(std::size_t n) {
    return wait_until([n](FakeRelay& r) { return r.accepted() >= n; });
}

bool FakeRelay::wait_for_ended(std::size_t n) {
    return wait_until([n](FakeRelay& r) { return r.ended() >= n; });
}

// Looks at the size directly, as texts() would copy the whole list at each wake-up.
bool FakeRelay::wait_for_texts(std::size_t n) {
    return wait_until([n](FakeRelay& r) {
        std::lock_guard guard(r.m_impl->lock);
        return r.m_impl->texts.size() >= n;
    });
}

}  // namespace orvel::test
