// Who may call each route of the local API: every route of the table with
// every kind of caller, through the server's own access check.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "program/routes.hpp"
#include "app/link_codes.hpp"
#include "core/crypto.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using http::Caller;
using nlohmann::json;

// Short names for the table and the outcome functions below. Being constants at namespace scope,
// they can be used in lambdas without a capture, which the function pointer in Scenario requires.
constexpr Caller anyone = Caller::anyone;
constexpr Caller phone = Caller::phone;
constexpr Caller pc = Caller::linked_pc;
constexpr Caller agent = Caller::agent;
constexpr Caller extension = Caller::extension;
constexpr Caller pairing = Caller::pairing_phone;

// Written out here, not read from the table, so a route that changes hands
// or is added without a thought for who calls it fails this test.
const std::map<std::pair<std::string, std::string>, Caller> k_expected = {
    {{"GET", "/"}, anyone},
    {{"GET", "/v1"}, anyone},
    {{"POST", "/v1/chat/completions"}, phone},
    {{"POST", "/chat/completions"}, phone},
    {{"GET", "/v1/models"}, phone},
    {{"GET", "/models"}, phone},
    {{"POST", "/v1/orvel/pair"}, pairing},
    {{"GET", "/v1/orvel/cli/chats"}, phone},
    {{"GET", "/v1/orvel/cli/history"}, phone},
    {{"POST", "/v1/orvel/cli/send"}, phone},
    {{"GET", "/v1/orvel/cli/folders"}, phone},
    {{"POST", "/v1/orvel/cli/folder"}, phone},
    {{"GET", "/v1/orvel/chats"}, phone},
    {{"GET", "/v1/orvel/chats/one"}, phone},
    {{"POST", "/v1/orvel/chats"}, phone},
    {{"POST", "/v1/orvel/chats/forget"}, phone},
    {{"GET", "/v1/orvel/devices"}, phone},
    {{"POST", "/v1/orvel/devices/forget"}, phone},
    {{"GET", "/v1/orvel/stats"}, phone},
    {{"GET", "/v1/orvel/claude/accounts"}, phone},
    {{"POST", "/v1/orvel/claude/accounts"}, phone},
    {{"GET", "/v1/orvel/approvals"}, phone},
    {{"POST", "/v1/orvel/approvals/answer"}, phone},
    {{"POST", "/v1/orvel/approvals/mcp"}, agent},
    {{"GET", "/v1/orvel/claude/history"}, phone},
    {{"GET", "/v1/orvel/claude/picture"}, phone},
    {{"GET", "/v1/orvel/tools/mcp"}, anyone},
    {{"POST", "/v1/orvel/tools/mcp"}, agent},
    {{"GET", "/v1/orvel/pictures/wanted"}, phone},
    {{"POST", "/v1/orvel/pictures/done"}, phone},
    {{"POST", "/v1/orvel/image"}, agent | phone},
    {{"GET", "/v1/orvel/created"}, phone},
    {{"GET", "/v1/orvel/created/file"}, phone},
    {{"GET", "/v1/orvel/ollama"}, phone},
    {{"GET", "/v1/orvel/ollama/ps"}, phone},
    {{"POST", "/v1/orvel/ollama/load"}, phone},
    {{"POST", "/v1/orvel/ollama/start"}, phone},
    {{"POST", "/v1/orvel/ollama/stop"}, phone},
    {{"POST", "/v1/orvel/claude/start"}, phone},
    {{"GET", "/v1/orvel/files/list"}, phone},
    {{"GET", "/v1/orvel/files/get"}, phone},
    {{"POST", "/v1/orvel/files/put"}, phone},
    {{"GET", "/v1/orvel/gpt/screen"}, phone},
    {{"POST", "/v1/orvel/gpt/action"}, phone},
    {{"GET", "/v1/orvel/machines"}, phone},
    {{"POST", "/v1/orvel/machines"}, phone},
    {{"POST", "/v1/orvel/machines/forget"}, phone},
    // A PC the phone added presents the phone's credential.
    {{"POST", "/v1/orvel/inbox"}, pc | phone},
    {{"POST", "/v1/orvel/inbox/stream"}, pc | phone},
    {{"GET", "/v1/orvel/where"}, phone},
    {{"GET", "/v1/orvel/peer/hello"}, anyone},
    {{"POST", "/v1/orvel/peer/ask"}, anyone},
    {{"POST", "/v1/orvel/peer/welcome"}, pc},
    {{"GET", "/v1/orvel/claude/chats"}, phone},
    {{"GET", "/v1/orvel/claude/usage"}, phone},
    {{"GET", "/v1/orvel/claude/asking"}, phone},
    {{"POST", "/v1/orvel/claude/new"}, phone},
    {{"POST", "/v1/orvel/claude/stop"}, phone},
    {{"POST", "/v1/orvel/claude/answer"}, phone},
    {{"POST", "/v1/orvel/claude/cancel"}, phone},
    {{"POST", "/v1/orvel/claude/rename"}, phone},
    {{"*", "/v1/orvel/media/tool/{port}/{*rest}"}, phone},
    {{"GET", "/v1/orvel/media/hello"}, phone},
    {{"GET", "/v1/orvel/media/progress"}, phone},
    {{"GET", "/v1/orvel/browser/jobs"}, phone},
    {{"POST", "/v1/orvel/browser/jobs"}, phone},
    {{"POST", "/v1/orvel/browser/jobs/action"}, phone},
    {{"POST", "/v1/orvel/browser/jobs/complete"}, phone},
    {{"POST", "/v1/orvel/browser/jobs/cancel"}, phone},
    {{"POST", "/v1/orvel/browser/jobs/revoke"}, phone},
    {{"GET", "/v1/orvel/browser/extension/next"}, extension},
    {{"POST", "/v1/orvel/browser/extension/approve"}, extension},
    {{"POST", "/v1/orvel/browser/extension/report"}, extension},
};

// The PC's own access code, stored in the settings by the fixture. A phone sends it as a bearer
// value, alone or followed by a dot and its token.
const std::string k_routes_access_code = "orvel-abcd-efgh-jkmn";
// The code this PC gave a linked PC, and one it gave a PC it asked and that
// hasn't welcomed it yet (it opens the linked PCs' routes too: their
// handlers tell the two apart).
const std::string k_link_code = "link-linkedpclinkedpclinkedpc2345";
const std::string k_asked_code = "link-askedpcaskedpcaskedpcasked23";
// The settings hold just the SHA-256 of this token, as they would for a verified phone; the plain
// text appears in the request headers.
const std::string k_routes_access_token = "verified-phone-token-0123456789ab";
// The token counts for this device id alone, so a scenario must send it in x-orvel-device to pass
// as the verified phone.
const std::string k_routes_access_device = "ph-device-1";
// The same number as in the Host headers below, so those requests name the port they arrive on.
constexpr std::uint16_t k_routes_access_port = 8787;
// The status the stub handlers answer with. It differs from the 401 and 403 of a refusal, so
// seeing it proves that the request got past the access check to the handler.
constexpr int k_let_in = 299;

// The requests are handed to the router in-process: their peer addresses and
// ports only stand for where a caller would be, and nothing is sent anywhere.
// One kind of caller: how its request looks, and what it gets from a route
// that lets in `callers`: k_let_in when it passes, else the refusal's status.
struct Scenario {
    const char* name;
    // Copied into the settings before the scenario's requests are made. It is a state of this PC,
    // not something the caller sends.
    bool two_step = false;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    // A plain function pointer, so the lambdas in the list capture nothing and work from the
    // route's callers alone. The expected status therefore depends on who may call a route, not on
    // its path.
    int (*outcome)(Caller callers);
};

// The route's set of callers comes first and the single kind asked about second. For a route open
// to agent | phone, both has(c, agent) and has(c, phone) hold.
bool has(Caller callers, Caller kind) { return http::allows(callers, kind); }
// What a caller that can't be let in gets: 403 from a route that answers only
// programs on this PC, 401 (a missing or wrong code) from the others.
int refusal(Caller callers) { return has(callers, phone) || has(callers, pc) || has(callers, pairing) ? 401 : 403; }

// Built on the first call and shared by reference afterwards. Each outcome first names the kinds
// that get in, then the special refusals, and leaves the rest to refusal. Take the image route,
// agent | phone: a stranger gets 401, because phone is among its callers, an agent on this PC gets
// 299, and a request with a Via header gets 403. Take an extension route: the stranger gets 403,
// but a program on this PC gets 401, since there just the code is wanting.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"stranger on the network", false, "192.168.1.20", {},
         [](Caller c) { return has(c, anyone) ? k_let_in : refusal(c); }},
        {"phone on the network", false, "192.168.1.21", {{"authorization", "Bearer " + k_routes_access_code}},
         [](Caller c) { return has(c, anyone) || has(c, phone) || has(c, pairing) ? k_let_in : refusal(c); }},
        {"phone without its token, two-step verification on", true, "192.168.1.21",
         {{"authorization", "Bearer " + k_routes_access_code}},
         [](Caller c) { return has(c, anyone) || has(c, pairing) ? k_let_in : refusal(c); }},
        {"verified phone", true, "192.168.1.21",
         {{"authorization", "Bearer " + k_routes_access_code + "." + k_routes_access_token},
          {"x-orvel-device", k_routes_access_device}},
         [](Caller c) { return has(c, anyone) || has(c, phone) || has(c, pairing) ? k_let_in : refusal(c); }},
        // A token is its own device's: lent to another, or sent without one, it is no token.
        {"verified phone's token from another device", true, "192.168.1.22",
         {{"authorization", "Bearer " + k_routes_access_code + "." + k_routes_access_token},
          {"x-orvel-device", "ph-other"}},
         [](Caller c) { return has(c, anyone) || has(c, pairing) ? k_let_in : refusal(c); }},
        {"verified phone's token without a device", true, "192.168.1.21",
         {{"authorization", "Bearer " + k_routes_access_code + "." + k_routes_access_token}},
         [](Caller c) { return has(c, anyone) || has(c, pairing) ? k_let_in : refusal(c); }},
        {"phone through the relay", false, "127.0.0.1",
         {{"authorization", "Bearer " + k_routes_access_code}, {"x-orvel-bridge-client", "phone"}, {"host", "127.0.0.1:8787"}},
         [](Caller c) { return has(c, anyone) || has(c, phone) || has(c, pairing) ? k_let_in : refusal(c); }},
        {"agent on this PC", false, "127.0.0.1", {{"host", "127.0.0.1:8787"}},
         [](Caller c) { return has(c, anyone) || has(c, agent) ? k_let_in : has(c, extension) ? 401 : refusal(c); }},
        {"agent on another loopback address", false, "127.0.0.5", {{"host", "127.0.0.5:8787"}},
         [](Caller c) { return has(c, anyone) || has(c, agent) ? k_let_in : has(c, extension) ? 401 : refusal(c); }},
        {"agent naming the IPv6 loopback", false, "::1", {{"host", "[::1]:8787"}},
         [](Caller c) { return has(c, anyone) || has(c, agent) ? k_let_in : has(c, extension) ? 401 : refusal(c); }},
        // What a proxy on this PC (the media tools' among them) passes on, and
        // a program that names this PC by another name, are no agents.
        {"request a proxy passed on (Via)", false, "127.0.0.1", {{"host", "127.0.0.1:8787"}, {"via", "1.1 orvel"}},
         [](Caller c) { return has(c, anyone) ? k_let_in : has(c, agent) ? 403 : has(c, extension) ? 401 : refusal(c); }},
        {"request a proxy passed on (Forwarded)", false, "127.0.0.1",
         {{"host", "127.0.0.1:8787"}, {"forwarded", "for=192.168.1.20"}},
         [](Caller c) { return has(c, anyone) ? k_let_in : has(c, agent) ? 403 : has(c, extension) ? 401 : refusal(c); }},
        {"request a proxy passed on (X-Forwarded-For)", false, "127.0.0.1",
         {{"host", "127.0.0.1:8787"}, {"x-forwarded-for", "192.168.1.20"}},
         [](Caller c) { return has(c, anyone) ? k_let_in : has(c, agent) ? 403 : has(c, extension) ? 401 : refusal(c); }},
        {"program naming this PC by another name", false, "127.0.0.1", {{"host", "orvel.example:8787"}},
         [](Caller c) { return has(c, anyone) ? k_let_in : has(c, agent) ? 403 : has(c, extension) ? 401 : refusal(c); }},
        {"web page on this PC", false, "127.0.0.1",
         {{"host", "127.0.0.1:8787"}, {"origin", "http://pages.example"}},
         [](Caller c) { return has(c, anyone) ? k_let_in : has(c, agent) ? 403 : refusal(c); }},
        {"browser extension on this PC", false, "127.0.0.1",
         {{"host", "127.0.0.1:8787"}, {"origin", "chrome-extension://abcdefghijklmnop"},
          {"authorization", "Bearer " + k_routes_access_code}},
         [](Caller c) {
             // The extension sends the right access code, so the phone and pairing routes open to
             // it as well. Its Origin header still shuts it out of each route that agents may
             // call: the image route, agent | phone, passes the outer test and then gives 403. A
             // route for linked PCs alone falls through to refusal and gives 401.
             if (has(c, anyone) || has(c, extension) || has(c, phone) || has(c, pairing))
                 return has(c, agent) ? 403 : k_let_in;
             return refusal(c);
         }},
        {"linked PC", false, "192.168.1.30", {{"authorization", "Bearer " + k_link_code}, {"x-orvel-device", "orvel-pc-x"}},
         [](Caller c) { return has(c, anyone) || has(c, pc) ? k_let_in : refusal(c); }},
        {"linked PC, two-step verification on", true, "192.168.1.30", {{"authorization", "Bearer " + k_link_code}},
         [](Caller c) { return has(c, anyone) || has(c, pc) ? k_let_in : refusal(c); }},
        {"linked PC through the relay", false, "127.0.0.1",
         {{"authorization", "Bearer " + k_link_code}, {"x-orvel-bridge-client", "pc"}, {"host", "127.0.0.1:8787"}},
         [](Caller c) { return has(c, anyone) || has(c, pc) ? k_let_in : refusal(c); }},
        {"PC this PC asked to link", true, "192.168.1.31", {{"authorization", "Bearer " + k_asked_code}},
         [](Caller c) { return has(c, anyone) || has(c, pc) ? k_let_in : refusal(c); }},
        {"browser extension with a wrong code", false, "127.0.0.1",
         {{"host", "127.0.0.1:8787"}, {"authorization", "Bearer nope"}},
         [](Caller c) {
             // Without an Origin header this request looks like any program on this PC, so agent
             // routes let it in and the wrong code isn't held against it: the image route gives
             // 299. Extension routes do ask for the code and answer 401, as do those for phones,
             // linked PCs and pairing.
             if (has(c, anyone) || has(c, agent)) return k_let_in;
             return has(c, extension) ? 401 : refusal(c);
         }},
    };
    return all;
}

// Fills in a route pattern so that the router can match it: "/v1/orvel/media/tool/{port}/{*rest}"
// becomes "/v1/orvel/media/tool/9000/x". The path is taken by value and edited in place; one
// without placeholders comes back as it was. A new placeholder name in the route table needs a
// line here too, or the request would carry the braces literally.
std::string concrete_path(std::string path) {
    auto replace = [&](const std::string& from, const std::string& to) {
        if (auto at = path.find(from); at != std::string::npos) path.replace(at, from.size(), to);
    };
    replace("{port}", "9000");
    replace("{*rest}", "x");
    return path;
}

// Gives each test a state that already knows one verified phone, one linked PC and one PC that was
// asked but hasn't answered, which are the credentials the scenarios present.
class RouteAccessTest : public ::testing::Test {
protected:
    RouteAccessTest() {
        // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
        // constructor.
        EXPECT_TRUE(t.state->settings().change([](Settings& s) {
            s.access_code = k_routes_access_code;
            Device verified;
            verified.id = "ph1";
            verified.name = "Phone";
            verified.token_hash = sha256_hex(k_routes_access_token);
            verified.device = k_routes_access_device;
            s.devices.push_back(verified);
        }));
        const std::int64_t now = t.state->clock->now_ms();
        // Both entries store the hash of their code. They differ in the flag: true for the PC that
        // is linked, false for the one still to welcome this PC, whose code must open the same
        // routes.
        std::vector<LinkCode> codes{{"pclinked", "Linked PC", sha256_hex(k_link_code), true, now},
                                    {"pcasked", "", sha256_hex(k_asked_code), false, now}};
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before the first request is checked against it.
        std::ofstream(link_codes_path(t.state->settings_path)) << link_codes_file_text(codes);
    }

    // The real table and access check, each handler replaced by one that
    // only says it was reached.
    std::shared_ptr<const http::Router> stub_router() {
        // A table of its own, so swapping the handlers leaves alone the one the tests loop over.
        // Method, path and access stay as the program declares them, and those are what the check
        // works from.
        auto routes = server_routes(t.state);
        // The lambda is a coroutine, so a capture would have to outlive each suspended call; it
        // has none and returns a constant.
        for (auto& route : routes) route.handler = [](http::Request) -> Task<http::Reply> {
            co_return http::empty_response(k_let_in);
        };
        // The router gets the same state the fixture fills, so the check sees these settings and
        // link codes.
        return testing::make_server_router(t.state, std::move(routes));
    }

    // Sends one request of the scenario's kind to the route and gives the status: k_let_in when
    // the stub was reached, otherwise what the access check answered.
    int status_of(const http::Router& router, const http::Route& route, const Scenario& scenario) {
        http::Request request;
        // "*" in the table stands for any method and isn't one a request can carry, so GET is sent
        // for it.
        request.method = route.method == "*" ? "GET" : route.method;
        request.path = concrete_path(route.path);
        request.peer_address = scenario.peer;
        request.local_port = k_routes_access_port;
        for (const auto& [name, value] : scenario.headers) request.headers.add(name, value);
        if (request.method == "POST") {
            // A body every route's shape check takes: the linking routes want a Hello.
            request.headers.add("content-type", "application/json");
            request.body = json{{"name", "PC"}, {"code", "c"}, {"port", 8787}, {"pc", "pc-1"}}.dump();
        }
        // Waits for the coroutine to finish, so the router reference stays valid for the whole
        // call.
        auto reply = test::run_task(runtime, router.handle(std::move(request)));
        // Throws if the reply is of another kind, which fails the test. The stubs answer with a
        // plain Response, and a refusal is expected to be one too.
        return std::get<http::Response>(reply).status;
    }

    // Declared before the runtime, so it is ready when the constructor fills in the settings and
    // is destroyed after the runtime has gone.
    test::TestState t;
    Runtime runtime{1};
};

// Compares the two tables both ways: the loop finds served routes that aren't written down or have
// other callers, and the last line finds written rows that are no longer served.
TEST_F(RouteAccessTest, EveryRouteSaysWhoMayCallIt) {
    std::set<std::pair<std::string, std::string>> served;
    for (const auto& route : server_routes(t.state)) {
        served.emplace(route.method, route.path);
        // An ASSERT, because the access value is dereferenced below. A route that doesn't declare
        // its callers ends the test here with its name.
        ASSERT_TRUE(route.access) << route.method << " " << route.path;
        auto expected = k_expected.find({route.method, route.path});
        ASSERT_NE(expected, k_expected.end()) << "a new route: " << route.method << " " << route.path;
        EXPECT_EQ(route.access->callers, expected->second) << route.method << " " << route.path;
    }
    for (const auto& [row, callers] : k_expected) EXPECT_TRUE(served.count(row)) << row.first << " " << row.second;
}

// Tries each scenario on each route, so a mistake in the check shows up as a named pair of caller
// and route. With two-step verification on, a phone that sends the code alone must get 401 from
// the models route but 299 from the pairing one.
TEST_F(RouteAccessTest, EachKindOfCallerReachesOnlyItsRoutes) {
    for (const auto& scenario : scenarios()) {
        // All scenarios share one state, so both fields are written every time. Otherwise a
        // scenario without two-step verification would inherit the setting of the one before it.
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) {
            s.require_2fa = scenario.two_step;
            s.totp_secret = scenario.two_step ? "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ" : "";
        }));
        // Made after the settings change, so the router can't hold on to the previous scenario's
        // settings.
        auto router = stub_router();
        for (const auto& route : server_routes(t.state)) {
            auto expected = k_expected.find({route.method, route.path});
            ASSERT_NE(expected, k_expected.end());
            // The expectation comes from the callers written out above, not from the route's own
            // access value. A route that was opened to the wrong callers therefore fails here as
            // well.
            EXPECT_EQ(status_of(*router, route, scenario), scenario.outcome(expected->second))
                << scenario.name << ": " << route.method << " " << route.path;
        }
    }
}

TEST(RouterAccessDeathTest, ARouterWithAnAccessCheckRefusesARouteWithoutOne) {
    // The route has a method, a path and a handler but no access value, which is the case the
    // constructor must refuse.
    std::vector<http::Route> routes = {{"GET", "/open", [](http::Request) -> Task<http::Reply> {
                                            co_return http::empty_response(200);
                                        }}};
    // Lets every request in, so the death below can't come from a refused caller. It has to come
    // from building the router, as no request is made.
    auto check = [](const http::Request&, const http::Access&) -> Task<std::variant<http::CallerSeen, http::Response>> {
        co_return http::CallerSeen{};
    };
    auto on_error = [](std::string) { return http::empty_response(500); };
    // The statement runs in a child process, which is expected to end with this text on its error
    // output. The test's own process goes on, and its route list is still there for the next line.
    EXPECT_DEATH(http::Router(routes, on_error, check), "broken invariant");
    http::Router without_check(routes, on_error);  // the router's own tests build such tables
}

}  // namespace
}  // namespace orvel
