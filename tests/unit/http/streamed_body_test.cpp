// Request bodies that a handler reads piece by piece while they arrive: whole
// and in order, of any announced length, chunked or not, with the sender held
// back while the handler doesn't read, and the connection ended when the
// handler answers before reading all of it.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/api.hpp"
#include "http/server.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using http::Reply;
using http::Request;

// What the reading handler saw of one body.
struct Taken {
    // Stays empty for a chunked body, which announces no length, so unknown is kept apart from
    // zero.
    std::optional<std::uint64_t> length;
    std::string bytes;
    std::size_t largest_piece = 0;
    std::size_t largest_room = 0;  // the most memory one piece held
    // Empty means the body was read without an error; take answers 400 when it is set.
    std::string failure;
};

// A body of `n` bytes that no shifted copy of itself matches.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    // The i * 7 term alone repeats after 256 bytes, so i / 251 shifts it on: byte 256 is 0 + 1 = 1
    // where byte 0 is 0. Pieces swapped or lost at a 256-byte boundary therefore show up in a
    // comparison.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

// Suspends only the calling coroutine, so the thread that runs it stays free for other connections
// while a handler is held.
Task<void> pause_for(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

class StreamedBodyTest : public ::testing::Test {
protected:
    // Can be called more than once in a test: the new server is built first, then the assignment
    // destroys the one before it. Limits must be complete before the call.
    void serve(http::ServerLimits limits = {}) {
        auto on_error = [](std::string reason) { return http::text_response(500, reason); };
        m_served = std::make_unique<testing::ServedRouter>(std::make_shared<http::Router>(routes(), on_error), 2,
                                                           limits);
    }

    // The three routes differ in how they treat the body: /take reads it through the stream,
    // /refuse answers without touching it, and /whole gets it as one string and echoes it. The
    // /take handler works on this fixture's promises, so it must not outlive the fixture.
    std::vector<http::Route> routes() {
        return {
            {"POST", "/take", [this](Request r) { return take(std::move(r)); }, http::k_streamed_body},
            {"POST", "/refuse",
             [](Request) -> Task<Reply> { co_return http::text_response(401, "no"); }, http::k_streamed_body},
            {"POST", "/whole", [](Request r) -> Task<Reply> { co_return http::text_response(200, r.body); },
             http::k_body_bytes},
        };
    }

    // Reads every piece; after the first one waits until the test lets it go on.
    Task<Reply> take(Request request) {
        Taken taken;
        taken.length = request.body_stream->length();
        bool first = true;
        // Bounds the loop should the stream never end. The largest body here, 96 MiB, fits as long
        // as pieces average about 1 KiB. Running out sets no failure and shows only as a short
        // count.
        for (int guard = 0; guard < 100'000; ++guard) {
            auto piece = co_await request.body_stream->next();
            // A read has three outcomes: an error, an empty optional at the end of the body, or a
            // piece.
            if (!piece) {
                taken.failure = piece.error();
                break;
            }
            if (!*piece) break;
            taken.largest_piece = std::max(taken.largest_piece, (*piece)->size());
            taken.largest_room = std::max(taken.largest_room, (*piece)->capacity());
            taken.bytes += **piece;
            // A promise takes a value once and throws on the second, so only the first piece may
            // signal.
            if (std::exchange(first, false)) {
                m_first_piece.set_value();
                // Polls for at most 500 waits of 10 ms, about 5 s, so a test that never clears
                // m_hold can't keep the handler forever.
                for (int i = 0; i < 500 && m_hold; ++i) co_await pause_for(10ms);
            }
        }
        // Size and failure are taken out here because the next step moves taken away.
        std::size_t size = taken.bytes.size();
        bool failed = !taken.failure.empty();
        // Set before the reply is returned, so a test may see the result before the client sees
        // the answer. A second /take needs a fresh promise first.
        m_taken.set_value(std::move(taken));
        co_return http::text_response(failed ? 400 : 200, "got " + std::to_string(size));
    }

    // Works once per promise, since a second get_future throws; tests that take two bodies replace
    // m_taken in between. The time limit turns a stuck handler into a test failure.
    Taken taken() {
        auto ready = m_taken.get_future();
        if (ready.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the handler never ended");
        return ready.get();
    }

    std::uint16_t port() { return m_served->port(); }

    // Atomic because the test changes it while a handler on a server thread polls it.
    std::atomic<bool> m_hold{false};
    std::promise<void> m_first_piece;
    std::promise<Taken> m_taken;
    // Declared last and so destroyed first, while the flag and promises its handlers use still
    // exist.
    std::unique_ptr<testing::ServedRouter> m_served;
};

TEST_F(StreamedBodyTest, ABodyArrivesWholeInBoundedPiecesAndTheConnectionStaysOpen) {
    serve();
    // The odd 17 bytes keep the length off any round piece size; with pieces of at most 1 MiB it
    // takes at least four.
    std::string body = pattern(3 * 1024 * 1024 + 17);
    testing::RawClient client(port());
    ASSERT_TRUE(client.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    ASSERT_TRUE(client.read_until("got " + std::to_string(body.size())));
    Taken seen = taken();
    EXPECT_EQ(seen.length, body.size());
    // Compared as a bool so that a mismatch doesn't print megabytes of both strings.
    EXPECT_TRUE(seen.bytes == body) << "the body came out changed";
    EXPECT_LE(seen.largest_piece, 1024u * 1024);
    // Read to its end: the next request goes on the same connection.
    client.clear();
    // Bytes left over from the first body would be parsed as the start of this request.
    ASSERT_TRUE(client.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_TRUE(client.read_until("\r\n\r\nok"));
}

// A slow sender's pieces hold what it sent, not a piece's full room each.
TEST_F(StreamedBodyTest, ATrickledBodyComesInPiecesTheSizeOfWhatArrived) {
    struct Case {
        const char* name;
        std::string head;
        std::string (*frame)(const std::string&);
        std::string end;
    };
    const Case cases[] = {
        {"announced length", "Content-Length: 2000\r\n", [](const std::string& s) { return s; }, ""},
        {"chunked", "Transfer-Encoding: chunked\r\n",
         [](const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); }, "0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Promises are single use, so each case starts with new ones, put in place before its
        // server can run a handler. The previous handler has already set its value, as taken
        // returned.
        m_taken = {};
        m_first_piece = {};
        serve();
        testing::RawClient client(port());
        ASSERT_TRUE(client.send(std::string("POST /take HTTP/1.1\r\nHost: x\r\n") + c.head + "\r\n"));
        const std::string part = pattern(100);
        for (int i = 0; i < 20; ++i) {
            // The pause lets each part arrive by itself; 20 parts of 100 bytes make the 2000
            // expected below.
            std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(client.send(c.frame(part)));
        }
        ASSERT_TRUE(client.send(c.end));
        ASSERT_TRUE(client.read_until("got 2000"));
        Taken seen = taken();
        EXPECT_EQ(seen.bytes.size(), 2000u);
        // Checks capacity, not size: a 100-byte piece in a megabyte buffer would pass a size check
        // yet cost the memory.
        EXPECT_LE(seen.largest_room, 64u * 1024) << "a piece of a trickle held " << seen.largest_room << " bytes";
    }
}

TEST_F(StreamedBodyTest, AChunkedBodyArrivesWithoutALength) {
    serve();
    testing::RawClient client(port());
    ASSERT_TRUE(client.send("POST /take HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    ASSERT_TRUE(client.read_until("got 11"));
    Taken seen = taken();
    EXPECT_EQ(seen.length, std::nullopt);
    EXPECT_EQ(seen.bytes, "hello world");
}

TEST_F(StreamedBodyTest, AnAnnouncedLengthPastTheBodyLimitReachesTheStreamingRouteOnly) {
    serve();
    // 100 GiB, computed in 64 bits as it overflows 32. Only three bytes are ever sent, so neither
    // answer can depend on the whole body arriving.
    std::string huge = std::to_string(std::uint64_t{100} << 30);
    testing::RawClient refused(port());
    ASSERT_TRUE(refused.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\nabc"));
    // Answered without reading the body, which ends the connection.
    ASSERT_TRUE(refused.read_to_close(10s));
    EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 401")) << refused.received();
    EXPECT_NE(refused.received().find("Connection: close"), std::string::npos) << refused.received();

    testing::RawClient whole(port());
    ASSERT_TRUE(whole.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\nabc"));
    ASSERT_TRUE(whole.read_until("\r\n\r\n"));
    EXPECT_TRUE(whole.received().starts_with("HTTP/1.1 413")) << whole.received();
}

TEST_F(StreamedBodyTest, ContinueIsSentOnlyWhenTheHandlerReads) {
    serve();
    testing::RawClient refused(port());
    ASSERT_TRUE(refused.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    ASSERT_TRUE(refused.read_until("\r\n\r\nno"));
    // An interim 100 response would come first in the received bytes, so starting with 401 shows
    // that none was sent.
    EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 401")) << refused.received();

    testing::RawClient taking(port());
    ASSERT_TRUE(taking.send("POST /take HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The body is held back until this arrives, so a server that waited for the body first would
    // fail here.
    ASSERT_TRUE(taking.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(taking.send("hello"));
    EXPECT_TRUE(taking.read_until("got 5"));
}

TEST_F(StreamedBodyTest, ABodyThatBreaksOffFailsTheRead) {
    serve();
    {
        testing::RawClient client(port());
        ASSERT_TRUE(client.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + pattern(300)));
        // Makes sure the handler has its first bytes before the scope ends and takes the client
        // with it, 700 bytes short.
        ASSERT_EQ(m_first_piece.get_future().wait_for(5s), std::future_status::ready);
    }
    Taken seen = taken();
    EXPECT_EQ(seen.bytes.size(), 300u);
    EXPECT_EQ(seen.failure, "the connection closed before the end");
}

TEST_F(StreamedBodyTest, ABodyThatStopsArrivingFailsAfterTheStallLimit) {
    http::ServerLimits limits;
    limits.body_stall = 200ms;
    serve(limits);
    testing::RawClient client(port());
    // The client stays open after three bytes, so the read can end only by the time limit, not by
    // a close.
    ASSERT_TRUE(client.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
    Taken seen = taken();
    EXPECT_EQ(seen.bytes, "abc");
    EXPECT_EQ(seen.failure, "nothing more arrived in time");
}

TEST_F(StreamedBodyTest, TheSenderIsHeldBackWhileTheHandlerDoesNotRead) {
    serve();
    // Set before the request goes out; otherwise the handler could pass its first piece and read
    // on unheld.
    m_hold = true;
    constexpr std::size_t k_total = 96 * 1024 * 1024;
    constexpr std::size_t k_step = 64 * 1024;
    std::atomic<std::size_t> sent{0};
    testing::RawClient client(port());
    ASSERT_TRUE(client.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k_total) +
                            "\r\n\r\n"));
    std::string step(k_step, 'x');
    // Sending needs its own thread because it blocks once the buffers are full, and only this
    // test's thread can release the handler.
    std::thread sender([&] {
        for (std::size_t done = 0; done < k_total; done += k_step) {
            if (!client.send(step)) return;
            sent += k_step;
        }
    });
    ASSERT_EQ(m_first_piece.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(300ms);
    // Only what the socket buffers take went out; the rest waits for the handler.
    std::size_t while_held = sent;
    m_hold = false;
    sender.join();
    Taken seen = taken();
    EXPECT_LT(while_held, 32u * 1024 * 1024);
    EXPECT_EQ(seen.bytes.size(), k_total);
    EXPECT_TRUE(seen.failure.empty()) << seen.failure;
}

TEST_F(StreamedBodyTest, ABodyMustKeepItsPaceButAHandlerThatWaitsCostsTheSenderNothing) {
    http::ServerLimits limits;
    limits.body_grace = 300ms;
    limits.body_min_rate = 1000;
    serve(limits);
    {
        // A byte every 50 ms: behind the rate once the grace is spent.
        testing::RawClient trickle(port());
        ASSERT_TRUE(trickle.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            // Runs for up to 3 s, longer than the 2 s wait below, so the trickle doesn't dry up
            // before the pace is judged.
            for (int i = 0; i < 60 && !stop; ++i) {
                if (!trickle.send("t")) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        const auto since = std::chrono::steady_clock::now();
        // Waits on the future directly, since taken would allow 10 s and the point is to end
        // within 2 s.
        auto ended = m_taken.get_future();
        const bool in_time = ended.wait_for(2s) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - since;
        stop = true;
        sender.join();
        ASSERT_TRUE(in_time) << "a body trickled at 20 bytes a second was still read after 2 s";
        // Slightly under the 300 ms grace, because the clock here starts after the request was
        // sent.
        EXPECT_GE(took, 250ms);
        EXPECT_EQ(ended.get().failure, "nothing more arrived in time");
    }
    // Sent at once while the handler waits longer than the grace: the wait is the handler's.
    m_taken = {};
    m_first_piece = {};
    m_hold = true;
    const std::string body = pattern(4 * 1024 * 1024);
    testing::RawClient client(port());
    std::thread sender([&] {
        client.send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    });
    ASSERT_EQ(m_first_piece.get_future().wait_for(5s), std::future_status::ready);
    // Well past the 300 ms grace but short of the roughly 5 s after which take stops holding by
    // itself.
    std::this_thread::sleep_for(800ms);
    m_hold = false;
    Taken seen = taken();
    sender.join();
    EXPECT_TRUE(seen.failure.empty()) << seen.failure;
    EXPECT_EQ(seen.bytes.size(), body.size());
}

}  // namespace
}  // namespace orvel
