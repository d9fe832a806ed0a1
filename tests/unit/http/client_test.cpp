#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "client_fixture.hpp"
#include "core/text.hpp"
#include "http/plain_client.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace orvel::http::client_tests {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;
using test::RawConnection;
using test::ScriptedUpstream;

INSTANTIATE_TEST_SUITE_P(BothEngines, HttpClientTest, ::testing::ValuesIn(k_engines), engine_name);

// What is decided before either engine is chosen, and what only libcurl
// serves (bodies pulled from a source always go that way).
class HttpClientOneWayTest : public ClientFixture {};

// The request head as header lines, without the request line; the blanks
// that may end a line are not part of its value ("X-Empty: " is "X-Empty:").
std::vector<std::string> header_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t at = head.find("\r\n") + 2;
    for (std::size_t end; (end = head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
        std::string line = head.substr(at, end - at);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& line : lines)
        if (to_lower_ascii(line).starts_with(to_lower_ascii(prefix))) return true;
    return false;
}

TEST_P(HttpClientTest, SendsOnlyWhatTheRequestGivesPlusAccept) {
    std::mutex lock;
    std::vector<std::string> heads, bodies;
    ScriptedUpstream upstream([&](RawConnection& c) {
        for (;;) {  // one kept-alive connection may carry both requests
            std::string head = c.read_head();
            if (head.empty()) return;
            auto length = head.find("Content-Length: ");
            std::string body = c.read_exact(std::stoul(head.substr(length + 16)));
            {
                std::lock_guard guard(lock);
                heads.push_back(head);
                bodies.push_back(body);
            }
            c.write("HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Folded: a\r\n  b\r\n"
                    "Content-Length: " + std::to_string(body.size() + 4) + "\r\n\r\ngot " + body);
        }
    });
    ClientRequest req = get(upstream.url("/echo"));
    req.method = "POST";
    req.body = std::string(4000, 'b');  // large enough for curl's own "Expect: 100-continue"
    req.headers.add("X-Custom", "one two");
    req.headers.add("X-Empty", "");
    auto r = run(m_client->send(req));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->headers.get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r->headers.get("x-folded"), "a b");
    EXPECT_EQ(r->body, "got " + req.body);

    // The caller's own Accept and Content-Type replace the defaults; the
    // blocking form answers the same.
    req.headers.add("Accept", "application/json");
    req.headers.add("Content-Type", "application/json");
    auto blocking = m_client->send_blocking(req);
    ASSERT_TRUE(blocking) << blocking.error();
    EXPECT_EQ(blocking->body, "got " + req.body);

    std::lock_guard guard(lock);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "POST /echo HTTP/1.1");
    auto first = header_lines(heads[0]);
    for (const char* line : {"Accept: */*", "X-Custom: one two", "X-Empty:", "Content-Length: 4000"})
        EXPECT_NE(std::find(first.begin(), first.end(), line), first.end()) << line;
    for (const char* name : {"User-Agent", "Accept-Encoding", "Content-Type", "Expect", "Cookie", "TE"})
        EXPECT_FALSE(has_line_starting(first, std::string(name) + ":")) << name;
    EXPECT_EQ(bodies[0], req.body);
    auto second = header_lines(heads[1]);
    EXPECT_TRUE(has_line_starting(second, "Accept: application/json"));
    EXPECT_FALSE(has_line_starting(second, "Accept: */*"));
    EXPECT_TRUE(has_line_starting(second, "Content-Type: application/json"));
}

// A body held in memory goes with its length, never chunked; a request
// without one says nothing of a body, as a POST with an empty one says 0.
TEST_P(HttpClientTest, ABodyGoesWithItsLengthAndNeverInChunks) {
    std::mutex lock;
    std::vector<std::string> seen;
    ScriptedUpstream upstream([&](RawConnection& c) {
        for (std::string head; !(head = c.read_head()).empty();) {
            auto lines = header_lines(head);
            std::string framing = head.substr(0, head.find(' '));
            for (const auto& line : lines)
                if (has_line_starting({line}, "Content-Length:") || has_line_starting({line}, "Transfer-Encoding:"))
                    framing += " " + line;
            auto length = head.find("Content-Length: ");
            if (length != std::string::npos) framing += " " + c.read_exact(std::stoul(head.substr(length + 16)));
            {
                std::lock_guard guard(lock);
                seen.push_back(framing);
            }
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    });
    struct Case {
        const char* method;
        const char* body;
        const char* framing;  // as the server saw it
    };
    const Case cases[] = {
        {"GET", "", "GET"},
        {"DELETE", "", "DELETE"},
        {"HEAD", "", "HEAD"},
        {"POST", "", "POST Content-Length: 0 "},
        {"POST", "{}", "POST Content-Length: 2 {}"},
        {"PUT", "abc", "PUT Content-Length: 3 abc"},
        {"PATCH", "x", "PATCH Content-Length: 1 x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        {
            std::lock_guard guard(lock);
            seen.clear();
        }
        ClientRequest req = get(upstream.url("/framing"));
        req.method = c.method;
        req.body = c.body;
        auto r = run(m_client->send(req));
        ASSERT_TRUE(r) << r.error();
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, std::vector<std::string>{c.framing});
    }
}

TEST_F(HttpClientOneWayTest, RefusesRequestsThatWouldInjectHeadersOrMethods) {
    // Nothing listens there: a request that got past the checks would fail
    // with a connection error instead of these texts.
    const std::string url = test::refusing_url() + "/";
    struct Case {
        const char* name;
        const char* value;
        const char* method;
        const char* error;
    };
    const Case cases[] = {
        {"X-A", "value\r\nInjected: yes", "GET", "invalid value for header X-A"},
        {"X-A", "value\nx", "GET", "invalid value for header X-A"},
        {"Bad Name", "v", "GET", "invalid header name \"Bad Name\""},
        {"X-A:", "v", "GET", "invalid header name \"X-A:\""},
        {"", "v", "GET", "invalid header name \"\""},
        {"X-A", "v", "GET /x", "invalid method \"GET /x\""},
        {"X-A", "v", "", "invalid method \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ClientRequest req = get(url);
        req.method = c.method;
        req.headers.add(c.name, c.value);
        auto r = m_client->send_blocking(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_P(HttpClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
    FakeUpstream upstream([](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) return res.set_content("arrived", "text/plain");
            res.status = 302;
            res.set_header("Location", "/hop/" + std::to_string(left - 1));
            res.set_content("moving on", "text/plain");
        });
    });
    auto ten = run(m_client->send(get(upstream.url("/hop/10"))));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_FALSE(ten->headers.has("location"));

    auto eleven = run(m_client->send(get(upstream.url("/hop/11"))));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().rfind("too many redirects: ", 0), 0u) << eleven.error();

    // A stream opens on the final answer, not on a redirect.
    auto stream = run(m_client->open(get(upstream.url("/hop/3"))));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ((*stream)->status(), 200);
}

TEST_P(HttpClientTest, ARedirectNotToBeFollowedIsTheAnswer) {
    std::atomic<int> arrivals{0};
    FakeUpstream elsewhere([&](httplib::Server& s) {
        auto land = [&](const httplib::Request&, httplib::Response& res) {
            ++arrivals;
            res.set_content("followed", "text/plain");
        };
        s.Get(".*", land);
        s.Post(".*", land);
    });
    FakeUpstream upstream([&](httplib::Server& s) {
        auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", elsewhere.url("/landing"));
            res.set_content("moving on", "text/plain");
        };
        s.Get(R"(/moved/(\d+))", redirect);
        s.Post(R"(/moved/(\d+))", redirect);
    });
    for (int status : {301, 302, 303, 307, 308}) {
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(std::to_string(status) + " " + method);
            ClientRequest req = get(upstream.url("/moved/" + std::to_string(status)));
            req.method = method;
            req.body = req.method == "POST" ? "{\"secret\":1}" : "";
            req.follow_redirects = false;
            auto whole = run(m_client->send(req));
            ASSERT_TRUE(whole) << whole.error();
            EXPECT_EQ(whole->status, status);
            EXPECT_EQ(whole->headers.get("location"), elsewhere.url("/landing"));
            EXPECT_EQ(whole->body, "moving on");
            // Streamed, the redirect's own body is what is read.
            auto stream = run(m_client->open(req));
            ASSERT_TRUE(stream) << stream.error();
            EXPECT_EQ((*stream)->status(), status);
            auto piece = run((*stream)->next());
            ASSERT_TRUE(piece && *piece) << (piece ? "ended" : piece.error());
            EXPECT_EQ(**piece, "moving on");
        }
    }
    EXPECT_EQ(arrivals.load(), 0);
    // By default the same answer is followed.
    auto followed = run(m_client->send(get(upstream.url("/moved/307"))));
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->body, "followed");
    EXPECT_EQ(arrivals.load(), 1);
}

// A redirect is followed with the request asked only once of the server that
// sent it, and the next one made as the default rules say: a POST turns into
// a body-less GET on 301, 302 and 303 and stays whole on 307 and 308, and
// credentials don't travel to another address.
TEST_P(HttpClientTest, AFollowedRedirectLeavesTheFirstRequestSentOnce) {
    std::mutex lock;
    std::vector<std::string> first_saw, landing_saw;
    ScriptedUpstream landing([&](RawConnection& c) {
        for (std::string head; !(head = c.read_head()).empty();) {
            auto length = head.find("Content-Length: ");
            std::string body = length == std::string::npos ? "" : c.read_exact(std::stoul(head.substr(length + 16)));
            const bool authorized = has_line_starting(header_lines(head), "Authorization:");
            {
                std::lock_guard guard(lock);
                landing_saw.push_back(head.substr(0, head.find(' ')) + " " + body + (authorized ? " +auth" : ""));
            }
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
        }
    });
    ScriptedUpstream first([&](RawConnection& c) {
        for (std::string head; !(head = c.read_head()).empty();) {
            auto length = head.find("Content-Length: ");
            if (length != std::string::npos) c.read_exact(std::stoul(head.substr(length + 16)));
            std::string status = head.substr(head.find("/moved/") + 7, 3);
            {
                std::lock_guard guard(lock);
                first_saw.push_back(head.substr(0, head.find("\r\n")));
            }
            c.write("HTTP/1.1 " + status + " Moved\r\nLocation: " + landing.url("/landing") +
                    "\r\nContent-Length: 9\r\n\r\nmoving on");
        }
    });
    struct Case {
        int status;
        const char* lands_as;
    };
    const Case cases[] = {
        {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST {\"a\":1}"}, {308, "POST {\"a\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        {
            std::lock_guard guard(lock);
            first_saw.clear();
            landing_saw.clear();
        }
        ClientRequest req = get(first.url("/moved/" + std::to_string(c.status)));
        req.method = "POST";
        req.body = "{\"a\":1}";
        req.headers.add("Authorization", "Bearer secret");
        auto r = run(m_client->send(req));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, "landed");
        std::lock_guard guard(lock);
        EXPECT_EQ(first_saw, std::vector<std::string>{"POST /moved/" + std::to_string(c.status) + " HTTP/1.1"});
        EXPECT_EQ(landing_saw, std::vector<std::string>{c.lands_as});
    }
}

// An answer whose head never ends is given up once it is larger than any
// real one, instead of being collected without bound.
TEST_P(HttpClientTest, AHeadWithoutEndFailsTheRequest) {
    Signal closed;
    ScriptedUpstream upstream([&](RawConnection& c) {
        c.read_head();
        std::string lines = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 16 * 1024; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'f') + "\r\n";
        c.write(lines, 10s);
        if (c.wait_closed(10s)) closed.notify();
    });
    ClientRequest req = get(upstream.url("/"));
    req.timeout = 20s;
    auto r = run(m_client->send(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("request failed: ", 0), 0u) << r.error();
    EXPECT_TRUE(closed.wait()) << "the connection stayed open";
}

// A status line with a status below 100 is no HTTP answer at all: neither
// engine hands such a status to its caller.
TEST_P(HttpClientTest, AStatusBelowOneHundredFailsTheRequest) {
    for (const char* status : {"050", "000", "099"}) {
        SCOPED_TRACE(status);
        ScriptedUpstream upstream([&](RawConnection& c) {
            c.read_head();
            c.write(std::string("HTTP/1.1 ") + status + " Odd\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 10s);
        });
        ClientRequest req = get(upstream.url("/"));
        req.timeout = 20s;
        auto r = run(m_client->send(req));
        ASSERT_FALSE(r) << "status " << r->status;
        EXPECT_EQ(r.error().rfind("request failed: ", 0), 0u) << r.error();
    }
}

// A kept connection that the server closes as the next request arrives, with
// no answer, counts as never used: the request goes again on a new one.
TEST_P(HttpClientTest, AKeptConnectionThatDiesUnderTheNextRequestIsReplaced) {
    std::atomic<int> accepted{0};
    ScriptedUpstream upstream([&](RawConnection& c) {
        const bool first = accepted++ == 0;
        if (c.read_head().empty()) return;
        c.write(first ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst" : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        if (first) c.read_head();  // and closes without a word
    });
    auto one = run(m_client->send(get(upstream.url("/"))));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->body, "first");
    auto two = run(m_client->send(get(upstream.url("/"))));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->body, "again");
    EXPECT_EQ(upstream.connections(), 2);
}

// The library is opened by the first request; when it can't be, that and
// every later request fail with the loader's reason, whichever way they come.
TEST_F(HttpClientOneWayTest, ALibraryThatCannotBeLoadedFailsEveryRequestWithTheReason) {
    ClientOptions options = options_with();
    options.library = "orvel-no-such-library";
    auto client = build_http_client(options);
    // https, which only the library speaks; nothing is sent anywhere.
    const std::string k_never_reached = "https://127.0.0.1:9/";
    const std::string reason = "the HTTP library could not be loaded: liborvel-no-such-library.so.4: ";
    auto sent = run(client->send(get(k_never_reached)));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(reason)) << sent.error();
    auto opened = run(client->open(get(k_never_reached)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), sent.error());
    auto blocking = client->send_blocking(get(k_never_reached));
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error(), sent.error());
    auto loaded = client->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), sent.error());
}

TEST_F(HttpClientOneWayTest, KeepOnHttpsRefusesPlainAddressesUnlessAllowed) {
    struct Case {
        std::string url;
        bool allow_plain;
        bool passes;
    };
    const Case cases[] = {
        {"https://relay.example/mail", false, true},  {"http://relay.example/mail", false, false},
        {"wss://relay.example/mail", false, false},
        {"http://127.0.0.1:9/mail", true, true},      {"https://relay.example/mail", true, true},
    };
    for (const auto& c : cases) {
        ClientRequest req = get(c.url);
        auto kept = keep_on_https(req, c.allow_plain);
        EXPECT_EQ(kept.has_value(), c.passes) << c.url;
        EXPECT_EQ(req.https_only, !c.allow_plain) << c.url;
        if (!c.passes) {
            EXPECT_EQ(kept.error(), "only https addresses are allowed (" + c.url + ")");
        }
    }
}

TEST_P(HttpClientTest, ConnectTimeOutFiresOnAServerThatNeverAccepts) {
    test::SilentListener listener;
    ClientOptions shortened = options();
    shortened.connect_timeout = 300ms;
    auto client = build_http_client(shortened);
    auto r = client->send_blocking(get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("timed out: ", 0), 0u) << r.error();
}

TEST_P(HttpClientTest, RequestTimeOutCoversAnAnswerThatNeverComes) {
    ScriptedUpstream upstream([](RawConnection& c) {
        c.read_head();
        c.wait_closed(10s);
    });
    ClientRequest req = get(upstream.url("/"));
    req.timeout = 300ms;
    auto r = run(m_client->send(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("timed out: ", 0), 0u) << r.error();
}

// A body larger than the socket takes at once: what is left goes out as the
// server reads, whole and in order, and a server that stops reading runs the
// request into its deadline.
TEST_P(HttpClientTest, ABodyTheSocketCannotTakeAtOnceGoesOutAsTheServerReads) {
    std::string body(8u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    std::atomic<bool> arrived_whole{false};
    ScriptedUpstream reading([&](RawConnection& c) {
        c.read_head();
        std::this_thread::sleep_for(200ms);  // the client's socket fills meanwhile
        arrived_whole = c.read_exact(body.size()) == body;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ClientRequest req = get(reading.url("/upload"));
    req.method = "POST";
    req.body = body;
    req.timeout = 10s;
    auto r = run(m_client->send(req));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(arrived_whole);

    ScriptedUpstream stalled([](RawConnection& c) {
        c.read_head();
        c.wait_closed(10s);
    });
    req.url = stalled.url("/upload");
    req.timeout = 300ms;
    auto late = run(m_client->send(req));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().rfind("timed out: ", 0), 0u) << late.error();
}

TEST_P(HttpClientTest, StreamHandsOverHeadersAndPiecesAsTheyArrive) {
    Signal opened, got_one, got_two;
    ScriptedUpstream upstream([&](RawConnection& c) {
        c.read_head();
        // Each step waits for the reader, so nothing arrives early and the
        // reader cannot have waited for the whole body.
        if (!c.write(k_chunked_head) || !opened.wait()) return;
        if (!c.write(chunk("one")) || !got_one.wait()) return;
        if (!c.write(chunk("two")) || !got_two.wait()) return;
        c.write("0\r\n\r\n");
    });
    auto reader = [&]() -> Task<Result<std::vector<std::string>>> {
        auto stream = co_await m_client->open(get(upstream.url("/stream")));
        if (!stream) co_return fail(stream.error());
        EXPECT_EQ((*stream)->status(), 200);
        EXPECT_EQ((*stream)->headers().get("x-kind"), "stream");
        EXPECT_FALSE((*stream)->take_ready_piece()) << "nothing of the body was sent yet";
        opened.notify();
        std::vector<std::string> pieces;
        for (;;) {
            auto piece = co_await (*stream)->next();
            if (!piece) co_return fail(piece.error());
            if (!*piece) break;
            pieces.push_back(**piece);
            if (pieces.size() == 1) got_one.notify();
            if (pieces.size() == 2) got_two.notify();
        }
        auto after_end = co_await (*stream)->next();
        EXPECT_TRUE(after_end && !*after_end);
        co_return pieces;
    };
    auto pieces = run(reader());
    ASSERT_TRUE(pieces) << pieces.error();
    EXPECT_EQ(*pieces, (std::vector<std::string>{"one", "two"}));
}

TEST_P(HttpClientTest, StreamReportsABreakInTheBody) {
    ScriptedUpstream upstream([](RawConnection& c) {
        c.read_head();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    auto reader = [&]() -> Task<Result<std::string>> {
        auto stream = co_await m_client->open(get(upstream.url("/")));
        if (!stream) co_return fail("open: " + stream.error());
        // The start of the body came with the head, in one packet.
        auto first = (*stream)->take_ready_piece();
        EXPECT_EQ(first, "0123456789");
        co_return co_await read_rest(stream->get(), first.value_or(""));
    };
    auto r = run(reader());
    ASSERT_FALSE(r) << "the cut body counted as complete";
    EXPECT_EQ(r.error().rfind("0123456789|request failed: ", 0), 0u) << r.error();
}

// Whichever goes first in the middle of the body, the stream or the client,
// the upstream connection closes; a stream left without its client fails.
TEST_P(HttpClientTest, DroppingAStreamOrItsClientClosesTheUpstreamConnection) {
    for (bool client_goes : {false, true}) {
        SCOPED_TRACE(client_goes ? "the client goes" : "the stream goes");
        if (!m_client) m_client = build_http_client(options());
        Signal closed;
        ScriptedUpstream upstream([&](RawConnection& c) {
            c.read_head();
            c.write(std::string(k_chunked_head) + chunk("first"));
            if (c.wait_closed(10s)) closed.notify();
        });
        auto reader = [&]() -> Task<Result<std::string>> {
            auto stream = co_await m_client->open(get(upstream.url("/")));
            if (!stream) co_return fail(stream.error());
            auto piece = co_await (*stream)->next();
            if (!piece) co_return fail(piece.error());
            if (!client_goes) co_return piece->value_or("(end)");
            m_client.reset();
            auto after = co_await (*stream)->next();
            if (after) co_return fail("read on after the client closed");
            co_return after.error();
        };  // the stream goes away here, in the middle of the body
        auto r = run(reader());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, client_goes ? "http client closed" : "first");
        EXPECT_TRUE(closed.wait()) << "the upstream never saw its connection close";
    }
}

TEST_P(HttpClientTest, CancelledRequestStopsAndClosesItsConnection) {
    Signal closed;
    ScriptedUpstream upstream([&](RawConnection& c) {
        c.read_head();
        if (c.wait_closed(10s)) closed.notify();
    });
    auto race = [&]() -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto winner = co_await (m_client->send(get(upstream.url("/"))) || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(run(race())) << "the request finished before the timer";
    EXPECT_TRUE(closed.wait()) << "the cancelled request kept its connection";
}

TEST_P(HttpClientTest, ReaderThatStopsReadingPausesTheTransfer) {
    constexpr std::size_t total = 64u << 20;
    constexpr std::size_t block = 64u << 10;
    auto pattern = [](std::size_t offset, std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
        return s;
    };
    Signal stalled;
    std::atomic<std::size_t> sent_before_stall{0};
    ScriptedUpstream upstream([&](RawConnection& c) {
        c.read_head();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        bool noted = false;
        for (std::size_t offset = 0; offset < total;) {
            std::string data = pattern(offset, block);
            std::string_view rest = data;
            while (!rest.empty()) {
                std::size_t before = c.written();
                // A write that cannot finish quickly means the client stopped reading.
                bool done = c.write(rest, noted ? 10s : 500ms);
                rest.remove_prefix(c.written() - before);
                offset += c.written() - before;
                if (done) break;
                if (noted) return;  // the reader never came back
                sent_before_stall = offset;
                noted = true;
                stalled.notify();
            }
        }
    });
    auto reader = [&]() -> Task<Result<std::size_t>> {
        auto stream = co_await m_client->open(get(upstream.url("/big")));
        if (!stream) co_return fail(stream.error());
        auto first = co_await (*stream)->next();
        if (!first || !*first) co_return fail("no first piece");
        // Now read nothing until the upstream cannot send any more.
        if (!stalled.wait(20s)) co_return fail("the upstream never had to wait");
        std::size_t received = (*first)->size();
        bool intact = **first == pattern(0, received);
        for (;;) {
            auto piece = co_await (*stream)->next();
            if (!piece) co_return fail(piece.error());
            if (!*piece) break;
            intact = intact && **piece == pattern(received, (*piece)->size());
            received += (*piece)->size();
        }
        if (!intact) co_return fail("the body changed on its way");
        co_return received;
    };
    auto received = run(reader());
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(*received, total);
    // What the kernel buffers on loopback plus what the client holds: far
    // below the whole body.
    EXPECT_LT(sent_before_stall.load(), total / 4);
}

// The reader's code that hands a wait over to curl's thread must not touch its
// own frame afterwards: on a runtime of several threads the wait may be met,
// and the reader resumed and finished on another thread, before that code has
// returned. The sanitized build once caught it reading the freed frame.
Task<Result<std::string>> read_whole_stream(std::shared_ptr<Client> client, std::string url) {
    auto stream = co_await client->open(get(std::move(url)));
    if (!stream) co_return fail(stream.error());
    std::string body;
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return fail(piece.error());
        if (!*piece) co_return body;
        body += **piece;
    }
}

// Callers on a runtime of several threads, both ways.
class HttpClientThreads : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, HttpClientThreads, ::testing::ValuesIn(k_engines), engine_name);

TEST_P(HttpClientThreads, PiecesThatArriveOneByOneReachReadersOnAnyThread) {
    constexpr int pieces = 400;
    std::string expected;
    for (int i = 0; i < pieces; ++i) expected += std::to_string(i) + ",";
    FakeUpstream upstream([](httplib::Server& s) {
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                // One piece at a time, so that most reads have to wait for the next.
                for (int i = 0; i < pieces; ++i) {
                    const std::string piece = std::to_string(i) + ",";
                    if (!sink.write(piece.data(), piece.size())) return false;
                    std::this_thread::sleep_for(200us);
                }
                sink.done();
                return true;
            });
        });
    });
    Runtime runtime(4);
    auto client = build_http_client(engine_options(GetParam()));
    std::vector<std::future<Result<std::string>>> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(asio::co_spawn(runtime.executor(), read_whole_stream(client, upstream.url("/slow")),
                                         asio::use_future));
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
        auto body = reader.get();
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, expected);
    }
}

// Callers on a context of several threads, without a strand: every wait
// with a deadline races a timer, and a refused connection ends its race at
// once, on whichever thread, while the timer's side is still starting. The
// sanitized build once caught one side's cancellation freeing what the
// other still used.
Task<Result<int>> answered_of(std::shared_ptr<Client> client, std::string good_url, std::string refused_url) {
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        ClientRequest req = get(i % 2 == 0 ? good_url : refused_url);
        req.timeout = 10s;
        auto r = co_await client->send(std::move(req));
        if (r && r->status == 200) ++answered;
        else if (i % 2 == 0) co_return fail(r ? "status " + std::to_string(r->status) : r.error());
        else if (r || r.error().rfind("could not connect: ", 0) != 0) co_return fail("refused: " + (r ? "answered" : r.error()));
    }
    co_return answered;
}

TEST_P(HttpClientThreads, DeadlinesRaceSafelyOnAContextOfSeveralThreads) {
    FakeUpstream upstream([](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    });
    Runtime runtime(4);
    auto client = build_http_client(engine_options(GetParam()));
    std::vector<std::future<Result<int>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(asio::co_spawn(runtime.executor(),
                                         answered_of(client, upstream.url("/"), test::refusing_url() + "/"),
                                         asio::use_future));
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
        auto answered = caller.get();
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ(*answered, 20);
    }
}

// Transfers run on the caller's own event loop, yet a connection kept for
// later holds no wait there: the loop runs out of work as soon as each answer
// is in, and the next request on it reuses that connection.
TEST_P(HttpClientTest, LoopRunsOutOfWorkOnceTheAnswerIsInAndTheConnectionIsKept) {
    ScriptedUpstream upstream([](RawConnection& c) {
        for (int i = 0; i < 2; ++i) {
            if (c.read_head().empty()) return;
            if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        }
    });
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        auto r = run(m_client->send(get(upstream.url("/again"))));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, "ok");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the loop kept waiting after the answers";
    EXPECT_EQ(upstream.connections(), 1);
}

// A connection that curl closes (told to, or found dead when taken up again)
// leaves the loop's watch with it: the next connection, which often gets the
// same socket number, is watched afresh and answers.
TEST_P(HttpClientTest, ClosedConnectionsMakeWayForNewOnesOnTheSameLoop) {
    struct Case {
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {"the server says it closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
        {"the server closes without a word", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = c.answer;
        ScriptedUpstream upstream([answer](RawConnection& conn) {
            if (!conn.read_head().empty()) conn.write(answer);
        });
        for (int i = 0; i < 6; ++i) {
            auto r = run(m_client->send(get(upstream.url("/once"))));
            ASSERT_TRUE(r) << "request " << i << ": " << r.error();
            EXPECT_EQ(r->body, "ok");
        }
        EXPECT_GE(upstream.connections(), 6);
    }
}

// One client serves callers on several event loops; a loop that goes away
// first takes its transfers' waits with it and leaves the client working for
// the others (the sanitized build catches any later touch of the old loop).
TEST_P(HttpClientTest, ClientOutlivesOneOfTheLoopsThatUsedIt) {
    FakeUpstream upstream([](httplib::Server& s) {
        s.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    });
    {
        asio::io_context other;
        std::optional<Result<ClientResponse>> answer;
        asio::co_spawn(other, m_client->send(get(upstream.url("/here"))),
                       [&answer](std::exception_ptr, Result<ClientResponse> r) { answer = std::move(r); });
        other.run_for(30s);
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
        EXPECT_EQ((*answer)->body, "here");
    }
    auto r = run(m_client->send(get(upstream.url("/here"))));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "here");
    auto blocking = m_client->send_blocking(get(upstream.url("/here")));
    ASSERT_TRUE(blocking) << blocking.error();
    EXPECT_EQ(blocking->body, "here");
}

TEST_P(HttpClientTest, ProxyFromOurOwnDecisionOnly) {
    std::mutex lock;
    std::vector<std::string> proxy_saw;
    ScriptedUpstream proxy([&](RawConnection& c) {
        std::string head = c.read_head();
        {
            std::lock_guard guard(lock);
            proxy_saw.push_back(head.substr(0, head.find("\r\n")));
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    });
    FakeUpstream direct([](httplib::Server& s) {
        s.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    });

    // Through the proxy: the name is never looked up here, only sent to it.
    auto via = build_http_client(options({{"HTTP_PROXY", proxy.url("")}}));
    auto r = via->send_blocking(get("http://upstream.invalid/path?q=1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "proxied");
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(proxy_saw.size(), 1u);
        EXPECT_EQ(proxy_saw[0], "GET http://upstream.invalid/path?q=1 HTTP/1.1");
    }

    // NO_PROXY exempts the loopback upstream.
    auto exempt = build_http_client(options({{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "127.0.0.1"}}));
    auto d = exempt->send_blocking(get(direct.url("/here")));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->body, "direct");

    // curl never reads the variables itself: with our decision empty, the
    // process environment pointing at the proxy changes nothing.
    test::ScopedEnv a("http_proxy", proxy.url("").c_str());
    test::ScopedEnv b("HTTP_PROXY", proxy.url("").c_str());
    test::ScopedEnv c("ALL_PROXY", proxy.url("").c_str());
    test::ScopedEnv n("NO_PROXY", nullptr);
    test::ScopedEnv m("no_proxy", nullptr);
    auto plain = build_http_client(options());
    auto e = plain->send_blocking(get(direct.url("/here")));
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->body, "direct");
    EXPECT_EQ(proxy.connections(), 1);
}


// ---- request bodies pulled from a source ----

// Hands `count` pieces of `size` bytes, each at once or after `delay` on the
// caller's loop; fails instead of the piece numbered `fail_at`.
class PatternSource final : public BodySource {
public:
    PatternSource(std::size_t count, std::size_t size, bool announce, std::chrono::milliseconds delay,
                  std::optional<std::size_t> fail_at = std::nullopt)
        : m_count(count), m_size(size), m_announce(announce), m_delay(delay), m_fail_at(fail_at) {}

    static std::string piece(std::size_t index, std::size_t size) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((index * 31 + i) % 251);
        return s;
    }
    std::string whole() const {
        std::string all;
        for (std::size_t i = 0; i < m_count; ++i) all += piece(i, m_size);
        return all;
    }

    std::optional<std::uint64_t> length() const override {
        if (!m_announce) return std::nullopt;
        return static_cast<std::uint64_t>(m_count * m_size);
    }
    Task<Result<std::optional<std::string>>> next() override {
        if (m_delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, m_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::size_t index = m_next++;
        if (m_fail_at && index == *m_fail_at) co_return fail("the file went away");
        if (index >= m_count) co_return std::optional<std::string>();
        co_return piece(index, m_size);
    }

private:
    std::size_t m_count;
    std::size_t m_size;
    bool m_announce;
    std::chrono::milliseconds m_delay;
    std::optional<std::size_t> m_fail_at;
    std::atomic<std::size_t> m_next{0};
};

// Answers "<method> <length or chunked> <body size>" and the body itself.
FakeUpstream echo_upstream() {
    return FakeUpstream([](httplib::Server& s) {
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            std::string framing = req.has_header("Content-Length") ? req.get_header_value("Content-Length")
                                                                   : req.get_header_value("Transfer-Encoding");
            res.set_header("X-Seen", req.method + " " + framing + " " + std::to_string(req.body.size()));
            res.set_content(req.body, "application/octet-stream");
        };
        s.Post("/echo", echo);
        s.Put("/echo", echo);
        s.Patch("/echo", echo);
    });
}

ClientRequest upload(std::string method, std::string url, std::shared_ptr<BodySource> source) {
    ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body_source = std::move(source);
    req.timeout = 20s;
    return req;
}

// A piece ready at once comes back to curl while its read callback is still
// running on the same loop thread; a late one after curl paused the upload.
// Both must reach the upstream whole, with or without a length.
TEST_F(HttpClientOneWayTest, BodyFromASourceArrivesWhole) {
    struct Case {
        const char* name;
        const char* method;
        bool announce;
        std::chrono::milliseconds delay;
        std::size_t count;
        std::size_t size;
    };
    const Case cases[] = {
        {"ready at once, with a length", "POST", true, 0ms, 40, 16 * 1024},
        {"ready at once, chunked", "PUT", false, 0ms, 40, 16 * 1024},
        {"after a wait, with a length", "PUT", true, 3ms, 20, 8 * 1024},
        {"after a wait, chunked", "PATCH", false, 3ms, 20, 8 * 1024},
        {"no pieces at all", "POST", true, 2ms, 0, 1},
        {"larger than curl's buffer", "POST", true, 0ms, 5, 1024 * 1024},
    };
    auto upstream = echo_upstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<PatternSource>(c.count, c.size, c.announce, c.delay);
        std::string expected = source->whole();
        auto r = run(m_client->send(upload(c.method, upstream.url("/echo"), source)));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        std::string framing = c.announce ? std::to_string(expected.size()) : "chunked";
        EXPECT_EQ(r->headers.get("x-seen").value_or(""),
                  std::string(c.method) + " " + framing + " " + std::to_string(expected.size()));
        EXPECT_TRUE(r->body == expected) << "the body changed on its way (" << r->body.size() << " bytes back)";
    }
}

TEST_F(HttpClientOneWayTest, ASourceThatFailsFailsTheRequestWithItsReason) {
    auto upstream = echo_upstream();
    for (auto delay : {0ms, 3ms}) {
        auto source = std::make_shared<PatternSource>(10, 4096, true, delay, 3);
        auto r = run(m_client->send(upload("POST", upstream.url("/echo"), source)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "request failed: the file went away");
    }
    // The client goes on working after the aborted uploads.
    auto source = std::make_shared<PatternSource>(2, 10, true, 0ms);
    auto again = run(m_client->send(upload("POST", upstream.url("/echo"), source)));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->body, source->whole());
}

// Uploads from callers on a loop of several threads: the pulls, curl's read
// callbacks and the wake-ups after a pause meet on different threads.
TEST(HttpClientUploads, UploadsFromSeveralThreadsArriveWhole) {
    auto upstream = echo_upstream();
    Runtime runtime(4);
    auto client = build_http_client(options_with());
    std::vector<std::shared_ptr<PatternSource>> sources;
    std::vector<std::future<Result<ClientResponse>>> answers;
    for (int i = 0; i < 8; ++i) {
        auto delay = i % 2 ? 1ms : 0ms;
        sources.push_back(std::make_shared<PatternSource>(30, 4096 + i, i % 3 != 0, delay));
        answers.push_back(asio::co_spawn(runtime.executor(),
                                         client->send(upload("POST", upstream.url("/echo"), sources.back())),
                                         asio::use_future));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
        auto r = answers[i].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->body == sources[i]->whole()) << "upload " << i << " changed on its way";
    }
}

// Which requests go out on the client's own connections: plain http straight
// to an address that needs no resolver, with nothing that only libcurl
// handles (a proxy, a body source, https, credentials in the address, a
// framing header set by hand).
TEST(HttpClientRoutes, OnlyPlainDirectRequestsTakeTheLightPath) {
    struct Case {
        const char* name;
        std::string url;
        bool light;
        std::function<void(ClientRequest&)> change = [](ClientRequest&) {};
        bool proxied = false;
    };
    const Case cases[] = {
        {"an IPv4 address", "http://127.0.0.1:11434/api/chat", true},
        {"an IPv6 address", "http://[::1]:8080/v1/chat/completions?x=1", true},
        {"localhost", "http://LocalHost:1234/", true},
        {"no path", "http://192.168.1.20", true},
        {"https", "https://127.0.0.1:8443/", false},
        {"a name to resolve", "http://model-box.lan:11434/", false},
        {"credentials in the address", "http://user:pw@127.0.0.1:9/", false},
        {"dot segments", "http://127.0.0.1:9/a/../b", false},
        {"no parse", "http://127.0.0.1:9/a b", false},
        {"through a proxy", "http://127.0.0.1:9/", false, [](ClientRequest&) {}, true},
        {"https only", "http://127.0.0.1:9/", false, [](ClientRequest& r) { r.https_only = true; }},
        {"a body source", "http://127.0.0.1:9/", false,
         [](ClientRequest& r) { r.body_source = std::make_shared<PatternSource>(0, 1, true, 0ms); }},
        {"a Host of its own", "http://127.0.0.1:9/", false, [](ClientRequest& r) { r.headers.add("host", "x"); }},
        {"a length of its own", "http://127.0.0.1:9/", false,
         [](ClientRequest& r) { r.headers.add("Content-Length", "2"); }},
        {"a framing of its own", "http://127.0.0.1:9/", false,
         [](ClientRequest& r) { r.headers.add("Transfer-Encoding", "chunked"); }},
    };
    for (const auto& c : cases) {
        ClientRequest req = get(c.url);
        c.change(req);
        EXPECT_EQ(plain::PlainClient::route(req, c.proxied) != nullptr, c.light) << c.name;
    }
}

}  // namespace
}  // namespace orvel::http::client_tests
