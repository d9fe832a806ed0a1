// The media tool proxy through the real route table: what the tool is sent,
// what comes back to the phone, and the ports it never reaches.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "http/sign_in_callback.hpp"
#include "support/program_routes.hpp"
#include "links/media_proxy.hpp"
#include "fakes/fake_media_tool.hpp"
#include "support/chatgpt_world.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
const std::string k_proxy_code = "orvel-abcd-efgh-jkmn";

TEST(MediaProxyParts, PortsAndAddresses) {
    const std::pair<std::string, std::optional<std::uint16_t>> ports[] = {
        {"8188", 8188}, {"08188", 8188}, {"+8188", 8188}, {"65535", 65535}, {"0", 0},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {"", std::nullopt},
        {"81a", std::nullopt}, {" 81", std::nullopt},
    };
    for (const auto& [text, port] : ports) EXPECT_EQ(parse_tool_port(text), port) << text;

    struct Allowed {
        std::uint16_t port;
        bool allowed;
    };
    for (auto c : {Allowed{80, false}, Allowed{1023, false}, Allowed{1024, true}, Allowed{8787, false},
                   Allowed{8188, true}})
        EXPECT_EQ(tool_port_allowed(c.port, 8787), c.allowed) << c.port;

    struct Address {
        std::uint16_t port;
        std::string path, query, address;
    };
    const Address addresses[] = {
        {8188, "/v1/orvel/media/tool/8188/a/b", "x=1", "http://127.0.0.1:8188/a/b?x=1"},
        {8188, "/v1/orvel/media/tool/8188/view%20it/%2F", "", "http://127.0.0.1:8188/view%20it/%2F"},
        {8188, "/v1/orvel/media/tool/08188/a", "q", "http://127.0.0.1:8188/?q"},
        {818, "/v1/orvel/media/tool/818/x", "", "http://127.0.0.1:818/x"},
    };
    for (const auto& a : addresses) EXPECT_EQ(tool_address(a.port, a.path, a.query), a.address) << a.path;
}

TEST(MediaProxyParts, RedirectsThatStayOnTheTool) {
    const std::string from = "http://127.0.0.1:8188/view/one?x=1";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/final", "http://127.0.0.1:8188/final"},
        {"/a%2Fb/c?q=%2F#top", "http://127.0.0.1:8188/a%2Fb/c?q=%2F"},
        {"two?y=2", "http://127.0.0.1:8188/view/two?y=2"},
        {"../up", "http://127.0.0.1:8188/up"},
        {"?only=query", "http://127.0.0.1:8188/view/one?only=query"},
        {"http://127.0.0.1:8188/a%2Fb", "http://127.0.0.1:8188/a%2Fb"},
        {"HTTP://127.0.0.1:8188/x#f", "HTTP://127.0.0.1:8188/x"},
        // Anywhere else is the phone's to follow or not.
        {"http://127.0.0.1:8189/final", std::nullopt},
        {"http://127.0.0.1/final", std::nullopt},
        {"http://localhost:8188/final", std::nullopt},
        {"http://[::1]:8188/final", std::nullopt},
        {"http://127.0.0.2:8188/final", std::nullopt},
        {"https://127.0.0.1:8188/final", std::nullopt},
        {"http://user@127.0.0.1:8188/final", std::nullopt},
        {"//127.0.0.1:8189/final", std::nullopt},
        {"//orvel.example/final", std::nullopt},
        {"http://127.0.0.1:08188/final", std::nullopt},
        {"http://127.0.0.1:8188 /x", std::nullopt},
        {"mailto:a@b", std::nullopt},
    };
    for (const auto& [location, target] : cases) EXPECT_EQ(redirect_on_tool(8188, from, location), target) << location;
}

class MediaProxy : public ::testing::Test {
protected:
    explicit MediaProxy(http::ServerLimits limits = {}) {
        t.state->client = test::loopback_client();
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.access_code = k_proxy_code; }));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::program_routes(t.state)), 2,
                                                         limits);
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_read_timeout(30, 0);
    }
    // The HTTP client keeps a strand on each event loop it was called from:
    // it goes before the server's event loop does.
    ~MediaProxy() override {
        client.reset();
        t.state->client.reset();
        served.reset();
    }

    std::string route(unsigned port, const std::string& rest) const {
        return fmt::format("/v1/orvel/media/tool/{}{}", port, rest);
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + k_proxy_code}, {"X-Phone-Only", "1"}}; }

    // The head of an upload to the tool's "/take" on `port`, sent by hand so
    // the body can be held back, cut or framed as a test needs.
    std::string upload_head(unsigned port, std::optional<std::size_t> length) const {
        std::string framing =
            length ? fmt::format("Content-Length: {}", *length) : std::string("Transfer-Encoding: chunked");
        return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                           "Content-Type: application/octet-stream\r\n{}\r\n\r\n",
                           route(port, "/take"), k_proxy_code, framing);
    }

    test::TestState t;
    test::FakeMediaTool tool;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(MediaProxy, PassesTheRequestOnAsItArrived) {
    auto r = client->Get(route(tool.port(), "/echo/a%20b/c?x=1&y=%2F"), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto seen = json::parse(r->body);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["target"], "/echo/a%20b/c?x=1&y=%2F");
    // Nothing of the phone's own headers goes to the tool; the proxy says it passed the request on.
    EXPECT_EQ(seen["headers"]["via"], k_media_tool_via);
    EXPECT_FALSE(seen["headers"].contains("authorization"));
    EXPECT_FALSE(seen["headers"].contains("x-phone-only"));
    // The tool's type comes back; its other headers stay behind.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(r->has_header("Content-Disposition"));
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    EXPECT_FALSE(r->has_header("X-Tool-Private"));

    const std::string body(3 * 1024 * 1024 + 7, 'b');
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = route(tool.port(), "/echo/prompt");
        req.headers = auth();
        req.set_header("Content-Type", "image/png");
        req.body = body;
        auto sent = client->send(req);
        ASSERT_TRUE(sent) << method;
        ASSERT_EQ(sent->status, 200) << method;
        auto echoed = json::parse(sent->body);
        EXPECT_EQ(echoed["method"], method);
        EXPECT_EQ(echoed["body_size"], body.size()) << method;
        EXPECT_EQ(echoed["body_sha256"], sha256_hex(body)) << method;
        EXPECT_EQ(echoed["headers"]["content-type"], "image/png") << method;
    }
}

// Bytes `from` to `to` of an upload, framed as one chunk when `chunked`.
std::string upload_part(std::size_t from, std::size_t to, bool chunked) {
    std::string bytes;
    bytes.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) bytes.push_back(test::upload_byte(i));
    if (!chunked) return bytes;
    return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

// The JSON value in the body of a raw answer, chunked or not.
json json_in(const std::string& answer) {
    auto body = answer.find("\r\n\r\n");
    auto from = answer.find('{', body), to = answer.rfind('}');
    if (body == std::string::npos || from == std::string::npos || to < from) return json();
    return json::parse(answer.substr(from, to - from + 1), nullptr, false);
}

// Waits up to 20 s for `done`.
template <class Done>
bool within_20s(Done done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

TEST_F(MediaProxy, PassesALargeUploadOnWhileItArrives) {
    constexpr std::size_t k_size = 24 * 1024 * 1024 + 5, k_half = k_size / 2;
    int uploads = 0;
    for (bool chunked : {false, true}) {
        ++uploads;
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        testing::RawClient phone(served->port());
        ASSERT_TRUE(phone.connected());
        ASSERT_TRUE(phone.send(upload_head(tool.port(), chunked ? std::nullopt : std::optional(k_size))));
        ASSERT_TRUE(phone.send(upload_part(0, k_half, chunked)));
        // The tool takes the first half while the phone still holds the rest back.
        EXPECT_TRUE(within_20s([&] { return tool.requests() == uploads && tool.upload_bytes() >= k_half / 2; }))
            << tool.upload_bytes();
        ASSERT_TRUE(phone.send(upload_part(k_half, k_size, chunked) + (chunked ? "0\r\n\r\n" : "")));
        // The tool's answer comes back as a stream, ended by its last chunk.
        ASSERT_TRUE(phone.read_until("\r\n0\r\n\r\n", std::chrono::seconds(20))) << phone.received();
        const std::string& answer = phone.received();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_EQ(json_in(answer), (json{{"first_wrong", -1}, {"size", k_size}}));
    }
    EXPECT_EQ(tool.uploads_cut(), 0);
}

TEST_F(MediaProxy, AToolThatGivesUpMidUpload) {
    constexpr std::size_t k_size = 8 * 1024 * 1024;
    struct Case {
        const char* name;
        unsigned port;
        std::string status;
    };
    const Case cases[] = {{"drops", tool.dropping_port(), "502"}, {"refuses", tool.refusing_port(), "413"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawClient phone(served->port());
        ASSERT_TRUE(phone.connected());
        ASSERT_TRUE(phone.send(upload_head(c.port, k_size)));
        // The server reads what is left of the body after its answer, for a while.
        (void)phone.send(upload_part(0, k_size, false));
        (void)phone.read_to_close(std::chrono::seconds(20));
        const std::string& answer = phone.received();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
        if (c.status == "413") {
            // The tool's own refusal, as it sent it.
            EXPECT_NE(answer.find("\r\n\r\n9\r\ntoo large\r\n0\r\n\r\n"), std::string::npos) << answer;
            continue;
        }
        std::string text = json_in(answer)["error"].value("message", "");
        EXPECT_TRUE(text.starts_with(tool_broke_off_text(c.port, ""))) << text;
        EXPECT_EQ(t.lines("err"), std::vector<std::string>{text});
    }
}

// A short limit for a body that stops arriving.
class MediaProxyStalled : public MediaProxy {
protected:
    static http::ServerLimits short_stall() {
        http::ServerLimits limits;
        limits.body_stall = std::chrono::seconds(1);
        return limits;
    }
    MediaProxyStalled() : MediaProxy(short_stall()) {}
};

TEST_F(MediaProxyStalled, APhoneThatStopsMidUploadLetsTheToolGo) {
    constexpr std::size_t k_size = 16 * 1024 * 1024, k_sent = 2 * 1024 * 1024;
    int cut_before = 0, uploads = 0;
    for (bool closes : {true, false}) {
        ++uploads;
        SCOPED_TRACE(closes ? "the phone goes away" : "the phone stops sending");
        testing::RawClient phone(served->port());
        ASSERT_TRUE(phone.connected());
        ASSERT_TRUE(phone.send(upload_head(tool.port(), k_size) + upload_part(0, k_sent, false)));
        ASSERT_TRUE(within_20s([&] { return tool.requests() == uploads && tool.upload_bytes() == k_sent; }))
            << tool.upload_bytes();
        if (closes) phone.close();
        // The tool waits two minutes on its own; the proxy lets it go long before.
        EXPECT_TRUE(within_20s([&] { return tool.uploads_cut() == cut_before + 1; }));
        cut_before = tool.uploads_cut();
        if (!closes) {
            EXPECT_TRUE(phone.read_to_close(std::chrono::seconds(10)));
        }
    }
    // The proxy logs a stopped upload once it has let the tool go, which may
    // come a moment after the phone saw its connection end.
    EXPECT_TRUE(within_20s([&] { return t.lines("err").size() >= 2; }));
    auto errors = t.lines("err");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& text : errors) EXPECT_TRUE(text.starts_with(upload_stopped_text(""))) << text;
}

TEST_F(MediaProxy, StreamsTheToolsAnswerAsItComes) {
    std::vector<std::string> pieces;
    auto r = client->Get(route(tool.port(), "/stream?pieces=20"), auth(), [&](const char* data, size_t n) {
        pieces.emplace_back(data, n);
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    std::string whole;
    for (const auto& p : pieces) whole += p;
    ASSERT_EQ(whole.size(), 20u * 16);
    EXPECT_TRUE(whole.starts_with("data: piece0000\n"));
    EXPECT_TRUE(whole.ends_with("data: piece0019\n"));
    // The tool sends a piece every 20 ms: they reach the phone apart, not gathered into one.
    EXPECT_GT(pieces.size(), 5u);
}

TEST_F(MediaProxy, ToolStatusesPassThroughAndABreakStaysABreak) {
    for (int status : {404, 500, 201}) {
        auto r = client->Get(route(tool.port(), fmt::format("/status/{}", status)), auth());
        ASSERT_TRUE(r) << status;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, fmt::format("tool says {}", status));
    }
    auto cut = client->Get(route(tool.port(), "/break"), auth());
    EXPECT_FALSE(cut && cut->status == 200 && cut->body.size() == 1000);
}

// A tool's redirect that leaves it goes back to the phone as the tool sent
// it; followed, it would carry the phone's request from this PC to wherever
// the tool likes.
TEST_F(MediaProxy, AToolsRedirectElsewhereIsItsAnswerAndIsNeverFollowed) {
    std::atomic<int> arrivals{0};
    test::FakeUpstream elsewhere([&](httplib::Server& s) {
        auto land = [&](const httplib::Request&, httplib::Response& res) {
            ++arrivals;
            res.set_content("followed", "text/plain");
        };
        s.Get(".*", land);
        s.Post(".*", land);
    });
    const std::string own_tools = fmt::format("http://127.0.0.1:{}/v1/orvel/tools/mcp", served->port());
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_machines"}})";
    int requests = 0;
    const std::string tool_as_localhost = fmt::format("http://localhost:{}/echo/x", tool.port());
    const std::string tool_over_tls = fmt::format("https://127.0.0.1:{}/echo/x", tool.port());
    for (const std::string& to : {elsewhere.url("/landing"), own_tools, tool_as_localhost, tool_over_tls,
                                  std::string("//orvel.example/echo/x")}) {
        for (int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(fmt::format("{} to {}", status, to));
            auto got = client->Get(route(tool.port(), fmt::format("/moved/{}?to={}", status, to)), auth());
            auto posted = client->Post(route(tool.port(), fmt::format("/moved/{}?to={}", status, to)), auth(), call,
                                       "application/json");
            requests += 2;
            for (const auto* r : {&got, &posted}) {
                ASSERT_TRUE(*r);
                EXPECT_EQ((*r)->status, status);
                EXPECT_EQ((*r)->get_header_value("Location"), to);
                EXPECT_EQ((*r)->body, "tool says moved");
                EXPECT_FALSE((*r)->has_header("Set-Cookie"));
            }
        }
    }
    EXPECT_EQ(tool.requests(), requests);
    EXPECT_EQ(arrivals.load(), 0);
    EXPECT_TRUE(t.lines("err").empty());
}

// A redirect on the tool itself names an address the phone can't reach: it is
// followed here, as a browser would, a few times at most.
TEST_F(MediaProxy, AToolsRedirectOnItselfIsFollowed) {
    const std::string call = R"({"jsonrpc":"2.0","id":1})";
    const std::string absolute = fmt::format("http://127.0.0.1:{}/echo/final?x=1#part", tool.port());
    int requests = 0;
    for (const std::string& to : {std::string("/echo/final?x=1"), std::string("../echo/final?x=1"), absolute}) {
        for (int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(fmt::format("{} to {}", status, to));
            auto got = client->Get(route(tool.port(), fmt::format("/moved/{}?to={}", status, percent_encode(to))),
                                   auth());
            auto posted = client->Post(route(tool.port(), fmt::format("/moved/{}?to={}", status, percent_encode(to))),
                                       auth(), call, "application/json");
            requests += 4;
            for (const auto* r : {&got, &posted}) {
                ASSERT_TRUE(*r);
                ASSERT_EQ((*r)->status, 200) << (*r)->body;
                EXPECT_FALSE((*r)->has_header("Location"));
                auto seen = json::parse((*r)->body);
                EXPECT_EQ(seen["target"], "/echo/final?x=1");
                EXPECT_EQ(seen["headers"]["via"], k_media_tool_via);
            }
            auto seen = json::parse(posted->body);
            // A 307 and a 308 ask for the same request again; the others for a GET.
            bool again = status == 307 || status == 308;
            EXPECT_EQ(seen["method"], again ? "POST" : "GET");
            EXPECT_EQ(seen["body_size"], again ? call.size() : 0u);
            EXPECT_EQ(seen["headers"].contains("content-type"), again);
        }
    }
    EXPECT_EQ(tool.requests(), requests);

    // A chain of redirects on the tool: followed to its end within the limit,
    // handed back as it is past it.
    auto chain = [](int links) {
        std::string to = "/echo/end";
        for (int i = 0; i < links; ++i) to = "/moved/302?to=" + percent_encode(to);
        return to;
    };
    const int before = tool.requests();
    auto followed = client->Get(route(tool.port(), chain(k_tool_redirects)), auth());
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(json::parse(followed->body)["target"], "/echo/end");
    auto too_long = client->Get(route(tool.port(), chain(k_tool_redirects + 2)), auth());
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 302);
    EXPECT_EQ(too_long->body, "tool says moved");
    EXPECT_TRUE(too_long->get_header_value("Location").starts_with("/moved/302?to=")) << too_long->get_header_value("Location");
    EXPECT_EQ(tool.requests() - before, (k_tool_redirects + 1) + (k_tool_redirects + 1));
    EXPECT_TRUE(t.lines("err").empty());
}

// Whatever listens on the port the phone names sees a proxied request, not a
// program on this PC: a second copy's agents-only routes refuse it.
TEST_F(MediaProxy, AnotherCopysAgentRoutesRefuseWhatThePhoneSendsThrough) {
    test::TestState second;
    testing::ServedRouter second_served(testing::make_server_router(second.state, testing::program_routes(second.state)));
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    for (const std::string path : {"/v1/orvel/tools/mcp", "/v1/orvel/approvals/mcp"}) {
        httplib::Client direct("127.0.0.1", second_served.port());
        auto asked = direct.Post(path, call, "application/json");
        ASSERT_TRUE(asked);
        ASSERT_EQ(asked->status, 200) << path << " refuses an agent: " << asked->body;

        auto through = client->Post(route(second_served.port(), path), auth(), call, "application/json");
        ASSERT_TRUE(through) << path;
        EXPECT_EQ(through->status, 403) << path << ": " << through->body;
    }
}

// 204 and 304 carry no body: the phone gets a head alone and its connection
// goes on serving.
TEST_F(MediaProxy, AToolsAnswerWithoutABodyKeepsTheConnectionUsable) {
    testing::RawClient phone(served->port());
    ASSERT_TRUE(phone.connected());
    for (const char* status : {"204", "304"}) {
        SCOPED_TRACE(status);
        phone.clear();
        ASSERT_TRUE(phone.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                           route(tool.port(), fmt::format("/status/{}", status)), k_proxy_code)));
        ASSERT_TRUE(phone.read_until("\r\n\r\n", std::chrono::seconds(20))) << phone.received();
        ASSERT_TRUE(phone.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                           route(tool.port(), "/echo/next"), k_proxy_code)));
        ASSERT_TRUE(phone.read_until("\r\n0\r\n\r\n", std::chrono::seconds(20))) << phone.received();
        const std::string& answer = phone.received();
        EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", status))) << answer;
        const auto head_end = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(answer.substr(0, head_end).find("Transfer-Encoding"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(head_end, 15), "HTTP/1.1 200 OK") << answer;
        EXPECT_EQ(json_in(answer.substr(head_end))["target"], "/echo/next") << answer;
    }
}

TEST_F(MediaProxy, RefusesPortsThatAreNoTools) {
    auto check = [&](unsigned port) {
        auto r = client->Get(route(port, "/echo"), auth());
        ASSERT_TRUE(r) << port;
        EXPECT_EQ(r->status, 400) << port;
        EXPECT_EQ(json::parse(r->body),
                  (json{{"error", {{"message", "That port isn't one of your AI tools."}, {"type", "orvel_desktop"}}}}))
            << port;
    };
    check(80);
    check(1023);
    check(t.state->settings().snapshot().port);
    // A sign-in's redirect listener, while it waits.
    {
        Runtime runtime(1);
        auto listeners = open_callback_listeners(runtime.executor(), 0);
        ASSERT_TRUE(listeners);
        check((*listeners)->port);
        (*listeners)->close();
    }
    EXPECT_EQ(tool.requests(), 0);
    EXPECT_EQ(t.lines("err").size(), 4u);

    auto bad = client->Get("/v1/orvel/media/tool/70000/echo", auth());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(MediaProxy, NothingListeningGives502Text) {
    unsigned closed_port = 0;
    {
        test::FakeUpstream gone([](httplib::Server&) {});
        closed_port = gone.port();
    }
    auto r = client->Get(route(closed_port, "/x"), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "nothing on that port");
    EXPECT_TRUE(t.lines("err").empty());
}

TEST_F(MediaProxy, TheGuardComesFirst) {
    auto r = client->Get(route(tool.port(), "/echo"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(tool.requests(), 0);
}

}  // namespace
}  // namespace orvel
