// The tools server's JSON-RPC answers, its catalogue, the machine and print
// tools over a fake seam, and its route's loopback rule on the real route table.

#include <gtest/gtest.h>

#include <string>

#include "http/api.hpp"
#include "tools/browser/job_store.hpp"
#include "tools/catalogue.hpp"
#include "tools/mcp.hpp"
#include "tools/routes.hpp"
#include "support/route_access.hpp"
#include "support/chat_serving.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel::tools {
namespace {

using nlohmann::json;

// Messages go in as raw text and come back as an optional, where nullopt means that no answer is
// owed. The context starts without machine functions and without a job store; a test sets what it
// needs on the shared context before it calls.
class ToolsServer : public ::testing::Test {
protected:
    // Blocks until the server's coroutine has finished, so calls in a test run strictly one after
    // another.
    std::optional<std::string> serve(const std::string& message) {
        return test::run_task(runtime, serve_tools_mcp(tools, message));
    }
    // The result of a tools/call, as the client reads it.
    json call(const std::string& name, const json& arguments) {
        // The id can be fixed because one call is under way at a time.
        json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
        auto answer = serve(message.dump());
        // An ASSERT can't be used in a function that returns a value. Without an answer the caller
        // gets a null json, and its own comparison fails too.
        EXPECT_TRUE(answer);
        return answer ? json::parse(*answer)["result"] : json();
    }
    // Builds the expected result. The isError key is present for failures alone, so a success that
    // carried isError false would not compare equal.
    static json text_result(const std::string& text, bool failed) {
        json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
        if (failed) result["isError"] = true;
        return result;
    }

    test::TestState ts;
    Runtime runtime{2};
    // Built from ts, so it has to stay declared below it: members are initialised in the order of
    // their declaration.
    std::shared_ptr<ToolsContext> tools = std::make_shared<ToolsContext>(ToolsContext{tools_deps(ts.state)});
};

TEST_F(ToolsServer, MessagesThatGetNoAnswer) {
    // No id, a null id, a batch in an array, text that isn't JSON, nothing at all and a bare JSON
    // string: all of them get silence, not an error reply.
    for (std::string message : {
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
             R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
             "not json",
             "",
             R"("ping")",
             // Not even a tool call runs without an id.
             R"({"method":"tools/call","params":{"name":"list_machines"}})",
         }) {
        EXPECT_EQ(serve(message), std::nullopt) << message;
    }
}

TEST_F(ToolsServer, AnswersByMethodWithTheIdUnchanged) {
    // Both sides are kept as raw text so that the exact bytes of the reply are compared. The JSON
    // library sorts object keys, which is why "error" stands before "id".
    struct Case {
        std::string message;
        std::string answer;
    };
    // The id keeps its type, and the jsonrpc field of the message isn't checked. A protocol
    // version is echoed when it is text; a missing or numeric one gets the default. Method names
    // are case-sensitive, and an unknown one is a JSON-RPC error with code -32601. An unknown tool
    // is an ordinary result marked isError, so the agent can read why.
    const Case cases[] = {
        {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a-1","method":"ping","jsonrpc":"1.0"})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
        {R"({"id":2,"method":"initialize"})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"orvel","version":"1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvel","version":"1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":20250326}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"orvel","version":"1"}}})"},
        {R"({"id":3,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"No such method: resources/list"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"Ping"})", R"({"error":{"code":-32601,"message":"No such method: Ping"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":5})", R"({"error":{"code":-32601,"message":"No such method: "},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call"})",
         R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"No tool called ","type":"text"}],"isError":true}})"},
        {R"({"id":4,"method":"tools/call","params":{"name":"resize_image","arguments":{}}})",
         R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"No tool called resize_image","type":"text"}],"isError":true}})"},
    };
    // A reply that is missing shows up as "(none)" in the failure instead of throwing on an empty
    // optional.
    for (const auto& c : cases) EXPECT_EQ(serve(c.message).value_or("(none)"), c.answer) << c.message;
}

TEST_F(ToolsServer, ListsTheCatalogueUnchanged) {
    auto answer = serve(R"({"id":1,"method":"tools/list"})");
    ASSERT_TRUE(answer);
    // Compared as parsed values; the order and the written bytes have tests of their own below.
    EXPECT_EQ(json::parse(*answer)["result"], tool_catalogue());
}

TEST(ToolCatalogue, TwelveToolsInOrderWithTheirSchemas) {
    json catalogue = tool_catalogue();
    std::vector<std::string> names;
    for (const auto& t : catalogue["tools"]) names.push_back(t["name"]);
    // The order is part of the check, and other tests pick tools by position: 1 is browser_start,
    // 3 browser_action, 6 list_machines, 7 send_file and 10 print_file. A tool put in between
    // shifts those numbers.
    EXPECT_EQ(names, (std::vector<std::string>{"make_image", "browser_start", "browser_status", "browser_action",
                                               "browser_complete", "browser_cancel", "list_machines", "send_file",
                                               "drive_search", "drive_download", "print_file", "route"}));
    std::map<std::string, json> required;
    for (const auto& t : catalogue["tools"]) {
        // The three keys are name, description and inputSchema; an extra one on a tool fails here.
        EXPECT_EQ(t.size(), 3u) << t["name"];
        EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
        // A schema without a required list is recorded as "(none)", which keeps it apart from one
        // with an empty list.
        required[t["name"]] = t["inputSchema"].value("required", json("(none)"));
    }
    // A brace list of plain strings becomes a JSON array. The library would make an object only if
    // every element were itself a pair starting with a string.
    EXPECT_EQ(required["make_image"], json({"prompt"}));
    EXPECT_EQ(required["browser_start"], json({"goal", "acceptance", "scope"}));
    EXPECT_EQ(required["browser_action"], json({"job_id", "idempotency_key", "action", "args"}));
    EXPECT_EQ(required["send_file"], json({"machine", "path"}));
    EXPECT_EQ(required["route"], json({"from", "to"}));
    EXPECT_EQ(required["list_machines"], "(none)");
    EXPECT_EQ(required["drive_search"], "(none)");
    // A tool without arguments still has a properties object, empty and not null.
    EXPECT_EQ(catalogue["tools"][6]["inputSchema"]["properties"], json::object());
}

TEST(ToolCatalogue, WrittenBytesOfTwoTools) {
    json catalogue = tool_catalogue();
    // Keys are written in alphabetical order, so moving fields around in the catalogue's source
    // does not change these bytes; changing a word does.
    EXPECT_EQ(catalogue["tools"][10].dump(),
              R"({"description":"Print a file that is on this PC on its default printer.","inputSchema":{"properties":{"path":{"description":"Full path of the file.","type":"string"}},"required":["path"],"type":"object"},"name":"print_file"})");
    // The same eight actions stand in the scope of browser_start below. One that is added to a
    // single list makes the two disagree about what a job may be allowed and what can be asked of
    // it.
    EXPECT_EQ(catalogue["tools"][3]["inputSchema"]["properties"]["action"].dump(),
              R"({"enum":["read","click","type","upload","download","navigate","screenshot","wait"]})");
    // max_downloads is the one limit that isn't required, and its description gives zero the
    // meaning of no separate count. max_seconds runs from 1 to 7200.
    EXPECT_EQ(catalogue["tools"][1]["inputSchema"]["properties"]["scope"].dump(),
              R"({"properties":{"actions":{"items":{"enum":["read","click","type","upload","download","navigate","screenshot","wait"]},"type":"array"},"max_credits":{"minimum":0,"type":"integer"},"max_downloads":{"description":"Optional maximum number of downloads; zero means no separate count.","minimum":0,"type":"integer"},"max_seconds":{"maximum":7200,"minimum":1,"type":"integer"},"sites":{"description":"Exact hosts or wildcard subdomains, for example example.com and *.example.com.","items":{"type":"string"},"type":"array"}},"required":["sites","actions","max_seconds","max_credits"],"type":"object"})");
    // Just this part of the description is pinned, so the sentence around it can be reworded.
    EXPECT_NE(catalogue["tools"][7]["description"].get<std::string>().find("lands in Documents\\Orvel\\Inbox on"),
              std::string::npos);
}

// The machine tools over a seam that records what it was given.
TEST_F(ToolsServer, MachineAndPrintToolsPassTheirTextsThrough) {
    // The fakes below write down what they received before they choose a result, so refused calls
    // are listed as well.
    std::vector<std::string> calls;
    tools->machines.machine_names = [] { return std::string("none yet"); };
    // The parameters are taken by value so that the coroutine owns them across a suspension. The
    // captures stay in the lambda object, which therefore has to remain stored in tools while its
    // task runs.
    tools->machines.send_file = [&](std::string machine, std::string path, bool print) -> Task<Result<std::string>> {
        calls.push_back(machine + "|" + path + "|" + (print ? "print" : "keep"));
        if (machine == "Work") co_return "Sent a.txt to Work, saved as a.txt";
        co_return fail("No machine called " + machine + ". Known machines: Work");
    };
    tools->machines.print_here = [&](std::string path) -> Task<Result<void>> {
        calls.push_back("print " + path);
        // Accepts a path with its trailing space alone, so a tool that trimmed the path would fail
        // this test.
        if (path.ends_with(".txt ")) co_return Result<void>{};
        co_return fail("That isn't a file: " + path);
    };
    // An argument the tool doesn't know is ignored.
    EXPECT_EQ(call("list_machines", {{"ignored", 1}}), text_result("Machines: none yet", false));
    EXPECT_EQ(call("send_file", {{"machine", "Work"}, {"path", "/a.txt"}, {"print", true}}),
              text_result("Sent a.txt to Work, saved as a.txt", false));
    // Mistyped arguments fall back instead of failing: the path 5 arrives as an empty text, and
    // "true" as text is not the boolean, so the file is kept and not printed.
    EXPECT_EQ(call("send_file", {{"machine", "Home"}, {"path", 5}, {"print", "true"}}),
              text_result("No machine called Home. Known machines: Work", true));
    // There are two spaces in the reply: one belongs to the path, the other to the sentence.
    EXPECT_EQ(call("print_file", {{"path", "/b.txt "}}), text_result("Sent /b.txt  to the printer", false));
    EXPECT_EQ(call("print_file", {{"path", "/folder"}}), text_result("That isn't a file: /folder", true));
    EXPECT_EQ(calls, (std::vector<std::string>{"Work|/a.txt|print", "Home||keep", "print /b.txt ", "print /folder"}));
}

TEST_F(ToolsServer, AnUnwiredSeamFailsItsToolsPlainly) {
    // The arguments are empty as well, yet the answer is about the missing wiring and not about
    // them.
    for (std::string name : {"list_machines", "send_file", "print_file"})
        EXPECT_EQ(call(name, json::object()), text_result(std::string(k_not_wired_text), true)) << name;
}

// The browser tools run on the browser job store they are handed: a job an
// agent starts is the one its status call reads back; without one they fail plainly.
TEST_F(ToolsServer, BrowserToolsWorkOnTheBrowserJobs) {
    // The context has no job store yet at this point.
    EXPECT_EQ(call("browser_start", json::object()), text_result(std::string(k_not_wired_text), true));
    // Set on the shared context, so the start and the status call below see the same jobs.
    tools->deps.jobs = std::make_shared<BrowserJobStore>(ts.state->settings_path);
    // Acceptance and max_credits are left out although the catalogue lists them as required, and
    // the actions are empty; the start still succeeds. The empty list is spelled json::array()
    // because plain braces would give null.
    json scope = {{"sites", {"shop.example.com"}}, {"actions", json::array()}, {"max_seconds", 600}};
    auto started = call("browser_start", {{"goal", "Download the March invoice"}, {"scope", scope}});
    ASSERT_FALSE(started.contains("isError")) << started.dump();
    // The tool's text is itself JSON, so it is parsed a second time to get at the job.
    auto job = json::parse(started["content"][0]["text"].get<std::string>());
    auto status = call("browser_status", {{"job_id", job["id"]}});
    ASSERT_FALSE(status.contains("isError")) << status.dump();
    auto read = json::parse(status["content"][0]["text"].get<std::string>());
    EXPECT_EQ(read["id"], job["id"]);
    EXPECT_EQ(read["status"], "pending");
    // Without a job_id there is nothing to cancel. The default of false is needed because a
    // success has no isError key.
    EXPECT_EQ(call("browser_cancel", json::object()).value("isError", false), true);
}

// The route on the real route table: only agents on this PC get in.
class ToolsRoute : public ::testing::Test {
protected:
    // Goes over a real connection from this PC, so the request is let in unless its headers say
    // otherwise.
    httplib::Result post(const std::string& body, httplib::Headers headers = {}) {
        return server.client->Post("/v1/orvel/tools/mcp", headers, body, "application/json");
    }
    test::ChatServer server;
};

TEST_F(ToolsRoute, AnswersAgentsOnThisPcOnly) {
    auto answered = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(answered->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

    // A message that gets no answer is still acknowledged: 202 with an empty body and so without a
    // content type.
    auto notified = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->status, 202);
    EXPECT_EQ(notified->body, "");
    EXPECT_FALSE(notified->has_header("Content-Type"));

    const std::string refused = R"({"error":{"message":"Only for agents running on this PC.","type":"orvel_desktop"}})";
    // The body is the one that was answered above, so the header alone causes the refusal. The
    // bridge header counts even when empty, an Origin even when it names this PC, and a Host when
    // it names another machine.
    for (const auto& headers : std::vector<httplib::Headers>{
             {{"x-orvel-bridge-client", ""}},
             {{"Origin", "http://127.0.0.1"}},
             {{"Host", "evil.example:1"}},
         }) {
        auto answer = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
        EXPECT_EQ(answer->body, refused);
    }
    // A GET has no use here and gets a bare 405, without the JSON error body of the refusals.
    auto got = server.client->Get("/v1/orvel/tools/mcp");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405);
    EXPECT_EQ(got->body, "");
}

// A connection made by the test would come from this PC, so these requests are built by hand with
// the peer address filled in.
TEST(ToolsRouteHandler, RefusesCallersOffThisPc) {
    test::TestState ts;
    Runtime runtime{1};
    auto tools = std::make_shared<ToolsContext>(ToolsContext{tools_deps(ts.state)});
    // The second address is the first one in its IPv6-mapped form, which has to be seen as the
    // same network caller. The host header names this PC in all three, so the peer address is what
    // gets them refused.
    for (std::string peer : {"192.168.1.20", "::ffff:192.168.1.20", "10.0.0.1"}) {
        http::Request request;
        request.method = "POST";
        request.peer_address = peer;
        request.local_port = 8787;
        request.headers.set("host", "127.0.0.1:8787");
        request.body = R"({"id":1,"method":"ping"})";
        request.path = "/v1/orvel/tools/mcp";
        http::Handler handler = [&](http::Request r) { return post_tools_mcp(tools, std::move(r)); };
        auto reply = test::run_task(runtime, testing::answer_as_served(ts.state, request, handler));
        EXPECT_EQ(std::get<http::Response>(reply).status, 403) << peer;
    }
    http::Request local;
    local.peer_address = "127.0.0.5";
    local.local_port = 8787;
    local.headers.set("host", "localhost:8787");
    local.body = R"({"id":1,"method":"ping"})";
    auto reply = test::run_task(runtime, post_tools_mcp(tools, local));
    EXPECT_EQ(std::get<http::Response>(reply).status, 200);
    // One line for each of the three refused peers; the answered call adds none.
    EXPECT_EQ(ts.lines("err"), std::vector<std::string>(3, "Only for agents running on this PC."));
}

}  // namespace
}  // namespace orvel::tools
