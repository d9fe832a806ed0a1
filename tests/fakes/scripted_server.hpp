#pragma once
// An HTTP server on 127.0.0.1 that answers every request with bytes a test
// scripts, written one piece at a time with a short pause after each, so
// chunk boundaries and TCP writes can be made to differ. It records the raw
// requests it got. An empty piece in the script waits for `proceed`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvel::test {

class ScriptedServer {
public:
    // With `hold_open` each connection stays open after the script until the
    // server is destroyed (the next one waits); otherwise it is closed at once.
    explicit ScriptedServer(std::vector<std::string> writes, bool hold_open = true);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const;
    // Every request so far, head and body, in order.
    std::vector<std::string> requests();
    // Waits (bounded) until `n` requests have come.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Lets a script go on past its next empty piece.
    void proceed();

private:
    void serve();
    bool serve_one(boost::asio::ip::tcp::socket& socket);

    std::vector<std::string> m_writes;
    bool m_hold_open;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::promise<void> m_release;
    std::shared_future<void> m_released;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    int m_proceeds = 0;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace orvel::test
