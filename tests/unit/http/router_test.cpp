// The answers around the handlers, over real sockets with a different HTTP
// client: path matching, 404/405, HEAD, the JSON body checks, the query.

#include <atomic>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/api.hpp"
#include "http/local_caller.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using http::Reply;
using http::Request;
using nlohmann::json;

// The HEAD test derives the expected Content-Length from this text, 13 bytes as it stands.
constexpr const char* k_greeting = "greeting text";

// The text lives in the closure and not in the coroutine's frame, so the handler has to outlive
// the tasks it returns.
http::Handler answer_text(std::string text) {
    return [text](Request) -> Task<Reply> { co_return http::text_response(200, text); };
}

// Answers what the handler got, so tests can see what reached it.
Task<Reply> echo(Request request) {
    // Only the body's size goes back, which keeps the answer small when a test posts 64 MiB.
    json seen = {{"method", request.method},
                 {"path", request.path},
                 {"query", request.query_values},
                 {"params", request.params},
                 {"body_size", request.body.size()},
                 {"json", request.json}};
    co_return http::json_response(200, seen);
}

// Gives nullopt to accept the value, or the reason that ends the 422 answer. The object and key
// checks come first because reading a missing key of a const json is undefined. An array such as
// [1] gets the same reason as an object without the field.
std::optional<std::string> needs_name(const json& value) {
    if (!value.is_object() || !value.contains("name")) return "missing field `name`";
    if (!value["name"].is_string()) return "invalid type for `name`";
    return std::nullopt;
}

// Each test gets a server and a client of its own, so the counters start at zero and no connection
// carries over.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        http::RouteOptions shaped{http::BodyUse::json};
        shaped.json_shape = needs_name;
        // The "*" route takes every method, which is why OPTIONS gets 200 there and 405 on "/".
        // {port} stands for one path segment and {*rest} for all that follows it. The /json and
        // /shaped routes count their calls; the others don't.
        std::vector<http::Route> routes = {
            {"GET", "/", answer_text(k_greeting)},
            {"GET", "/v1", answer_text(k_greeting)},
            {"GET", "/v1/models", echo},
            {"GET", "/both", echo},
            {"POST", "/both", echo, http::k_json_body},
            {"POST", "/json", counted(), http::k_json_body},
            {"POST", "/shaped", counted(), shaped},
            {"POST", "/bytes", echo, http::k_body_bytes},
            {"POST", "/ignores-body", echo},
            {"GET", "/query", echo, http::k_query},
            {"GET", "/no-query", echo},
            {"*", "/media/tool/{port}/{*rest}", echo, http::k_query},
            // Of two routes that fit, the one listed first answers.
            {"GET", "/pick/{name}", echo},
            {"GET", "/pick/first", answer_text("listed second")},
            {"GET", "/chosen/exact", answer_text("listed first")},
            {"GET", "/chosen/{name}", echo},
            {"GET", "/local", [](Request r) -> Task<Reply> {
                 co_return http::text_response(200, http::is_local_caller(r) ? "local" : "remote");
             }},
        };
        // Runs for failures inside handlers, not for the server's own refusals; the tests tell the
        // two apart by m_errors staying at zero.
        auto on_error = [this](std::string reason) {
            ++m_errors;
            return http::text_response(500, reason);
        };
        // The server comes first, since the client needs the port it was given.
        m_served = std::make_unique<testing::ServedRouter>(
            std::make_shared<http::Router>(std::move(routes), on_error));
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_served->port());
        m_client->set_read_timeout(10, 0);
        // Targets go out exactly as the tests write them.
        m_client->set_url_encode(false);
    }

    // Counts a request before echoing it, so m_handled tells how many got past the body checks,
    // whatever the answer was.
    http::Handler counted() {
        return [this](Request request) -> Task<Reply> {
            ++m_handled;
            co_return co_await echo(std::move(request));
        };
    }

    // The result is empty when no answer arrived at all, which differs from a refusal that carries
    // a status.
    httplib::Result post(const std::string& path, const std::string& body, const std::string& type) {
        return m_client->Post(path.c_str(), body, type.c_str());
    }

    // Atomic because the server's threads write the counters while the test reads them. They are
    // declared before m_served, so they are destroyed after it and handlers still running can use
    // them.
    std::atomic<int> m_errors{0};
    std::atomic<int> m_handled{0};
    std::unique_ptr<testing::ServedRouter> m_served;
    std::unique_ptr<httplib::Client> m_client;
};

TEST_F(RouterTest, PathsMatchExactlyAndWrongMethodsNameTheRightOnes) {
    // The last column holds the methods the path does take, in the order expected. HEAD comes
    // along with GET, so /both gives GET,HEAD,POST, while /json, which has only a POST route,
    // gives POST. A trailing slash or another letter case makes a different path, hence 404 and
    // not 405.
    testing::expect_answers(*m_client, {
        {"GET", "/v1", 200, ""},
        {"GET", "/v1/", 404, ""},
        {"GET", "/v1/orvel/", 404, ""},
        {"GET", "/V1", 404, ""},
        {"GET", "/v1/models/", 404, ""},
        {"POST", "/v1/models", 405, "GET,HEAD"},
        {"OPTIONS", "/", 405, "GET,HEAD"},
        {"DELETE", "/both", 405, "GET,HEAD,POST"},
        {"PUT", "/json", 405, "POST"},
        {"OPTIONS", "/media/tool/8188/x", 200, ""},
    });
    EXPECT_EQ(m_errors, 0);
}

TEST_F(RouterTest, HeadAnswersTheGetHeadWithoutBody) {
    testing::RawClient raw(m_served->port());
    // Written as raw bytes so that a stray body would show up. Connection: close makes the server
    // end the connection, so read_to_close returns everything it sent.
    ASSERT_TRUE(raw.send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.read_to_close());
    const std::string& answer = raw.received();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The length is the one a GET would announce, although no body follows.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(std::string(k_greeting).size())),
              std::string::npos) << answer;
    EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "a body followed the head: " << answer;
}

TEST_F(RouterTest, JsonBodyIsCheckedBeforeTheHandler) {
    struct Case {
        std::string path, type, body;
        int status;
        std::string text;  // the whole answer, or its start when it ends in "…"
    };
    const std::string bad_type = "Expected request with `Content-Type: application/json`";
    // The checks run in order: content type (415), then parsing (400), then the route's shape
    // check (422). Among the 400 rows, the \xff byte isn't valid UTF-8, and 200 brackets are well
    // formed but nest deeper than allowed.
    const Case cases[] = {
        {"/json", "", "{}", 415, bad_type},
        {"/json", "text/plain", "{}", 415, bad_type},
        {"/json", "application/jsonx", "{}", 415, bad_type},
        {"/json", "application/json", "{", 400, "Failed to parse the request body as JSON: …"},
        {"/json", "application/json", "", 400, "Failed to parse the request body as JSON: …"},
        {"/json", "application/json", "{\"a\":\"\xff\"}", 400, "Failed to parse the request body as JSON: …"},
        {"/json", "application/json", std::string(200, '[') + std::string(200, ']'), 400,
         "Failed to parse the request body as JSON: …"},
        {"/shaped", "application/json", "{\"a\":1}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"/shaped", "application/json", "[1]", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
    };
    for (const auto& c : cases) {
        auto result = post(c.path, c.body, c.type);
        ASSERT_TRUE(result) << c.path << " " << c.type << " " << c.body;
        EXPECT_EQ(result->status, c.status) << c.type << " " << c.body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        if (c.text.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // taken as one.
            std::string start = c.text.substr(0, c.text.size() - std::string("…").size());
            EXPECT_TRUE(result->body.starts_with(start)) << result->body;
            EXPECT_GT(result->body.size(), start.size()) << "the parser's reason is missing";
            // The JSON library starts its messages with a tag in this form, which must not reach
            // the client.
            EXPECT_EQ(result->body.find("[json.exception"), std::string::npos) << result->body;
        } else {
            EXPECT_EQ(result->body, c.text);
        }
    }
    EXPECT_EQ(m_handled, 0) << "a refused body reached the handler";
    EXPECT_EQ(m_errors, 0) << "the server's own refusals went through the error answer";
}

// JSON texts of a given size: an array of `items - 1` zeros holds `items`
// values; an object of `members` members holds one value plus two per member.
std::string array_of_items(std::size_t items) {
    // Three items give [0,0]: the array itself and two zeros. One item gives [].
    std::string text = "[";
    for (std::size_t i = 1; i < items; ++i) text += i == 1 ? "0" : ",0";
    return text + "]";
}

// Two members give {"k0":0,"k1":0}, which counts as five: the object, two keys and two values. The
// numbered keys keep members apart, as equal keys would collapse into one when parsed.
std::string object_of_members(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}

// Each object costs about three bytes of text but counts as a full value; with the array itself,
// `count` objects make count + 1 values.
std::string tiny_objects(std::size_t count) {
    std::string text = "[{}";
    for (std::size_t i = 1; i < count; ++i) text += ",{}";
    return text + "]";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(RouterTest, JsonBodyIsReadUpToItsValueAndNestingLimits) {
    const std::size_t limit = http::k_json_item_limit;
    const std::string prefix = "Failed to parse the request body as JSON: ";
    const std::string too_many = prefix + "more than " + std::to_string(limit) + " values and keys";
    const std::string too_deep = prefix + "nesting deeper than " + std::to_string(http::k_json_depth_limit) + " levels";
    struct Case {
        std::string name, body;
        std::string refusal;  // empty: the handler gets the body
    };
    // An object of m members counts 1 + 2m, so (limit - 1) / 2 is the most that fits, and one more
    // always goes over: with a limit of 10, four members make 9 and five make 11. The unbalanced
    // row expects the depth refusal instead of a syntax error, so reading has to stop at the limit
    // and not run on to the end of the text.
    const Case cases[] = {
        {"values at the limit", array_of_items(limit), ""},
        {"one value over", array_of_items(limit + 1), too_many},
        {"keys count too", object_of_members((limit - 1) / 2), ""},
        {"one key over", object_of_members((limit - 1) / 2 + 1), too_many},
        {"tiny objects far over", tiny_objects(limit * 2), too_many},
        {"nesting at the limit", nested_arrays(http::k_json_depth_limit), ""},
        {"one level deeper", nested_arrays(http::k_json_depth_limit + 1), too_deep},
        {"deep and unbalanced", std::string(100'000, '['), too_deep},
    };
    int passed = 0;
    for (const auto& c : cases) {
        auto result = post("/json", c.body, "application/json");
        ASSERT_TRUE(result) << c.name;
        if (c.refusal.empty()) {
            ++passed;
            EXPECT_EQ(result->status, 200) << c.name << ": " << result->body.substr(0, 200);
            // Compared as parsed values, so spacing and key order don't matter.
            EXPECT_EQ(json::parse(result->body)["json"], json::parse(c.body)) << c.name;
        } else {
            EXPECT_EQ(result->status, 400) << c.name;
            EXPECT_EQ(result->body, c.refusal) << c.name;
        }
    }
    EXPECT_EQ(m_handled, passed) << "a refused body reached the handler";
}

TEST(JsonText, UpstreamJsonIsNotHeldToTheRequestBodyLimit) {
    // Twice the item limit is accepted here, while the nesting limit still holds for this
    // function.
    auto many = http::parse_json_text(array_of_items(http::k_json_item_limit * 2));
    ASSERT_TRUE(many) << many.error();
    // One less than the items asked for, because the array counts as one of them.
    EXPECT_EQ(many->size(), http::k_json_item_limit * 2 - 1);
    auto deep = http::parse_json_text(nested_arrays(http::k_json_depth_limit + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nesting deeper than 128 levels");
    auto broken = http::parse_json_text("{\"a\":");
    ASSERT_FALSE(broken);
    // The text is five characters long, so the input ends at column 6.
    EXPECT_TRUE(broken.error().starts_with("parse error at line 1, column 6: syntax error")) << broken.error();
}

TEST_F(RouterTest, JsonContentTypesThatPassAndTheParsedValue) {
    // Parameters after the semicolon, a space before it, letter case and a +json suffix are all
    // accepted. /shaped is used so that the shape check passes as well.
    for (std::string type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/vnd.orvel+json", "application/json ;x=y"}) {
        auto result = post("/shaped", R"({"name":"pc","n":[1,2]})", type);
        ASSERT_TRUE(result) << type;
        ASSERT_EQ(result->status, 200) << type << ": " << result->body;
        auto seen = json::parse(result->body);
        EXPECT_EQ(seen["json"], json::parse(R"({"name":"pc","n":[1,2]})")) << type;
    }
    // A GET and a POST share a path, each with its own reading of the body.
    auto got = m_client->Get("/both");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(post("/both", "nope", "text/plain")->status, 415);
}

TEST_F(RouterTest, BodyLimitIsSixtyFourMebibytes) {
    // Exactly the limit passes; the byte added further down makes the same body one too long for
    // the remaining requests.
    std::string body(http::k_body_limit, 'x');
    auto whole = post("/bytes", body, "application/octet-stream");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(json::parse(whole->body)["body_size"], http::k_body_limit);

    body.push_back('x');
    for (std::string path : {"/bytes", "/json"}) {
        auto over = post(path, body, "application/json");
        ASSERT_TRUE(over) << path;
        EXPECT_EQ(over->status, 413) << path;
        EXPECT_EQ(over->body, "That request is larger than 64 MB, the most this PC takes at once.");
    }
    // The type is looked at before the length.
    auto untyped = post("/json", body, "text/plain");
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 415);
    // A route that doesn't read its body still answers.
    auto ignoring = post("/ignores-body", body, "text/plain");
    ASSERT_TRUE(ignoring);
    EXPECT_EQ(ignoring->status, 200);
    // Covers /json alone here, as the /bytes and /ignores-body handlers aren't counted.
    EXPECT_EQ(m_handled, 0);
}

TEST_F(RouterTest, OversizedBodyIsRefusedFromItsLengthAlone) {
    testing::RawClient raw(m_served->port());
    // The length is 64 × 1024 × 1024 + 1 and only three bytes follow, so a server that waited for
    // the rest would never answer.
    ASSERT_TRUE(raw.send("POST /bytes HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\nabc"));
    ASSERT_TRUE(raw.read_until("the most this PC takes at once."));
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 413 ")) << raw.received();
    // The unsent body would otherwise be taken for the start of the next request.
    EXPECT_NE(raw.received().find("Connection: close"), std::string::npos);
}

TEST_F(RouterTest, QueryIsDecodedForRoutesThatReadIt) {
    // A repeated name keeps its last value, "+" becomes a space, a name without "=" gets an empty
    // value, and the empty piece between the two "&" is skipped.
    auto result = m_client->Get("/query?a=1&b=x+y&c=%2Fp%C3%A9&a=2&flag&&d=");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(json::parse(result->body)["query"],
              json::parse(R"({"a":"2","b":"x y","c":"/pé","flag":"","d":""})"));

    // A non-hex escape, an escape cut short, and two that decode to invalid UTF-8, one of them in
    // a name instead of a value.
    for (std::string bad : {"a=%zz", "a=%2", "%FF=1", "a=%C3"}) {
        auto refused = m_client->Get(("/query?" + bad).c_str());
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->status, 400) << bad;
        EXPECT_TRUE(refused->body.starts_with("Failed to deserialize query string: ")) << refused->body;
        EXPECT_GT(refused->body.size(), std::string("Failed to deserialize query string: ").size());
        // A route that doesn't read the query never looks at it.
        auto ignored = m_client->Get(("/no-query?" + bad).c_str());
        ASSERT_TRUE(ignored);
        EXPECT_EQ(ignored->status, 200) << bad;
    }
}

TEST_F(RouterTest, PathParametersTakeOneSegmentAndTheRest) {
    auto result = m_client->Get("/media/tool/8188/api/v1/run?x=1");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    auto seen = json::parse(result->body);
    // The rest keeps its inner slashes but not the one before it.
    EXPECT_EQ(seen["params"], json::parse(R"({"port":"8188","rest":"api/v1/run"})"));
    EXPECT_EQ(seen["query"], json::parse(R"({"x":"1"})"));
    EXPECT_EQ(seen["method"], "GET");
    auto first = m_client->Get("/pick/first");
    ASSERT_TRUE(first);
    // /pick/first answers with the parameter, which shows that the earlier pattern won over the
    // later exact path.
    EXPECT_EQ(json::parse(first->body)["params"], json::parse(R"({"name":"first"})"));
    auto exact = m_client->Get("/chosen/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, "listed first");
    // Neither parameter may be empty: these lack the rest, have an empty rest, have an empty port,
    // and lack both.
    for (std::string path : {"/media/tool/8188", "/media/tool/8188/", "/media/tool//x", "/media/tool"}) {
        auto missing = m_client->Get(path.c_str());
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404) << path;
    }
}

TEST_F(RouterTest, LoopbackPeerWithoutBridgeHeaderIsLocal) {
    auto direct = m_client->Get("/local");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->body, "local");
    // The header's presence alone makes the caller remote, even with an empty value and a loopback
    // peer.
    auto bridged = m_client->Get("/local", {{"x-orvel-bridge-client", ""}});
    ASSERT_TRUE(bridged);
    EXPECT_EQ(bridged->body, "remote");
}

TEST(LocalCaller, LoopbackAddressesOnlyAndNeverThroughTheBridge) {
    struct Case {
        std::string address;
        // nullopt leaves the header out, while "" sends it without a value.
        std::optional<std::string> bridge;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, true},
        {"127.200.3.4", std::nullopt, true},
        {"::1", std::nullopt, true},
        {"::ffff:127.0.0.1", std::nullopt, true},
        {"192.168.1.20", std::nullopt, false},
        {"128.0.0.1", std::nullopt, false},
        {"::ffff:10.0.0.1", std::nullopt, false},
        {"::", std::nullopt, false},
        {"", std::nullopt, false},
        {"127.0.0.1", "", false},
        {"127.0.0.1", "phone-7", false},
        {"::1", "\x01", false},
    };
    for (const auto& c : cases) {
        // The request is built by hand, so peers that a connection over loopback could never show
        // can be tried too.
        Request request;
        request.peer_address = c.address;
        if (c.bridge) request.headers.add("X-Orvel-Bridge-Client", *c.bridge);
        EXPECT_EQ(http::is_local_caller(request), c.local) << c.address << " bridge=" << c.bridge.has_value();
    }
}

}  // namespace
}  // namespace orvel
