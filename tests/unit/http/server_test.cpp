// The HTTP server over real sockets: connections, streamed answers, a handler
// that throws, binding and the graceful stop.

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "http/api.hpp"
#include "http/server.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using http::Reply;
using http::Request;

using Flag = std::shared_ptr<std::atomic<bool>>;

Task<void> sleep_for(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits (bounded) until a test thread raises `flag`.
Task<void> wait_for(Flag flag) {
    for (int i = 0; i < 500 && !*flag; ++i) co_await sleep_for(10ms);
}

// What a streaming producer went through, seen from the test thread.
struct StreamProbe {
    Flag release = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> told_gone;
    std::promise<void> ended;
};

// Fulfils a promise when the producer's frame is destroyed, however it ends.
struct EndSignal {
    std::shared_ptr<StreamProbe> probe;
    ~EndSignal() { probe->ended.set_value(); }
};

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() { serve(); }

    void serve() {
        auto on_error = [this](std::string reason) {
            std::lock_guard lock(m_lock);
            m_errors.push_back(reason);
            return http::text_response(500, "hook: " + reason);
        };
        m_served = std::make_unique<testing::ServedRouter>(std::make_shared<http::Router>(routes(), on_error));
    }

    std::vector<http::Route> routes() {
        return {
            {"GET", "/hello", [](Request r) -> Task<Reply> {
                 co_return http::text_response(200, "hello " + std::to_string(r.peer_port));
             }},
            {"POST", "/echo", [](Request r) -> Task<Reply> { co_return http::text_response(200, r.body); },
             http::k_body_bytes},
            {"GET", "/throws", [](Request) -> Task<Reply> {
                 co_await sleep_for(1ms);
                 throw std::runtime_error("boom");
             }},
            {"GET", "/throws-oddly", [](Request) -> Task<Reply> {
                 co_await sleep_for(1ms);
                 throw 42;
             }},
            {"GET", "/slow", [this](Request) -> Task<Reply> {
                 m_slow_entered.set_value();
                 co_await sleep_for(300ms);
                 co_return http::text_response(200, "done");
             }},
            {"GET", "/stream", streaming(false)},
            {"GET", "/stream-fails", streaming(true)},
            {"GET", "/stream-empty", [](Request) -> Task<Reply> { co_return http::Streamed{}; }},
        };
    }

    // Writes "one", waits for the test to release it, then "two"; or, when
    // `fail` is set, throws after "one" instead.
    http::Handler streaming(bool fail) {
        return [this, fail](Request) -> Task<Reply> {
            auto probe = m_probe;
            http::Streamed streamed;
            streamed.headers.set("content-type", "text/event-stream");
            streamed.producer = [probe, fail](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                EndSignal end{probe};
                sink->on_client_gone([probe] { probe->told_gone.set_value(); });
                co_await sink->write("one");
                if (fail) throw std::runtime_error("upstream broke");
                co_await wait_for(probe->release);
                co_await sink->write("");
                co_await sink->write("two");
            };
            co_return streamed;
        };
    }

    std::vector<std::string> errors() {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

    std::uint16_t port() { return m_served->port(); }

    std::shared_ptr<StreamProbe> m_probe = std::make_shared<StreamProbe>();
    std::promise<void> m_slow_entered;
    std::mutex m_lock;
    std::vector<std::string> m_errors;
    std::unique_ptr<testing::ServedRouter> m_served;
};

// The descriptors of this process whose local end is on `port`, each with
// whether it is close-on-exec.
std::vector<std::pair<int, bool>> sockets_on_port(std::uint16_t port) {
    std::vector<std::pair<int, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
        found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return found;
}

TEST_F(HttpServerTest, ListenerAndConnectionsAreClosedOnExec) {
    // A program we start must never hold the API port or a phone's connection.
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("hello "));
    auto found = sockets_on_port(port());
    EXPECT_GE(found.size(), 2u) << "the listener and the accepted connection";
    for (auto [fd, closed_on_exec] : found) EXPECT_TRUE(closed_on_exec) << "descriptor " << fd;
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("hello "));
    ASSERT_TRUE(raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"));
    ASSERT_TRUE(raw.read_until("abcde"));
    EXPECT_EQ(raw.received().find("Connection: close"), std::string::npos) << raw.received();
    EXPECT_NE(raw.received().find("Content-Length: 5\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(raw.send("ping"));
    ASSERT_TRUE(raw.read_until("ping"));
    EXPECT_NE(raw.received().find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, UnreadableRequestGetsA400AndTheConnectionCloses) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("NOT HTTP AT ALL\r\n\r\n"));
    ASSERT_TRUE(raw.read_to_close());
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400 ")) << raw.received();
}

TEST_F(HttpServerTest, HandlerThatThrowsGetsTheOwnersAnswerAndServingGoesOn) {
    httplib::Client client("127.0.0.1", port());
    auto thrown = client.Get("/throws");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(thrown->body, "hook: boom");
    auto odd = client.Get("/throws-oddly");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 500);
    EXPECT_EQ(odd->body, "hook: unknown error");
    auto after = client.Get("/hello");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(errors(), (std::vector<std::string>{"boom", "unknown error"}));
}

TEST_F(HttpServerTest, StreamedPiecesArriveAsTheyAreWritten) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    // "one" must be out while the producer still waits for the release.
    ASSERT_TRUE(raw.read_until("\r\n3\r\none\r\n"));
    EXPECT_NE(raw.received().find("Transfer-Encoding: chunked"), std::string::npos) << raw.received();
    EXPECT_NE(raw.received().find("text/event-stream"), std::string::npos);
    EXPECT_EQ(raw.received().find("two"), std::string::npos);
    *m_probe->release = true;
    ASSERT_TRUE(raw.read_until("3\r\ntwo\r\n0\r\n\r\n")) << raw.received();
    // The connection stays usable after the stream.
    raw.clear();
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(raw.read_until("hello "));
    EXPECT_TRUE(errors().empty());
}

TEST_F(HttpServerTest, StreamWithoutProducerEndsAtOnce) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /stream-empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("\r\n\r\n0\r\n\r\n")) << raw.received();
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(raw.read_until("hello "));
}

TEST_F(HttpServerTest, ProducerLearnsAtOnceWhenTheClientGoesAway) {
    auto told = m_probe->told_gone.get_future();
    auto ended = m_probe->ended.get_future();
    {
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(raw.read_until("one\r\n"));
    }
    // The producer waits for a release that never comes; only the server can end it.
    EXPECT_EQ(told.wait_for(1500ms), std::future_status::ready) << "the producer was never told";
    EXPECT_EQ(ended.wait_for(1500ms), std::future_status::ready) << "the producer kept running";
    EXPECT_TRUE(errors().empty()) << "a client going away is no failure";
    httplib::Client client("127.0.0.1", port());
    auto after = client.Get("/hello");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, FailingProducerCutsTheStreamShortAndIsReported) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /stream-fails HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_to_close());
    EXPECT_NE(raw.received().find("3\r\none\r\n"), std::string::npos) << raw.received();
    EXPECT_FALSE(raw.received().ends_with("0\r\n\r\n")) << "a broken stream must not look complete";
    EXPECT_EQ(errors(), std::vector<std::string>{"upstream broke"});
}

TEST_F(HttpServerTest, HeadOfAStreamedAnswerRunsNoProducer) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("\r\n\r\n"));
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 200 OK")) << raw.received();
    EXPECT_EQ(m_probe->ended.get_future().wait_for(200ms), std::future_status::timeout);
}

TEST_F(HttpServerTest, StopFinishesRequestsInProgressAndClosesIdleConnections) {
    testing::RawClient idle(port());
    ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.read_until("hello "));

    auto slow = std::async(std::launch::async, [port = port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        return client.Get("/slow");
    });
    ASSERT_EQ(m_slow_entered.get_future().wait_for(5s), std::future_status::ready);
    m_served->request_stop();

    EXPECT_TRUE(idle.read_to_close(2s)) << "an idle keep-alive connection stayed open";
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !testing::RawClient(port()).connected();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "new connections were still accepted";

    auto answer = slow.get();
    ASSERT_TRUE(answer) << "the request in progress was cut off";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "done");
    EXPECT_TRUE(m_served->wait_ended(5s));
    EXPECT_TRUE(m_served->stop());
}

TEST_F(HttpServerTest, BusyPortIsRefusedWithTheSystemsReason) {
    Runtime runtime(1);
    auto second = http::Listener::bind(runtime.executor(), "127.0.0.1", port());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
    auto nonsense = http::Listener::bind(runtime.executor(), "not an address", 0);
    ASSERT_FALSE(nonsense);
    EXPECT_FALSE(nonsense.error().empty());
}

TEST_F(HttpServerTest, PortCanBeBoundAgainRightAfterAStop) {
    std::uint16_t used = port();
    // The server closes this connection first, so its side lingers in TIME_WAIT.
    testing::RawClient raw(used);
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.read_to_close());
    ASSERT_TRUE(m_served->stop());

    Runtime runtime(1);
    auto again = http::Listener::bind(runtime.executor(), "127.0.0.1", used);
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace orvel
