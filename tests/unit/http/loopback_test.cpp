// The loopback replay client against a raw-socket server that writes exactly
// the bytes a test scripts, so chunk boundaries and TCP writes can differ.

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/scripted_server.hpp"
#include "http/loopback.hpp"
#include "support/run_task.hpp"

namespace orvel::http {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;

// What one call handed to its callbacks. They fill it under the lock while the call runs on the
// runtime; the tests read it without the lock, which holds only because they do so after `call()`
// has returned. Nothing empties it between two calls of one test.
struct Seen {
    std::mutex lock;
    std::optional<LoopbackHead> head;
    std::vector<std::string> pieces;
};

class LoopbackTest : public ::testing::Test {
protected:
    // Runs one replay to its end and returns its result, with the head and pieces left in
    // `m_seen`. A null `stop` is replaced by a fresh switch that nobody throws, so the client is
    // handed a real one either way.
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

// Ends with the blank line that closes the head, so whatever a test scripts next is read as
// chunks.
const std::string k_loopback_chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(LoopbackTest, EachChunkIsOnePieceWhateverTheTcpWrites) {
    // Chunk sizes are hexadecimal: "a" announces ten bytes, so "01234" and "56789" must come out
    // joined as one piece. The chunk of size 0 ends the body.
    ScriptedServer server({k_loopback_chunked_head,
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
    // The 11 announced bytes come as 5 and 6. Without chunks no piece boundary is promised, so
    // only the joined text is compared.
    for (const auto& piece : m_seen.pieces) body += piece;
    EXPECT_EQ(body, "hello world");
    bool named = false;
    // The comparison is exact, so the name's upper and lower case must survive too.
    for (const auto& [name, value] : m_seen.head->headers) named |= name == "X-Orvel-File-Name" && value == "a";
    EXPECT_TRUE(named);
}

TEST_F(LoopbackTest, SendsMethodTargetHeadersAndBodyAsGiven) {
    ScriptedServer server({"HTTP/1.1 204 No Content\r\n\r\n"});
    // The lower-case method and the empty authorization value must go out unchanged, neither
    // corrected nor dropped.
    LoopbackRequest request{server.port(), "post", "/v1/x?a=1", {{"authorization", ""}, {"x-orvel-bridge-client", "phone"}},
                            "{\"k\":1}"};
    auto done = call(request);
    ASSERT_TRUE(done) << done.error();
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.rfind("post /v1/x?a=1 HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\nauthorization: \r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nx-orvel-bridge-client: phone\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.size() - 7), "{\"k\":1}");
    EXPECT_TRUE(m_seen.pieces.empty());
}

TEST_F(LoopbackTest, NoBodyMeansNoContentLength) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(call({server.port(), "GET", "/", {}, {}}));
    EXPECT_EQ(server.requests().at(0).find("Content-Length"), std::string::npos) << server.requests().at(0);
}

TEST_F(LoopbackTest, FailsOnlyWithoutAHead) {
    std::uint16_t closed_port = 0;
    {
        ScriptedServer gone({}, false);
        // Read while the server lives; its destruction at the end of this scope is what leaves the
        // port with nobody listening.
        closed_port = gone.port();
        // Answers nothing: the connection ends before any head.
        auto silent = call({gone.port(), "GET", "/", {}, {}});
        EXPECT_FALSE(silent);
    }
    auto refused = call({closed_port, "GET", "/", {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");

    // Nothing listens on this port, so an error that names the header shows the check comes before
    // the connection.
    auto bad_header = call({closed_port, "GET", "/", {{"authorization", "a\r\nb: c"}}, {}});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error(), "bad value for header authorization");
    // Longer than Beast can hold: an answer too, not an exception out of the call.
    auto long_header = call({closed_port, "GET", "/", {{"authorization", std::string(70'000, 'a')}}, {}});
    ASSERT_FALSE(long_header);
    EXPECT_EQ(long_header.error(), "header authorization is too long");

    // A body that breaks off after the head is an ordinary end.
    ScriptedServer broken({k_loopback_chunked_head, "5\r\nfirst\r\n", "zz-not-a-chunk-size\r\n"});
    auto done = call({broken.port(), "GET", "/", {}, {}});
    EXPECT_TRUE(done);
    EXPECT_EQ(m_seen.pieces, std::vector<std::string>{"first"});
}

TEST_F(LoopbackTest, StopEndsTheCallAndPassesNothingMore) {
    // No chunk of size 0 follows, so the body is still unfinished when the stop comes.
    ScriptedServer server({k_loopback_chunked_head, "5\r\nfirst\r\n"});
    auto stop = std::make_shared<StopSwitch>();
    auto on_head = [](LoopbackHead) {};
    std::mutex lock;
    std::vector<std::string> pieces;
    auto on_piece = [&](std::string piece) {
        std::lock_guard guard(lock);
        pieces.push_back(std::move(piece));
    };
    // Spawned with a future instead of the fixture's `call()`, which would block this thread until
    // the end and leave nobody to throw the switch.
    auto call = asio::co_spawn(m_runtime.executor(),
                               call_loopback({server.port(), "GET", "/", {}, {}}, on_head, on_piece, stop),
                               asio::use_future);
    // Waits up to 500 times 10 ms, about 5 s, for the first piece; a stop before it would leave
    // `pieces` empty and fail the last check. The lock is released before each sleep so the
    // callback can get in.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(lock);
            if (!pieces.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop->stop();
    // A bounded wait, so a stop that goes unheeded fails the test here.
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    std::lock_guard guard(lock);
    EXPECT_EQ(pieces, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace orvel::http
