// The limits that keep a request from waiting for ever or collecting without
// end: the quiet limit on each wait for the other end, and the cap on a body
// gathered whole.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "client_fixture.hpp"

namespace orvel::http::client_tests {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::ScriptedUpstream;

constexpr auto k_quiet = 300ms;
constexpr std::size_t k_cap = 1000;

class HttpClientLimitsTest : public HttpClientTest {
protected:
    HttpClientLimitsTest() {
        auto shortened = options();
        shortened.quiet_limit = k_quiet;
        shortened.collected_body_limit = k_cap;
        m_client = build_http_client(shortened);
    }
    void SetUp() override {
        if (!GetParam().keeps_limits) GTEST_SKIP() << GetParam().name << " keeps neither limit";
    }
};

INSTANTIATE_TEST_SUITE_P(BothEngines, HttpClientLimitsTest, ::testing::ValuesIn(k_engines), engine_name);

// The whole body of a stream, or what had come and the failure after it
// ("first|reason").
Task<Result<std::string>> read_all(std::shared_ptr<Client> client, ClientRequest request) {
    auto stream = co_await client->open(std::move(request));
    if (!stream) co_return fail("|" + stream.error());
    co_return co_await read_rest(stream->get(), "");
}

// A server that goes quiet fails the request once one wait has lasted the
// limit, whatever it was waiting for; one that keeps each wait within it is
// given all the time it takes. No request here has a time limit of its own.
TEST_P(HttpClientLimitsTest, AWaitThatLastsTheQuietLimitFailsTheRequest) {
    struct Case {
        const char* name;
        // `over`: told when the case is done with the server.
        std::function<void(RawConnection&, Signal& over)> script;
        const char* method;
        std::size_t body_size;
        const char* outcome;  // a failure's text after what came, or the body
    };
    const auto slowly = [](RawConnection& c, const std::string& text) {
        for (char ch : text) {
            if (!c.write(std::string_view(&ch, 1))) return false;
            std::this_thread::sleep_for(40ms);
        }
        return true;
    };
    const Case cases[] = {
        {"no answer at all",
         [](RawConnection& c, Signal&) {
             c.read_head();
             c.wait_closed(10s);
         },
         "GET", 0, "|timed out: no answer within 300 ms of the request"},
        // Each byte well within the limit, the head as a whole not: the
        // head is waited for from the end of the request.
        {"a head that dribbles in",
         [&](RawConnection& c, Signal&) {
             c.read_head();
             slowly(c, "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n");
             c.wait_closed(10s);
         },
         "GET", 0, "|timed out: no answer within 300 ms of the request"},
        {"a stream that stalls after its head and a piece",
         [](RawConnection& c, Signal&) {
             c.read_head();
             c.write(std::string(k_chunked_head) + chunk("first"));
             c.wait_closed(10s);
         },
         "GET", 0, "first|timed out: the answer stalled for 300 ms"},
        {"a server that takes none of the body",
         [](RawConnection& c, Signal& over) {
             c.read_head();
             over.wait();  // and reads nothing meanwhile
         },
         "POST", 8u << 20, "|timed out: the server took none of the request for 300 ms"},
        // Twelve pieces 100 ms apart: the stream outlasts the limit
        // several times over and no single wait comes near it.
        {"a stream whose pieces keep coming",
         [](RawConnection& c, Signal&) {
             c.read_head();
             if (!c.write(k_chunked_head)) return;
             for (int i = 0; i < 12; ++i) {
                 std::this_thread::sleep_for(100ms);
                 if (!c.write(chunk(std::to_string(i % 10)))) return;
             }
             c.write("0\r\n\r\n");
         },
         "GET", 0, "012345678901"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signal over;
        ScriptedUpstream upstream([&](RawConnection& conn) { c.script(conn, over); });
        ClientRequest req = get(upstream.url("/"));
        req.method = c.method;
        req.body = std::string(c.body_size, 'b');
        auto started = std::chrono::steady_clock::now();
        auto r = run(read_all(m_client, req));
        EXPECT_EQ(r ? *r : r.error(), c.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the limit was kept late";
        if (!r) {
            // Collected whole, the same.
            const std::string outcome = c.outcome;
            auto whole = run(m_client->send(req));
            EXPECT_EQ(whole ? "answered" : "|" + whole.error(), outcome.substr(outcome.find('|')));
        }
        over.notify();
    }
}

// A caller that gave the request a time limit of its own knows how long its
// server may think: a wait within that limit is not cut at the quiet limit,
// and the caller's limit still ends one that runs past it.
TEST_P(HttpClientLimitsTest, ARequestsOwnTimeLimitTakesThePlaceOfTheQuietLimit) {
    Signal over;
    ScriptedUpstream upstream([&](RawConnection& c) {
        std::string head = c.read_head();
        if (head.find("/late") == std::string::npos) return (void)over.wait();
        std::this_thread::sleep_for(3 * k_quiet);  // thinks before answering
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    });
    ClientRequest late = get(upstream.url("/late"));
    late.timeout = 20 * k_quiet;
    auto answered = run(m_client->send(late));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "late");

    ClientRequest never = get(upstream.url("/never"));
    never.timeout = 2 * k_quiet;
    auto r = run(m_client->send(never));
    over.notify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out: no complete answer within 600 ms");
}

// The limit is on waiting for the server: a reader that takes its time
// between pieces, longer than the limit, still gets the whole stream.
TEST_P(HttpClientLimitsTest, AReaderThatPausesIsNotWaitingForTheServer) {
    Signal first_read, paused;
    ScriptedUpstream upstream([&](RawConnection& c) {
        c.read_head();
        if (!c.write(std::string(k_chunked_head) + chunk("one")) || !first_read.wait()) return;
        if (!paused.wait()) return;
        c.write(chunk("two") + "0\r\n\r\n");
    });
    auto reader = [&]() -> Task<Result<std::string>> {
        auto stream = co_await m_client->open(get(upstream.url("/")));
        if (!stream) co_return fail(stream.error());
        auto one = co_await (*stream)->next();
        if (!one || !*one) co_return fail("no first piece");
        first_read.notify();
        asio::steady_timer pause(co_await asio::this_coro::executor, 3 * k_quiet);
        co_await pause.async_wait(asio::use_awaitable);
        paused.notify();
        co_return co_await read_rest(stream->get(), **one);
    };
    auto r = run(reader());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "onetwo");
}

// A body collected whole stops at the cap, whether its length was told up
// front or it comes in chunks that would never end; streams have no cap of
// the client's (their readers keep their own).
TEST_P(HttpClientLimitsTest, ACollectedBodyPastTheCapFailsTheRequest) {
    const std::string over_the_cap = "request failed: the answer is longer than 1000 bytes";
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> script;
        std::optional<std::size_t> body;  // the answer when it fits
    };
    const Case cases[] = {
        {"a length just at the cap",
         [](RawConnection& c) {
             c.read_head();
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(k_cap, 'a'));
         },
         k_cap},
        {"a length past the cap, told up front",
         [](RawConnection& c) {
             c.read_head();
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(k_cap, 'a'));
             c.wait_closed(10s);
         },
         std::nullopt},
        {"chunks without end",
         [](RawConnection& c) {
             c.read_head();
             if (!c.write(k_chunked_head)) return;
             // Until the client goes away: far past the cap if it never did.
             for (int i = 0; i < 100000; ++i)
                 if (!c.write(chunk(std::string(100, 'c')))) return;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream upstream(c.script);
        auto r = run(m_client->send(get(upstream.url("/"))));
        if (c.body) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->body.size(), *c.body);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), over_the_cap);
        }
    }

    ScriptedUpstream streaming([](RawConnection& c) {
        c.read_head();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 's'));
    });
    auto streamed = run(read_all(m_client, get(streaming.url("/"))));
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->size(), 5000u);
}

}  // namespace
}  // namespace orvel::http::client_tests
