// The HTTP server over real sockets: connections, streamed answers, a handler
// that throws, binding and the graceful stop.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "http/api.hpp"
#include "http/client.hpp"
#include "http/loopback.hpp"
#include "http/server.hpp"
#include "http/server_session.hpp"
#include "platform/descriptors.hpp"
#include "support/run_task.hpp"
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
            {"GET", "/ready", ready_streaming("one", "two")},
            {"GET", "/ready-silent", ready_streaming("", "")},
            {"GET", "/ready-fails", ready_streaming("one", "fail")},
            {"GET", "/bodiless/{status}", bodiless_streaming("")},
            {"GET", "/sized/{script}", sized_streaming(false)},
            {"GET", "/sized-ready/{script}", sized_streaming(true)},
            {"GET", "/large/{framing}", large_streaming()},
            {"GET", "/bodiless-ready/{status}", bodiless_streaming("stray")},
            {"GET", "/thread", [](Request) -> Task<Reply> {
                 // Answered after a wait, so the handler comes back from the loop.
                 std::ostringstream before;
                 before << std::this_thread::get_id();
                 co_await sleep_for(1ms);
                 std::ostringstream after;
                 after << std::this_thread::get_id();
                 co_return http::text_response(200, "[" + before.str() + "/" + after.str() + "]");
             }},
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

    // A stream whose first piece is at hand (`first`, none when empty): the
    // producer goes on with the words of `script` one by one, and throws at
    // "fail".
    static http::Handler ready_streaming(std::string first, std::string script) {
        return [first, script](Request) -> Task<Reply> {
            http::Streamed streamed;
            streamed.headers.set("content-type", "text/event-stream");
            streamed.first_piece = first;
            streamed.producer = [script](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                std::istringstream words(script);
                std::string word;
                while (words >> word) {
                    if (word == "fail") throw std::runtime_error("upstream broke");
                    co_await sink->write(word);
                }
            };
            co_return streamed;
        };
    }

    // A stream with the status in the path whose producer has something to
    // say all the same, as a tool's 204 or 304 passed on might.
    static http::Handler bodiless_streaming(std::string first) {
        return [first](Request r) -> Task<Reply> {
            http::Streamed streamed;
            streamed.status = std::stoi(r.params["status"]);
            streamed.headers.set("content-type", "text/plain");
            streamed.first_piece = first;
            streamed.producer = [](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                co_await sink->write("stray");
            };
            co_return streamed;
        };
    }

    // A stream that announces 6 bytes and writes the words of its path's
    // `script` ("_" between them); the first at hand when `ready`.
    static http::Handler sized_streaming(bool ready) {
        return [ready](Request r) -> Task<Reply> {
            http::Streamed streamed;
            streamed.headers.set("content-type", "application/octet-stream");
            streamed.length = 6;
            std::string rest = r.params["script"];
            if (ready) {
                const std::size_t cut = std::min(rest.find('_'), rest.size());
                streamed.first_piece = rest.substr(0, cut);
                rest.erase(0, std::min(cut + 1, rest.size()));
            }
            streamed.producer = [rest](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                std::istringstream words(rest);
                std::string word;
                while (std::getline(words, word, '_'))
                    if (!co_await sink->write(word)) co_return;
            };
            co_return streamed;
        };
    }

    // Pieces far larger than the socket takes at once: "a"s, one "b", "c"s;
    // chunked, or of known length for "sized".
    static constexpr std::size_t k_large_piece = 2 * 1024 * 1024;
    static http::Handler large_streaming() {
        return [](Request r) -> Task<Reply> {
            http::Streamed streamed;
            streamed.headers.set("content-type", "application/octet-stream");
            if (r.params["framing"] == "sized") streamed.length = 2 * k_large_piece + 1;
            streamed.producer = [](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                for (int i = 0; i < 3; ++i) {
                    std::string piece = i == 1 ? std::string("b") : std::string(k_large_piece, i == 0 ? 'a' : 'c');
                    if (!co_await sink->write(std::move(piece))) co_return;
                }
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

// A descriptor of this process whose local end is on the port asked for.
struct PortSocket {
    int fd;
    bool closed_on_exec;
    bool listening;
    bool no_delay;
};

std::vector<PortSocket> sockets_on_port(std::uint16_t port) {
    std::vector<PortSocket> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
        int listening = 0;
        int no_delay = 0;
        socklen_t length = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        length = sizeof no_delay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
        found.push_back({fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, listening != 0, no_delay != 0});
    }
    return found;
}

TEST_F(HttpServerTest, ListenerAndConnectionsAreClosedOnExecAndConnectionsSendAtOnce) {
    // A program we start must never hold the API port or a phone's connection;
    // and a piece of an answer must never wait for more to be written.
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("hello "));
    auto found = sockets_on_port(port());
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const PortSocket& s) { return s.listening; }), 1);
    EXPECT_GE(found.size(), 2u) << "the listener and the accepted connection";
    for (const auto& socket : found) {
        EXPECT_TRUE(socket.closed_on_exec) << "descriptor " << socket.fd;
        if (!socket.listening) {
            EXPECT_TRUE(socket.no_delay) << "descriptor " << socket.fd;
        }
    }
}

// A connection's address reaches the handlers written as asio writes it.
TEST(HttpServerPeer, AddressTextIsTheUsualFormOfTheAddress) {
    for (const char* text : {"0.0.0.0", "127.0.0.1", "203.0.113.40", "198.51.100.255", "255.255.255.255", "::1",
                             "fe80::1:2", "::ffff:203.0.113.1"}) {
        auto address = boost::asio::ip::make_address(text);
        EXPECT_EQ(http::serving::address_text(address), address.to_string()) << text;
    }
}

// On a runtime each connection keeps to one connection loop, a thread of
// its own, from request to answer; the next connection goes to the next loop.
TEST_F(HttpServerTest, EachConnectionStaysOnTheThreadOfItsLoop) {
    auto threads_of = [](testing::RawClient& raw) {
        EXPECT_TRUE(raw.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(raw.read_until("]"));
        std::string text = raw.received();
        auto open = text.rfind('[');
        auto slash = text.find('/', open);
        return std::pair(text.substr(open + 1, slash - open - 1), text.substr(slash + 1, text.find(']', slash) - slash - 1));
    };
    testing::RawClient first(port());
    auto [a_before, a_after] = threads_of(first);
    EXPECT_EQ(a_before, a_after);
    testing::RawClient second(port());
    auto [b_before, b_after] = threads_of(second);
    EXPECT_EQ(b_before, b_after);
    EXPECT_NE(a_before, b_before) << "two connections on one loop";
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

// Requests a client sends while its stream still runs wait their turn, whole
// and in order, however much room the stream's own request left.
TEST_F(HttpServerTest, RequestsSentDuringAStreamAreAnsweredAfterIt) {
    testing::RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("one\r\n"));
    const std::string body(20000, 'b');
    ASSERT_TRUE(raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + body +
                         "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // all of it sent while the stream runs
    *m_probe->release = true;
    ASSERT_TRUE(raw.read_until("hello ")) << raw.received().substr(0, 300);
    const std::string& got = raw.received();
    const auto stream_end = got.find("3\r\ntwo\r\n0\r\n\r\n");
    const auto echoed = got.find(body);
    ASSERT_NE(stream_end, std::string::npos);
    ASSERT_NE(echoed, std::string::npos);
    EXPECT_LT(stream_end, echoed);
    EXPECT_LT(echoed, got.find("hello "));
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

// A first piece at hand goes out with the head, and the answer is exactly
// what one sent by the producer would make: whatever the producer does.
TEST_F(HttpServerTest, AFirstPieceSentWithTheHeadStillAnswersInFull) {
    struct Case {
        const char* request;
        const char* ends_with;  // "" when the stream must be cut short
        bool chunked;
        bool kept_open;
    };
    const Case cases[] = {
        {"GET /ready HTTP/1.1", "\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n", true, true},
        {"GET /ready-silent HTTP/1.1", "\r\n\r\n0\r\n\r\n", true, true},
        {"GET /ready-fails HTTP/1.1", "", true, false},
        {"GET /ready HTTP/1.0", "\r\n\r\nonetwo", false, false},
        {"HEAD /ready HTTP/1.1", "\r\n\r\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send(std::string(c.request) + "\r\nHost: x\r\n\r\n"));
        if (c.kept_open) {
            ASSERT_TRUE(raw.read_until(c.ends_with)) << raw.received();
            EXPECT_TRUE(raw.received().ends_with(c.ends_with)) << raw.received();
            raw.clear();
            ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_TRUE(raw.read_until("hello ")) << "the connection did not stay usable";
            continue;
        }
        ASSERT_TRUE(raw.read_to_close());
        const std::string& got = raw.received();
        EXPECT_TRUE(got.starts_with("HTTP/1.")) << got;
        EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
        EXPECT_EQ(got.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << got;
        if (*c.ends_with) {
            EXPECT_TRUE(got.ends_with(c.ends_with)) << got;
        } else {
            EXPECT_TRUE(got.ends_with("3\r\none\r\n")) << "a broken stream must not look complete: " << got;
        }
    }
    EXPECT_EQ(errors(), std::vector<std::string>{"upstream broke"});
}

// 204 and 304 never have a body: a streamed one goes out as a head alone,
// with no chunked framing whose last chunk would be read as the next answer.
TEST_F(HttpServerTest, AStreamedAnswerWithoutABodyIsAHeadAlone) {
    for (const char* status : {"204", "304"}) {
        for (const char* path : {"/bodiless/", "/bodiless-ready/"}) {
            for (const char* method : {"GET", "HEAD"}) {
                SCOPED_TRACE(std::string(method) + " " + path + status);
                testing::RawClient raw(port());
                ASSERT_TRUE(raw.send(fmt::format("{} {}{} HTTP/1.1\r\nHost: x\r\n\r\n", method, path, status)));
                ASSERT_TRUE(raw.read_until("\r\n\r\n")) << raw.received();
                ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
                ASSERT_TRUE(raw.read_until("hello ")) << "the connection did not stay usable: " << raw.received();
                const std::string& got = raw.received();
                const auto head_end = got.find("\r\n\r\n") + 4;
                const std::string head = got.substr(0, head_end);
                EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", status))) << head;
                EXPECT_NE(head.find("text/plain"), std::string::npos) << head;
                EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
                EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
                EXPECT_EQ(head.find("close"), std::string::npos) << head;
                // The next answer follows the head at once: no chunk, no stray byte.
                EXPECT_EQ(got.substr(head_end, 9), "HTTP/1.1 ") << got;
            }
        }
        // HTTP/1.0 alike, ended by the close it asks for.
        testing::RawClient old(port());
        ASSERT_TRUE(old.send(fmt::format("GET /bodiless/{} HTTP/1.0\r\n\r\n", status)));
        ASSERT_TRUE(old.read_to_close());
        EXPECT_TRUE(old.received().ends_with("\r\n\r\n")) << old.received();
        EXPECT_EQ(old.received().find("stray"), std::string::npos) << old.received();
    }
    EXPECT_TRUE(errors().empty());
}

// A stream whose length is known goes out with Content-Length and no chunks;
// one that can't fill its length ends the connection instead of a short
// answer that would look whole.
TEST_F(HttpServerTest, AStreamOfKnownLengthIsWholeOrCut) {
    struct Case {
        const char* script;
        const char* body;  // what arrives after the head
        bool kept_open;
    };
    const Case cases[] = {
        {"one_two", "onetwo", true},
        {"onetwo", "onetwo", true},
        {"one", "one", false},
        {"one_four", "one", false},  // past the length: not sent
        {"onetwothree", "", false},
    };
    // The same whether the first piece is at hand with the head or not.
    for (const char* path : {"/sized/", "/sized-ready/"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + c.script);
            testing::RawClient raw(port());
            ASSERT_TRUE(raw.send(fmt::format("GET {}{} HTTP/1.1\r\nHost: x\r\n\r\n", path, c.script)));
            if (c.kept_open) {
                ASSERT_TRUE(raw.read_until(std::string("\r\n\r\n") + c.body)) << raw.received();
                ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
                ASSERT_TRUE(raw.read_until("hello ")) << "the connection did not stay usable: " << raw.received();
            } else {
                ASSERT_TRUE(raw.read_to_close()) << raw.received();
                EXPECT_TRUE(raw.received().ends_with(std::string("\r\n\r\n") + c.body)) << raw.received();
            }
            const std::string head = raw.received().substr(0, raw.received().find("\r\n\r\n") + 4);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
            EXPECT_NE(head.find("\r\nContent-Length: 6\r\n"), std::string::npos) << head;
            EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        }
    }
    EXPECT_TRUE(errors().empty());
}

// The client reads only once the server's first write could not take a
// whole piece: what goes out in parts arrives whole, framed as it was.
TEST_F(HttpServerTest, PiecesSentInPartsArriveWholeAndFramed) {
    const std::string a(k_large_piece, 'a'), c(k_large_piece, 'c');
    const std::string hex = fmt::format("{:x}", k_large_piece);
    struct Case {
        const char* framing;
        std::string body;  // what arrives after the head
    };
    const Case cases[] = {
        {"chunked", hex + "\r\n" + a + "\r\n1\r\nb\r\n" + hex + "\r\n" + c + "\r\n0\r\n\r\n"},
        {"sized", a + "b" + c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.framing);
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send(fmt::format("GET /large/{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", k.framing)));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(raw.read_to_close(20s));
        const std::string& got = raw.received();
        const auto body_at = got.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, body_at);
        EXPECT_EQ(got.size() - body_at - 4, k.body.size());
        EXPECT_TRUE(got.compare(body_at + 4, std::string::npos, k.body) == 0) << "the body's bytes differ";
    }
    EXPECT_TRUE(errors().empty());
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

TEST_F(HttpServerTest, BodiesFramedOtherThanByLengthOrChunksAreRefused) {
    struct Case {
        std::string fields;  // between the request line and the blank line
        std::string body;
        std::string status;  // the start of the answer
    };
    const std::string coding = "Only the chunked transfer coding is supported for request bodies.";
    const Case cases[] = {
        {"Transfer-Encoding: gzip\r\n", "", "HTTP/1.1 501 "},
        {"Transfer-Encoding: xchunked\r\n", "", "HTTP/1.1 501 "},
        {"Transfer-Encoding: chunked, identity\r\n", "", "HTTP/1.1 501 "},
        {"Transfer-Encoding: gzip, chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 501 "},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n",
         "HTTP/1.1 501 "},
        // The length given twice over, in either order, stays refused.
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "abcde", "HTTP/1.1 400 "},
        {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "abcde", "HTTP/1.1 400 "},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: chunked, chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"Transfer-Encoding: ,\r\n", "", "HTTP/1.1 400 "},
        // Chunks in any letter case are read.
        {"Transfer-Encoding: Chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 200 "},
        {"Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body)) << c.fields;
        if (c.status == "HTTP/1.1 200 ") {
            ASSERT_TRUE(raw.read_until("abcde")) << c.fields << raw.received();
        } else {
            // A body whose end is unknown leaves the connection unusable.
            ASSERT_TRUE(raw.read_to_close()) << c.fields;
            EXPECT_NE(raw.received().find("Connection: close"), std::string::npos) << c.fields;
        }
        EXPECT_TRUE(raw.received().starts_with(c.status)) << c.fields << raw.received();
        if (c.status == "HTTP/1.1 501 ") {
            EXPECT_TRUE(raw.received().ends_with("\r\n\r\n" + coding)) << raw.received();
        }
    }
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

// The errors of one waiting connection that accept hands on, played before
// the system's own accept takes the connection.
std::atomic<int> g_failed_accepts{0};
std::atomic<int> g_accept_error{0};

int accept_after_failures(int listener, void* address, std::size_t& length, int& error) {
    if (g_failed_accepts.fetch_sub(1) > 0) {
        error = g_accept_error.load();
        return -1;
    }
    return platform::accept_kept_from_children(listener, address, length, error);
}

TEST(HttpServerAccept, ANetworkErrorOfAWaitingConnectionLeavesTheServerListening) {
    auto hello = [](Request) -> Task<Reply> { co_return http::text_response(200, "hello"); };
    auto on_error = [](std::string reason) { return http::text_response(500, reason); };
    testing::ServedRouter served(std::make_shared<http::Router>(std::vector<http::Route>{{"GET", "/hello", hello}},
                                                                on_error),
                                 1, {}, nullptr, &accept_after_failures);
    const std::pair<const char*, int> errors[] = {
        {"ENETDOWN", ENETDOWN},       {"EPROTO", EPROTO},       {"ENOPROTOOPT", ENOPROTOOPT},
        {"EHOSTDOWN", EHOSTDOWN},     {"ENONET", ENONET},       {"EHOSTUNREACH", EHOSTUNREACH},
        {"EOPNOTSUPP", EOPNOTSUPP},   {"ENETUNREACH", ENETUNREACH}, {"EPERM", EPERM},
        {"ECONNABORTED", ECONNABORTED}, {"ETIMEDOUT", ETIMEDOUT},
    };
    for (const auto& [name, error] : errors) {
        SCOPED_TRACE(name);
        g_accept_error = error;
        g_failed_accepts = 2;
        httplib::Client client("127.0.0.1", served.port());
        client.set_read_timeout(5, 0);
        client.set_connection_timeout(5, 0);
        auto answer = client.Get("/hello");
        ASSERT_TRUE(answer) << "the server stopped listening";
        EXPECT_EQ(answer->status, 200);
    }
    g_failed_accepts = 0;
    EXPECT_FALSE(served.wait_ended(0ms));
}

// The server's limits, shortened so that their effect shows within a test.
class ServerLimitsTest : public ::testing::Test {
protected:
    static constexpr auto k_short = 300ms;

    static http::ServerLimits short_limits() {
        http::ServerLimits limits;
        limits.head = limits.body_stall = limits.idle = limits.send_stall = k_short;
        return limits;
    }

    // `guarded`: the router checks callers, letting in as the phone those that
    // send "Bearer right" and refusing the rest with 401.
    void serve(http::ServerLimits limits, std::shared_ptr<const http::OwnConnections> own = nullptr,
               bool guarded = false) {
        auto on_error = [this](std::string reason) {
            ++m_errors;
            return http::text_response(500, reason);
        };
        http::Router::AccessCheck check;
        if (guarded) {
            check = [this](const Request& request,
                           const http::Access& access) -> Task<std::variant<http::CallerSeen, http::Response>> {
                ++m_checks;
                if (http::allows(access.callers, http::Caller::anyone)) co_return http::CallerSeen{};
                if (request.headers.visible("authorization") == "Bearer right")
                    co_return http::CallerSeen{http::Caller::phone, {}};
                co_return http::text_response(401, "wrong code");
            };
        }
        auto routes = this->routes();
        for (auto& route : routes) route.access = http::Access{http::Caller::phone, "test"};
        routes.push_back({"POST", "/open-echo", [](Request r) -> Task<Reply> {
                              co_return http::text_response(200, r.body);
                          }, http::k_body_bytes, http::Access{http::Caller::anyone, "open"}});
        m_served = std::make_unique<testing::ServedRouter>(
            std::make_shared<http::Router>(std::move(routes), on_error, std::move(check)), 2, limits, std::move(own));
    }

    std::vector<http::Route> routes() {
        auto flood = m_flood;
        return {
            {"GET", "/hello", [](Request) -> Task<Reply> { co_return http::text_response(200, "hello"); }},
            {"POST", "/echo", [](Request r) -> Task<Reply> { co_return http::text_response(200, r.body); },
             http::k_body_bytes},
            // Quiet for longer than every limit between its two pieces.
            {"GET", "/quiet", [](Request) -> Task<Reply> {
                 http::Streamed streamed;
                 streamed.producer = [](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                     co_await sink->write("one");
                     co_await sleep_for(4 * k_short);
                     co_await sink->write("two");
                 };
                 co_return streamed;
             }},
            // Writes large pieces for as long as they are taken (bounded).
            {"GET", "/flood", [flood](Request) -> Task<Reply> {
                 http::Streamed streamed;
                 streamed.producer = [flood](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                     for (int i = 0; i < 1000; ++i) {
                         if (!co_await sink->write(std::string(256 * 1024, 'x'))) break;
                         ++flood->pieces;
                     }
                     flood->gone.set_value(sink->client_gone());
                 };
                 co_return streamed;
             }},
        };
    }

    std::uint16_t port() { return m_served->port(); }

    struct Flood {
        std::atomic<int> pieces{0};
        std::promise<bool> gone;
    };
    std::shared_ptr<Flood> m_flood = std::make_shared<Flood>();
    std::atomic<int> m_errors{0};
    std::atomic<int> m_checks{0};
    std::unique_ptr<testing::ServedRouter> m_served;
};

// How long the server took to close `raw`, counted from `since`; nothing when
// it was still open after 3 s.
std::optional<std::chrono::milliseconds> closed_after(testing::RawClient& raw,
                                                      std::chrono::steady_clock::time_point since) {
    if (!raw.read_to_close(3s)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

TEST_F(ServerLimitsTest, StalledConnectionsAreClosedAfterTheirLimitWithoutAnAnswer) {
    serve(short_limits());
    struct Case {
        std::string name, sent;
        std::string answer;  // what arrives before the close
    };
    const Case cases[] = {
        {"silent", "", ""},
        {"half a request line", "GET /hel", ""},
        {"half a head", "GET /hello HTTP/1.1\r\nHost: x\r\n", ""},
        {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", ""},
        {"half a chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
        {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello"},
    };
    for (const auto& c : cases) {
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send(c.sent)) << c.name;
        auto since = std::chrono::steady_clock::now();
        auto closed = closed_after(raw, since);
        ASSERT_TRUE(closed) << c.name << " stayed open";
        EXPECT_GE(*closed, k_short - 50ms) << c.name;
        if (c.answer.empty()) {
            EXPECT_EQ(raw.received(), "") << c.name;
        } else {
            EXPECT_TRUE(raw.received().ends_with(c.answer)) << c.name << raw.received();
        }
    }
}

TEST_F(ServerLimitsTest, AHeadIsTimedWholeButABodyOnlyWhileItStalls) {
    serve(short_limits());
    // A head sent a byte at a time is cut once its limit has passed.
    testing::RawClient head(port());
    std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Padding: 0123456789\r\n\r\n";
    auto since = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < request.size() && !cut; ++i) {
        cut = !head.send(request.substr(i, 1));
        std::this_thread::sleep_for(25ms);
        if (!cut && std::chrono::steady_clock::now() - since > 3 * k_short) cut = head.read_to_close(10ms);
    }
    EXPECT_TRUE(cut) << "a head trickled over " << request.size() * 25 << " ms was read whole";
    EXPECT_EQ(head.received(), "");

    // A body that keeps arriving is read however long it takes.
    testing::RawClient body(port());
    std::string payload = "0123456789";
    ASSERT_TRUE(body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
    for (char c : payload) {
        std::this_thread::sleep_for(k_short / 3);
        ASSERT_TRUE(body.send(std::string(1, c)));
    }
    EXPECT_TRUE(body.read_until(payload)) << body.received();
}

TEST_F(ServerLimitsTest, ARequestThatComesLateOrInPartsIsReadWhole) {
    serve(short_limits());
    // A body larger than the room of a connection's first read, so that it
    // takes more reads than that one.
    const std::string body(20000, 'b');
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nX-Padding: 0123456789\r\n\r\n";
    const std::string request = head + body;
    struct Case {
        std::string name;
        std::vector<std::size_t> cuts;  // where the request is split; the client pauses at each
        bool kept_alive;                // sent as a connection's second request
    };
    const Case cases[] = {
        {"whole, after a pause", {0}, false},
        {"the head in two parts", {0, 20}, false},
        {"the request line in two parts", {5}, false},
        {"the head alone, then the body", {head.size()}, false},
        {"the head and part of the body, then the rest", {head.size() + 100}, false},
        {"byte by byte at the head's end", {head.size() - 3, head.size() - 2, head.size() - 1}, false},
        {"a second request in two parts", {20}, true},
    };
    for (const auto& c : cases) {
        testing::RawClient raw(port());
        if (c.kept_alive) {
            ASSERT_TRUE(raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
            ASSERT_TRUE(raw.read_until("hello")) << c.name;
        }
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            ASSERT_TRUE(raw.send(std::string_view(request).substr(from, cut - from))) << c.name;
            from = cut;
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(raw.send(std::string_view(request).substr(from))) << c.name;
        ASSERT_TRUE(raw.read_until(body)) << c.name << ": " << raw.received().substr(0, 200);
        // The answer to this request (a kept-alive one's comes after the first answer).
        EXPECT_NE(raw.received().find("HTTP/1.1 200", c.kept_alive ? 1 : 0), std::string::npos) << c.name;
    }
    EXPECT_EQ(m_errors.load(), 0);
}

TEST_F(ServerLimitsTest, AStreamIsCutOnlyWhenItsClientStopsReading) {
    serve(short_limits());
    testing::RawClient reader(port());
    ASSERT_TRUE(reader.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(reader.read_until("3\r\ntwo\r\n0\r\n\r\n", 4s)) << "a quiet stream was cut: " << reader.received();

    testing::RawClient stalled(port());
    ASSERT_TRUE(stalled.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(stalled.read_until("\r\n\r\n"));
    // The client reads no more; once the socket's buffers are full, the
    // server waits out its limit and drops it.
    auto gone = m_flood->gone.get_future();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the stalled client was kept";
    EXPECT_TRUE(gone.get());
    EXPECT_GT(m_flood->pieces, 0);
    EXPECT_LT(m_flood->pieces, 1000);
    EXPECT_EQ(m_errors, 0) << "a client that went away counted as a failure";
}

TEST_F(ServerLimitsTest, OneAddressHoldsNoMoreThanItsShareOfConnections) {
    auto limits = http::ServerLimits{};
    limits.connections_per_peer = 3;
    serve(limits);
    std::vector<std::unique_ptr<testing::RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<testing::RawClient>(port()));
        ASSERT_TRUE(held.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(held.back()->read_until("hello"));
    }
    testing::RawClient refused(port());
    refused.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.read_to_close(3s)) << "a fourth connection was kept";
    EXPECT_EQ(refused.received(), "");

    testing::RawClient other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(other.read_until("hello")) << "another address was refused";

    // A connection that ends gives its place back.
    held.pop_back();
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        testing::RawClient again(port());
        again.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        answered = again.read_until("hello", 1s);
        if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
}

TEST(OwnConnections, AnEndIsOursOnlyWhileRegisteredAndOnlyAsRegistered) {
    using Endpoint = http::OwnConnections::Endpoint;
    auto own = std::make_shared<http::OwnConnections>();
    const Endpoint ours(asio::ip::make_address("127.0.0.1"), 40001);
    auto held = std::make_unique<http::OwnConnection>(own, ours);
    const std::pair<Endpoint, bool> cases[] = {
        {ours, true},
        // A dual-stack listener's view of the same peer.
        {Endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 40001), true},
        {Endpoint(asio::ip::make_address("127.0.0.1"), 40002), false},
        {Endpoint(asio::ip::make_address("127.0.0.2"), 40001), false},
        {Endpoint(asio::ip::make_address("::1"), 40001), false},
    };
    for (const auto& [peer, expected] : cases) EXPECT_EQ(own->contains(peer), expected) << peer;
    // Handed on, it stays registered once; released, it is gone.
    http::OwnConnection moved = std::move(*held);
    held.reset();
    EXPECT_TRUE(own->contains(ours));
    moved.release();
    EXPECT_FALSE(own->contains(ours));
    EXPECT_EQ(own->size(), 0u);
}

// The relay bridge's replays and the program's own client come from
// 127.0.0.1 too; a local program that holds that address's share must not
// keep them out, and they must not change what the share counts.
TEST_F(ServerLimitsTest, TheProgramsOwnConnectionsAreLeftOutOfTheShare) {
    auto own = std::make_shared<http::OwnConnections>();
    auto limits = http::ServerLimits{};
    limits.connections_per_peer = 3;
    serve(limits, own);
    std::vector<std::unique_ptr<testing::RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<testing::RawClient>(port()));
        ASSERT_TRUE(held.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(held.back()->read_until("hello"));
    }
    auto refused_now = [&] {
        testing::RawClient refused(port());
        refused.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        return refused.read_to_close(3s) && refused.received().empty();
    };
    ASSERT_TRUE(refused_now()) << "the share wasn't full";

    Runtime runtime{1};
    // A replay, as the bridge makes it, several times over: each is let in.
    for (int i = 0; i < 5; ++i) {
        std::string body;
        http::LoopbackRequest replay{port(), "GET", "/hello", {{"x-orvel-bridge-client", "phone"}}, {}, own};
        auto on_head = [](http::LoopbackHead) {};
        auto on_piece = [&body](std::string piece) { body += piece; };
        auto done = test::run_task(runtime, http::call_loopback(replay, on_head, on_piece,
                                                                std::make_shared<http::StopSwitch>()));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(body, "hello");
    }
    EXPECT_EQ(own->size(), 0u) << "a replay's end stayed registered after it closed";

    // The shared client, with two connections open at once.
    {
        http::ClientOptions options;
        options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        options.own_connections = own;
        auto client = http::build_http_client(options);
        auto twice = [client, url = "http://127.0.0.1:" + std::to_string(port())]() -> Task<std::string> {
            http::ClientRequest quiet;
            quiet.url = url + "/quiet";
            quiet.timeout = 10s;
            auto stream = co_await client->open(std::move(quiet));
            http::ClientRequest hello;
            hello.url = url + "/hello";
            hello.timeout = 10s;
            auto answer = co_await client->send(std::move(hello));
            if (!stream) co_return "quiet: " + stream.error();
            if (!answer) co_return "hello: " + answer.error();
            co_return std::to_string(answer->status) + " " + answer->body;
        };
        EXPECT_EQ(test::run_task(runtime, twice()), "200 hello");
        EXPECT_GE(own->size(), 1u) << "the client's kept connection isn't registered";
    }
    EXPECT_EQ(own->size(), 0u) << "the client's ends stayed registered after it closed";

    // Unregistered strangers still meet the full share, and it counts as before.
    EXPECT_TRUE(refused_now()) << "the program's own connections freed part of the share";
    // One place given back is one place taken again, and no more.
    held.pop_back();
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        auto again = std::make_unique<testing::RawClient>(port());
        again->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        answered = again->read_until("hello", 1s);
        if (answered) held.push_back(std::move(again));
        else std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(refused_now());
}

TEST_F(ServerLimitsTest, LargeBodiesPastTheBudgetAreTurnedAwayWhileSmallOnesPass) {
    auto limits = http::ServerLimits{};
    limits.body_budget = 3 * 1024 * 1024;
    serve(limits);
    const std::size_t large = 2 * 1024 * 1024;
    auto post_head = [](std::size_t length) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The first large body holds its share while it arrives.
    testing::RawClient first(port());
    ASSERT_TRUE(first.send(post_head(large) + std::string(large / 2, 'a')));

    struct Case {
        std::string name, request;
        std::string status;
    };
    const std::string chunk = std::string(512 * 1024, 'c');
    const std::string chunk_head = "80000\r\n";  // 512 KiB
    const Case cases[] = {
        {"a second large body", post_head(large) + std::string(large, 'b'), "HTTP/1.1 503 "},
        {"a chunked body that grows past it",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_head + chunk + "\r\n" +
             chunk_head + chunk + "\r\n" + chunk_head + chunk + "\r\n0\r\n\r\n",
         "HTTP/1.1 503 "},
        {"a small body", post_head(http::k_small_body) + std::string(http::k_small_body, 's'), "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        testing::RawClient raw(port());
        raw.send(c.request);
        ASSERT_TRUE(raw.read_until("\r\n\r\n")) << c.name;
        EXPECT_TRUE(raw.received().starts_with(c.status)) << c.name << ": " << raw.received().substr(0, 200);
        if (c.status == "HTTP/1.1 503 ") {
            EXPECT_TRUE(raw.read_to_close()) << c.name;
            EXPECT_TRUE(raw.received().ends_with(
                "\r\n\r\nOrvel Desktop is busy receiving other large requests. Try again in a moment."))
                << raw.received().substr(0, 300);
        }
    }
    // Once the first body is in and answered, its share is free again.
    ASSERT_TRUE(first.send(std::string(large / 2, 'a')));
    ASSERT_TRUE(first.read_until(std::string(64, 'a')));
    testing::RawClient later(port());
    ASSERT_TRUE(later.send(post_head(large) + std::string(large, 'l')));
    ASSERT_TRUE(later.read_until("\r\n\r\n"));
    EXPECT_TRUE(later.received().starts_with("HTTP/1.1 200 ")) << later.received().substr(0, 200);
}

TEST_F(ServerLimitsTest, ABodyThatFallsBehindTheLowestRateIsCutWhateverItsLength) {
    auto limits = short_limits();
    // Only the rate can cut these bodies: no pause is as long as the stall limit.
    limits.body_stall = 10s;
    limits.body_grace = 300ms;
    limits.body_min_rate = 1000;
    serve(limits);
    struct Case {
        std::string name, head;
        std::size_t step;                 // bytes sent at once
        std::chrono::milliseconds pause;  // between two steps
        std::size_t total;                // bytes in all (a trickle goes on until it is cut)
        bool cut;
    };
    const std::string by_length = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    const Case cases[] = {
        {"a short body trickled", by_length + "60\r\n\r\n", 1, 50ms, 60, true},
        {"a long body trickled", by_length + "1000000\r\n\r\n", 1, 50ms, 1'000'000, true},
        {"a chunked body trickled", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nf4240\r\n",
         1, 50ms, 1'000'000, true},
        {"a body above the rate that takes longer than the grace", by_length + "3000\r\n\r\n", 100, 20ms, 3000,
         false},
    };
    for (const auto& c : cases) {
        testing::RawClient raw(port());
        ASSERT_TRUE(raw.send(c.head)) << c.name;
        const auto since = std::chrono::steady_clock::now();
        bool open = true;
        for (std::size_t sent = 0; open && sent < c.total && std::chrono::steady_clock::now() - since < 3s;
             sent += c.step) {
            std::this_thread::sleep_for(c.pause);
            open = raw.send(std::string(c.step, 'b'));
        }
        if (c.cut) {
            auto closed = closed_after(raw, since);
            ASSERT_TRUE(closed) << c.name << " was read for 3 s at a few bytes a second";
            EXPECT_GE(*closed, 300ms) << c.name;
            EXPECT_LT(*closed, 2s) << c.name;
            EXPECT_EQ(raw.received(), "") << c.name;
        } else {
            EXPECT_TRUE(raw.read_until(std::string(c.total, 'b'))) << c.name << ": " << raw.received().substr(0, 200);
        }
    }
}

TEST_F(ServerLimitsTest, TheCallerIsJudgedFromTheHeadBeforeAnyOfTheBodyIsRead) {
    auto limits = http::ServerLimits{};
    limits.body_budget = 3 * 1024 * 1024;
    serve(limits, nullptr, true);
    const std::size_t large = 2 * 1024 * 1024;
    auto post_head = [](std::string code, std::size_t length, std::string more = "") {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + code +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "\r\n";
    };
    // A stranger that waits to be told to go on is refused without being told,
    // and the connection ends: its body is never read.
    testing::RawClient waiting(port());
    ASSERT_TRUE(waiting.send(post_head("wrong", http::k_body_limit, "Expect: 100-continue\r\n")));
    EXPECT_TRUE(waiting.read_to_close(3s));
    EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 401 ")) << waiting.received();
    EXPECT_EQ(waiting.received().find("100 Continue"), std::string::npos) << waiting.received();

    // Strangers that announce large bodies and send half of them hold none of the budget.
    std::vector<std::unique_ptr<testing::RawClient>> strangers;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        strangers.push_back(std::make_unique<testing::RawClient>(port(), from));
        ASSERT_TRUE(strangers.back()->send(post_head("wrong", large) + std::string(large / 2, 's')));
        ASSERT_TRUE(strangers.back()->read_until("wrong code"));
        EXPECT_TRUE(strangers.back()->received().starts_with("HTTP/1.1 401 "));
    }
    testing::RawClient phone(port(), "127.0.0.4");
    ASSERT_TRUE(phone.send(post_head("right", large) + std::string(large, 'p')));
    EXPECT_TRUE(phone.read_until(std::string(64, 'p'))) << phone.received().substr(0, 200);
    EXPECT_TRUE(phone.received().starts_with("HTTP/1.1 200 ")) << phone.received().substr(0, 200);

    // A refusal of a request without a body leaves the connection open.
    testing::RawClient again(port());
    ASSERT_TRUE(again.send("GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n"));
    ASSERT_TRUE(again.read_until("wrong code"));
    ASSERT_TRUE(again.send("GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right\r\n\r\n"));
    EXPECT_TRUE(again.read_until("hello"));
}

// One request of a table: sent from `from`; `status`, the start of the answer
// it gets at once, or empty when its body is held half sent.
struct BodyCase {
    std::string name, from, request;
    std::string status;
};

// Sends each case in turn and checks its answer; gives the connections whose
// bodies are held, which hold their share until they are dropped.
std::vector<std::unique_ptr<testing::RawClient>> send_bodies(std::uint16_t port, const std::vector<BodyCase>& cases) {
    std::vector<std::unique_ptr<testing::RawClient>> held;
    for (const auto& c : cases) {
        auto raw = std::make_unique<testing::RawClient>(port, c.from.c_str());
        if (!raw->send(c.request)) {
            ADD_FAILURE() << c.name << ": not sent";
            continue;
        }
        if (c.status.empty()) {
            held.push_back(std::move(raw));
            // Nothing comes back while the body is half sent; give the server time to take its share.
            EXPECT_FALSE(held.back()->read_until("\r\n\r\n", 200ms)) << c.name << ": " << held.back()->received();
            continue;
        }
        EXPECT_TRUE(raw->read_until("\r\n\r\n")) << c.name;
        EXPECT_TRUE(raw->received().starts_with(c.status)) << c.name << ": " << raw->received().substr(0, 200);
    }
    return held;
}

// Small bodies of let-in callers hold their part of a budget of their own, so
// many connections with the access code can't hold memory without end; an
// address with no small body in hand still gets one past it, so the phone's
// next request goes through whatever others hold.
TEST_F(ServerLimitsTest, SmallBodiesOfLetInCallersHoldAShareAndEachAddressGetsOneThrough) {
    auto limits = http::ServerLimits{};
    limits.small_body_budget = 3 * 1024 * 1024;
    limits.small_body_per_peer = 3 * 1024 * 1024;
    serve(limits, nullptr, true);
    const std::size_t small = 900 * 1024;
    auto post = [](std::size_t length, std::size_t sent) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n" + std::string(sent, 's');
    };
    const std::vector<BodyCase> cases = {
        {"an address's first small body, past nothing", "127.0.3.1", post(small, 10), ""},
        {"its second", "127.0.3.1", post(small, 10), ""},
        {"its third", "127.0.3.1", post(small, 10), ""},
        {"its fourth, past the budget", "127.0.3.1", post(small, small), "HTTP/1.1 503 "},
        {"another address's first, past the budget", "127.0.3.2", post(small, small), "HTTP/1.1 200 "},
        {"a whole one from the first address, past the budget", "127.0.3.1", post(400 * 1024, 400 * 1024),
         "HTTP/1.1 503 "},
        {"a large one from it: large bodies have a budget of their own", "127.0.3.1",
         post(2 * 1024 * 1024, 2 * 1024 * 1024), "HTTP/1.1 200 "},
    };
    auto held = send_bodies(port(), cases);
}

TEST_F(ServerLimitsTest, EachAddressHasAShareOfTheBudgetAndOpenRoutesASmallBudgetOfTheirOwn) {
    auto limits = http::ServerLimits{};
    limits.body_budget = 5 * 1024 * 1024;
    limits.body_budget_per_peer = 3 * 1024 * 1024;
    limits.open_body_budget = 128 * 1024;
    limits.open_body_per_peer = 64 * 1024;
    serve(limits, nullptr, true);
    auto post = [](std::string path, std::size_t length, std::size_t sent) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n" + std::string(sent, 'b');
    };
    const std::size_t small = 40 * 1024;
    const std::size_t large = 2 * 1024 * 1024;
    const std::vector<BodyCase> cases = {
        // Open routes: every byte counts, by address and in all.
        {"longer than an address's share", "127.0.1.1", post("/open-echo", 65 * 1024, 10), "HTTP/1.1 413 "},
        {"a first small body", "127.0.1.1", post("/open-echo", small, small / 2), ""},
        {"a second from the same address", "127.0.1.1", post("/open-echo", small, small), "HTTP/1.1 503 "},
        {"one from a second address", "127.0.1.2", post("/open-echo", small, small / 2), ""},
        {"one from a third address", "127.0.1.3", post("/open-echo", small, small / 2), ""},
        {"one from a fourth, past the open budget", "127.0.1.4", post("/open-echo", small, small), "HTTP/1.1 503 "},
        // Let-in callers: the open budget takes nothing from theirs.
        {"a let-in body from a full open address", "127.0.1.1", post("/echo", large, large), "HTTP/1.1 200 "},
        {"a large let-in body", "127.0.2.1", post("/echo", large, large / 2), ""},
        {"a second from the same address", "127.0.2.1", post("/echo", large, large), "HTTP/1.1 503 "},
        {"a small one from it", "127.0.2.1", post("/echo", small, small), "HTTP/1.1 200 "},
        {"one from another address", "127.0.2.2", post("/echo", large, large), "HTTP/1.1 200 "},
    };
    auto held = send_bodies(port(), cases);
    // Bodies that end give their share back.
    held.clear();
    bool taken = false;
    for (int i = 0; i < 50 && !taken; ++i) {
        testing::RawClient again(port(), "127.0.1.1");
        again.send(post("/open-echo", small, small));
        taken = again.read_until("\r\n\r\n") && again.received().starts_with("HTTP/1.1 200 ");
        if (!taken) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace orvel
