/*
 * Runs a small WebSocket server on a free loopback port. One thread runs the io_context, which
 * carries the accept loop and one coroutine per connection. A client that completes the handshake
 * gets a greeting, joins the open connections and stays there until reading from it fails. Test
 * threads never touch a socket themselves: on_newest() posts their work to the server's thread,
 * aimed at the newest open connection, and waits for it. The mutex guards the lists and counters
 * both sides share, and `changed` wakes waiters when a count rises.
 */
#include "fakes/fake_comfyui.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes co_await return the error code in a tuple instead of throwing, so a lost connection can
// end its coroutine with a plain co_return.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lowered(std::string text) {
    // Taken as unsigned char, because std::tolower is undefined for negative values. The length
    // stays the same, so positions found in the result also fit the original text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Sec-WebSocket-Accept for a client's key.
std::string accept_key(const std::string& key) {
    // The fixed GUID that the WebSocket standard has servers append to the client's key before
    // hashing.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Base64 writes 4 characters per 3 bytes begun: 20 digest bytes make 7 groups, so 28
    // characters, plus one for the NUL that EVP_EncodeBlock adds. The returned count leaves the
    // NUL out.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// One unmasked frame from the server, FIN set.
std::string frame(unsigned opcode, const std::string& payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    const std::uint64_t size = payload.size();
    // The length takes the shortest of three forms, big-endian: 5 fits in one byte, 300 becomes
    // 126, 0x01, 0x2c, and anything above 65535 becomes 127 and eight bytes. The top bit of the
    // length byte stays clear, which marks the frame as unmasked.
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    }
    return out + payload;
}

// The greeting the app sends every new client before any event.
const std::string k_status_greeting =
    R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 0}}, "sid": "fake-sid"}})";

}  // namespace

// Members are built in the order declared: the acceptor needs `io`, and `port` needs the bound
// acceptor.
struct FakeComfyUI::Impl {
    asio::io_context io;
    // Port 0 has the system choose a free port, so several fakes can run side by side.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    const std::uint16_t port = acceptor.local_endpoint().port();  // read once, before the thread starts
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<tcp::socket>> open;  // newest last
    std::vector<std::string> targets;
    // Both counters only grow, so a connection that came and went before a test began to wait is
    // still counted.
    std::size_t connected = 0;
    std::size_t ended = 0;
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor.async_accept(as_result);
            if (ec) co_return;
            // Each client gets its own coroutine, so a slow handshake doesn't hold up the next
            // accept.
            asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        // Also the limit for the request head: a longer one makes the read fail and the connection
        // close.
        asio::streambuf head(16 * 1024);
        auto [ec, n] = co_await asio::async_read_until(*socket, head, "\r\n\r\n", as_result);
        if (ec) co_return;
        std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        // "GET /ws?clientId=a HTTP/1.1" gives "/ws?clientId=a".
        std::string target = request.substr(first_space + 1, second_space - first_space - 1);
        const auto at = lowered(request).find("\r\nsec-websocket-key:");
        if (at == std::string::npos) co_return;
        // 20 is the length of the searched header text, line break included. The value is cut from
        // the original request, since a Base64 key would be spoilt by lowercasing.
        auto value_start = request.find_first_not_of(' ', at + 20);
        std::string key = request.substr(value_start, request.find("\r\n", value_start) - value_start);
        // The greeting goes out in the same write as the handshake, and the socket joins `open`
        // only afterwards, so no test frame can come before it.
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n" + frame(1, k_status_greeting);
        auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(answer), as_result);
        if (write_ec) co_return;
        {
            std::lock_guard guard(lock);
            targets.push_back(std::move(target));
            open.push_back(socket);
            ++connected;
        }
        changed.notify_all();
        // What the client sends (a close frame at most) is read and dropped.
        std::array<char, 4096> sink;
        // Reading is also how the end is noticed: a client that closes, or drop() on this side,
        // makes the read fail.
        while (true) {
            auto [read_ec, got] = co_await socket->async_read_some(asio::buffer(sink), as_result);
            if (read_ec) break;
        }
        {
            std::lock_guard guard(lock);
            open.erase(std::remove(open.begin(), open.end(), socket), open.end());
            ++ended;
        }
        changed.notify_all();
    }

    // Runs `job` on the newest open connection on the server's thread.
    bool on_newest(std::function<void(tcp::socket&)> job) {
        // Shared with the posted job, so the promise still exists if the job runs after the caller
        // has stopped waiting.
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        asio::post(io, [this, job = std::move(job), done] {
            std::shared_ptr<tcp::socket> socket;
            {
                std::lock_guard guard(lock);
                // The pointer is copied so that the job can run without the lock, and the socket
                // stays alive meanwhile.
                if (!open.empty()) socket = open.back();
            }
            if (socket) job(*socket);
            done->set_value(socket != nullptr);
        });
        // False means there was no open connection or the job didn't finish within 5 s; in the
        // second case it may still run later.
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
        return result.get();
    }

    bool send(std::string bytes) {
        return on_newest([bytes = std::move(bytes)](tcp::socket& socket) {
            boost::system::error_code ec;
            // A blocking write on the server's one thread, so frames never mix. Its error is
            // dropped: true from send() means the write was tried, not that the client got it.
            asio::write(socket, asio::buffer(bytes), ec);
        });
    }

    // The counter is taken by reference because it must be read again, under the lock, at each
    // wake-up.
    bool wait_for(const std::size_t& counter, std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return counter >= n; });
    }
};

FakeComfyUI::FakeComfyUI() : m_impl(std::make_unique<Impl>()) {
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(m_impl->io, m_impl->accept_loop(), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

FakeComfyUI::~FakeComfyUI() {
    // Stopping makes run() return without waiting for open connections. The join must follow
    // before Impl goes away, since the thread uses its io_context.
    m_impl->io.stop();
    m_impl->thread.join();
}

std::uint16_t FakeComfyUI::port() const { return m_impl->port; }

bool FakeComfyUI::wait_connected(std::size_t n, std::chrono::milliseconds limit) {
    return m_impl->wait_for(m_impl->connected, n, limit);
}

bool FakeComfyUI::wait_ended(std::size_t n, std::chrono::milliseconds limit) {
    return m_impl->wait_for(m_impl->ended, n, limit);
}

std::size_t FakeComfyUI::connected() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->connected;
}

std::vector<std::string> FakeComfyUI::targets() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->targets;
}

bool FakeComfyUI::send_text(const std::string& text) { return m_impl->send(frame(1, text)); }

bool FakeComfyUI::send_binary(const std::string& bytes) { return m_impl->send(frame(2, bytes)); }

bool FakeComfyUI::send_close() {
    return m_impl->on_newest([](tcp::socket& socket) {
        boost::system::error_code ec;
        // After an empty close frame only the sending side shuts, so the connection counts as
        // ended once the client closes its side.
        asio::write(socket, asio::buffer(frame(8, {})), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
    });
}

bool FakeComfyUI::drop() {
    return m_impl->on_newest([](tcp::socket& socket) {
        boost::system::error_code ec;
        // No close frame is sent. Closing cancels the pending read in serve(), which then counts
        // the connection as ended.
        socket.close(ec);
    });
}

std::string FakeComfyUI::preview_frame(std::uint32_t format, const std::string& picture) {
    std::string out;
    // Each number takes four bytes, highest first: format 2 gives 00 00 00 01 00 00 00 02,
    // followed by the picture's bytes.
    for (std::uint32_t number : {1u, format})
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((number >> shift) & 0xff);
    return out + picture;
}

}  // namespace orvel::test
