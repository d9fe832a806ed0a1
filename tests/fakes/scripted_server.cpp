/*
 * Runs a scripted HTTP server on one background thread, which takes connections one after another.
 * For each, the thread reads a whole request, records it, then writes the script's pieces. The
 * test's thread shares the recorded requests, the count of proceeds and the stop flag with it
 * under one lock, and one condition variable signals every change to them.
 */
#include "fakes/scripted_server.hpp"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace orvel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

ScriptedServer::ScriptedServer(std::vector<std::string> writes, bool hold_open)
    : m_writes(std::move(writes)),
      m_hold_open(hold_open),
      m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      m_released(m_release.get_future().share()) {
    // Started in the body, once all the members that the thread uses are initialised.
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_changed.notify_all();
    }
    // Ends a hold in progress; the shared future stays ready, so later holds return at once. The
    // stop flag is already set, so the accept woken below sees it and leaves the loop.
    m_release.set_value();
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    tcp::socket poke(m_io);
    poke.connect(m_acceptor.local_endpoint(), ignored);
    m_thread.join();
}

std::uint16_t ScriptedServer::port() const { return m_acceptor.local_endpoint().port(); }

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard guard(m_lock);
    return m_requests;
}

bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_requests.size() >= n; });
}

void ScriptedServer::proceed() {
    std::lock_guard guard(m_lock);
    ++m_proceeds;
    m_changed.notify_all();
}

void ScriptedServer::serve() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        {
            std::lock_guard guard(m_lock);
            if (ec || m_stopping) return;
        }
        if (!serve_one(socket)) continue;
        if (m_hold_open) m_released.wait_for(20s);
    }
}

bool ScriptedServer::serve_one(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true));
    asio::streambuf head;
    const std::size_t n = asio::read_until(socket, head, "\r\n\r\n", ec);
    if (ec) return false;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    if (auto at = text.find("Content-Length: "); at != std::string::npos) {
        const std::size_t length = std::stoul(text.substr(at + 16));
        // read_until may take in bytes past the blank line. With a 120-byte head, 150 bytes
        // buffered and a length of 80, 30 body bytes are here and 50 are still to be read.
        const std::size_t have = head.size() - n;
        if (length > have) asio::read(socket, head, asio::transfer_exactly(length - have), ec);
        text.append(asio::buffers_begin(head.data()) + n, asio::buffers_end(head.data()));
    }
    {
        std::lock_guard guard(m_lock);
        // Recorded before the first piece is written, so a test can wait for the request while the
        // script is paused.
        m_requests.push_back(text);
        m_changed.notify_all();
    }
    for (const auto& piece : m_writes) {
        if (piece.empty()) {
            std::unique_lock guard(m_lock);
            // Proceeds are counted, so one given before the script gets here isn't lost, and each
            // pause uses up one. After 10 s the script goes on without it.
            m_changed.wait_for(guard, 10s, [&] { return m_proceeds > 0 || m_stopping; });
            if (m_proceeds > 0) --m_proceeds;
            continue;
        }
        asio::write(socket, asio::buffer(piece), ec);
        std::this_thread::sleep_for(30ms);
    }
    return true;
}

}  // namespace orvel::test
