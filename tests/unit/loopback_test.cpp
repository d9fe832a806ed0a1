// The loopback replay client against a raw-socket server that writes exactly
// the bytes a test scripts, so chunk boundaries and TCP writes can differ.

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/loopback.hpp"
#include "support/run_task.hpp"

namespace orvel::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Answers one request with the scripted writes, a short pause after each,
// then holds the connection open until the test ends (or closes it at once).
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> writes, bool hold_open = true)
        : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        m_thread = std::thread([this, writes = std::move(writes), hold_open] { serve(writes, hold_open); });
    }
    // The promise wakes a server that is holding its connection open, and the join keeps the
    // members alive until the thread is done. A test has to connect once, as the thread would
    // otherwise still be waiting in accept.
    ~ScriptedServer() {
        m_release.set_value();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string request() {
        std::lock_guard guard(m_lock);
        return m_request;
    }

private:
    void serve(const std::vector<std::string>& writes, bool hold_open) {
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        if (ec) return;
        socket.set_option(tcp::no_delay(true));
        asio::streambuf head;
        // The read may take in bytes beyond the blank line, so n marks where the head ends and
        // whatever follows it in the buffer is already body.
        const std::size_t n = asio::read_until(socket, head, "\r\n\r\n", ec);
        std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
        if (auto at = text.find("Content-Length: "); at != std::string::npos) {
            const std::size_t length = std::stoul(text.substr(at + 16));
            // Nothing has been consumed, so the buffer's size less n is the part of the body that
            // came along with the head. For a length of 7 with 3 bytes here, 4 more are read.
            const std::size_t have = head.size() - n;
            if (length > have) asio::read(socket, head, asio::transfer_exactly(length - have), ec);
            text.append(asio::buffers_begin(head.data()) + n, asio::buffers_end(head.data()));
        }
        {
            std::lock_guard guard(m_lock);
            // The request is stored before the first answer is written, so a client that has its
            // answer can count on request() being complete.
            m_request = text;
        }
        for (const auto& piece : writes) {
            asio::write(socket, asio::buffer(piece), ec);
            // The pause, together with no_delay, keeps two scripted writes from being joined into
            // one on their way.
            std::this_thread::sleep_for(30ms);
        }
        // While the connection is open the client has to find the end of the body from the chunks
        // or the length. The 10 seconds are an upper bound.
        if (hold_open) m_release.get_future().wait_for(10s);
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::promise<void> m_release;
    std::mutex m_lock;
    std::string m_request;
};

// The callbacks run on the runtime's threads, so they take the lock. The tests read the fields
// without it, after the call has ended.
struct Seen {
    std::mutex lock;
    std::optional<LoopbackHead> head;
    std::vector<std::string> pieces;
};

class LoopbackTest : public ::testing::Test {
protected:
    Result<void> call(LoopbackRequest request, std::shared_ptr<StopSwitch> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSwitch>();
        auto on_head = [this](LoopbackHead head) {
            std::lock_guard guard(m_seen.lock);
            m_seen.head = std::move(head);
        };
        auto on_piece = [this](std::string piece) {
            std::lock_guard guard(m_seen.lock);
            m_seen.pieces.push_back(std::move(piece));
        };
        return test::run_task(m_runtime, call_loopback(std::move(request), on_head, on_piece, stop));
    }

    Runtime m_runtime{2};
    Seen m_seen;
};

const std::string k_chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(LoopbackTest, EachChunkIsOnePieceWhateverTheTcpWrites) {
    ScriptedServer server({k_chunked_head,
                           "5\r\nfirst\r\n6\r\nsecond\r\n",  // two chunks, one write
                           "a\r\n01234", "56789\r\n",       // one chunk, two writes
                           "0\r\n\r\n"});
    auto done = call({server.port(), "GET", "/v1/stream", {}, {}});
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(m_seen.head);
    EXPECT_EQ(m_seen.head->status, 200);
    EXPECT_EQ(m_seen.pieces, (std::vector<std::string>{"first", "second", "0123456789"}));
}

TEST_F(LoopbackTest, AFixedLengthBodyArrivesWhole) {
    ScriptedServer server({"HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\nX-Orvel-File-Name: a\r\n\r\n",
                           "hello", " world"});
    auto done = call({server.port(), "GET", "/", {}, {}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(m_seen.head->status, 404);
    std::string body;
    // For a body of fixed length only the joined text is checked, so the test doesn't depend on
    // where the pieces are cut.
    for (const auto& piece : m_seen.pieces) body += piece;
    EXPECT_EQ(body, "hello world");
    bool named = false;
    for (const auto& [name, value] : m_seen.head->headers) named |= name == "X-Orvel-File-Name" && value == "a";
    EXPECT_TRUE(named);
}

TEST_F(LoopbackTest, SendsMethodTargetHeadersAndBodyAsGiven) {
    ScriptedServer server({"HTTP/1.1 204 No Content\r\n\r\n"});
    LoopbackRequest request{server.port(), "post", "/v1/x?a=1", {{"authorization", ""}, {"x-orvel-bridge-client", "phone"}},
                            "{\"k\":1}"};
    auto done = call(request);
    ASSERT_TRUE(done) << done.error();
    const auto seen = server.request();
    // Searching backwards from position 0 can only match at the start, so this checks the first
    // line. The method stays in small letters, as it was given.
    EXPECT_EQ(seen.rfind("post /v1/x?a=1 HTTP/1.1\r\n", 0), 0u) << seen;
    // A header with an empty value must still be sent and not dropped.
    EXPECT_NE(seen.find("\r\nauthorization: \r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nx-orvel-bridge-client: phone\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.size() - 7), "{\"k\":1}");
    EXPECT_TRUE(m_seen.pieces.empty());
}

TEST_F(LoopbackTest, NoBodyMeansNoContentLength) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(call({server.port(), "GET", "/", {}, {}}));
    EXPECT_EQ(server.request().find("Content-Length"), std::string::npos) << server.request();
}

TEST_F(LoopbackTest, FailsOnlyWithoutAHead) {
    std::uint16_t closed_port = 0;
    {
        // This server takes the request, has nothing to write and closes. When the scope ends its
        // port has no listener, which is what the next call needs.
        ScriptedServer gone({}, false);
        closed_port = gone.port();
        // Answers nothing: the connection ends before any head.
        auto silent = call({gone.port(), "GET", "/", {}, {}});
        EXPECT_FALSE(silent);
    }
    auto refused = call({closed_port, "GET", "/", {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");

    // The port is closed, yet the error isn't "Connection refused": the header is checked before
    // any connection is tried. The line break in the value would otherwise start a second header.
    auto bad_header = call({closed_port, "GET", "/", {{"authorization", "a\r\nb: c"}}, {}});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error(), "bad value for header authorization");

    // A body that breaks off after the head is an ordinary end.
    ScriptedServer broken({k_chunked_head, "5\r\nfirst\r\n", "zz-not-a-chunk-size\r\n"});
    auto done = call({broken.port(), "GET", "/", {}, {}});
    EXPECT_TRUE(done);
    // The calls above passed on no pieces, so m_seen holds only what this server sent before the
    // broken chunk size.
    EXPECT_EQ(m_seen.pieces, std::vector<std::string>{"first"});
}

TEST_F(LoopbackTest, StopEndsTheCallAndPassesNothingMore) {
    ScriptedServer server({k_chunked_head, "5\r\nfirst\r\n"});
    auto stop = std::make_shared<StopSwitch>();
    auto on_head = [](LoopbackHead) {};
    std::mutex lock;
    std::vector<std::string> pieces;
    auto on_piece = [&](std::string piece) {
        std::lock_guard guard(lock);
        pieces.push_back(std::move(piece));
    };
    // The call is started in the background here, since the fixture's call() would wait for an end
    // that only the stop can bring.
    auto call = asio::co_spawn(m_runtime.executor(),
                               call_loopback({server.port(), "GET", "/", {}, {}}, on_head, on_piece, stop),
                               asio::use_future);
    // Stopping waits for the first piece, for at most 500 rounds of 10 ms, so the stop falls in
    // the middle of a body.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(lock);
            if (!pieces.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop->stop();
    // The server sends no final chunk and holds on for up to 10 seconds, so an end within 5 comes
    // from the stop. The callback uses this test's local variables, which must outlive the call.
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    std::lock_guard guard(lock);
    EXPECT_EQ(pieces, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace orvel::http
