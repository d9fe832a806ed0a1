// The approvals server: its JSON-RPC answers, the questions it asks for each
// tool, the wait for the phone in virtual time, and its three routes over
// the real route table on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/approvals.hpp"
#include "support/chat_serving.hpp"
#include "support/serving.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Pins how much of a tool's input reaches the phone. Commands have their white space folded and
// are cut at 160 characters, the two sides of an edit at 600 and written content at 800, with "…"
// added after the cut. Paths, addresses, queries and descriptions in these rows keep their blanks
// as they are.
TEST(ApprovalQuestion, WhatAndDetailPerTool) {
    const std::string long_command = repeat('a', 100) + "   \n  " + repeat('b', 400);
    // The five blanks and line feed fold to one blank, so 100 + 1 + 59 = 160 characters stay
    // before the mark.
    const std::string collapsed = repeat('a', 100) + " " + repeat('b', 59) + "…";
    struct Case {
        std::string tool;
        json input;
        ApprovalQuestion expected;
    };
    // In the MultiEdit rows, an array of one entry is "1 changes" and a string in its place counts
    // as none. Tools without wording of their own show their input as JSON, whose keys
    // nlohmann::json sorts: "path" comes before "pattern" whatever order they were given in.
    const Case cases[] = {
        {"Bash", {{"command", "ls -la"}, {"description", "List   files\nhere"}}, {"Run a command: ls -la", "List   files\nhere"}},
        {"Bash", {{"command", long_command}}, {"Run a command: " + collapsed, ""}},
        {"Edit",
         {{"file_path", "/src/a  b.cpp"}, {"old_string", "x\n  y"}, {"new_string", repeat('n', 601)}},
         {"Edit /src/a  b.cpp", "- x y\n+ " + repeat('n', 600) + "…"}},
        {"MultiEdit", {{"file_path", "/f"}, {"edits", json::array({1})}}, {"Edit /f", "1 changes"}},
        {"MultiEdit", {{"file_path", "/f"}, {"edits", "none"}}, {"Edit /f", "0 changes"}},
        {"Write", {{"file_path", "/w"}, {"content", repeat('c', 801)}}, {"Write /w", repeat('c', 800) + "…"}},
        {"NotebookEdit", {{"notebook_path", "/n.ipynb"}, {"new_source", "print(1)"}}, {"Edit notebook /n.ipynb", "print(1)"}},
        {"WebFetch", {{"url", "https://example.com/a b"}}, {"Open https://example.com/a b", ""}},
        {"WebSearch", {{"query", "weather  today"}}, {"Search the web: weather  today", ""}},
        // Names are matched exactly; fields of other types count as empty.
        {"bash", {{"command", "ls"}}, {"Use bash", R"({"command":"ls"})"}},
        {"Write", {{"file_path", 7}}, {"Write ", ""}},
        {"Grep", {{"pattern", "x"}, {"path", "/"}}, {"Use Grep", R"({"path":"/","pattern":"x"})"}},
        {"a tool", json(), {"Use a tool", "null"}},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_question(c.tool, c.input), c.expected) << c.tool << " " << c.input;
}

// One state with a virtual clock and a runtime to serve the MCP calls on.
class ApprovalsServer : public ::testing::Test {
protected:
    std::shared_ptr<ActivityLog> log() const { return hold(ts.state, ts.state->log()); }
    // Runs the call to its end before returning, so it suits messages that are answered at once. A
    // question that got onto the list would keep it waiting, since nothing here answers or moves
    // the clock meanwhile.
    std::optional<std::string> serve(const std::string& body) {
        return test::run_task(runtime, serve_approvals_mcp(ts.state->clock, log(), approvals, body));
    }
    // Starts a tools/call that waits for the phone; its answer comes later.
    std::future<std::optional<std::string>> call(const json& arguments, int id = 7) {
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", "approve"}, {"arguments", arguments}}}};
        // use_future hands back the future straight away while the call runs on the runtime's
        // threads, leaving the test free to play the phone.
        auto started = asio::co_spawn(runtime.executor(),
                                      serve_approvals_mcp(ts.state->clock, log(), approvals, message.dump()),
                                      asio::use_future);
        // Once the call sleeps on the fake clock, its question is listed and advance() has
        // something to wake. With an earlier call still asleep, one sleeper is there already and
        // this returns at once, so tests with two open calls wait for two themselves.
        EXPECT_TRUE(clock->wait_for_sleepers(1));
        return started;
    }
    // The decision is JSON within JSON: the tool result carries it as a string in its first text
    // item, so it has to be parsed a second time.
    static json decision_of(const std::string& answer) {
        json whole = json::parse(answer);
        EXPECT_EQ(whole["result"]["content"][0]["type"], "text");
        EXPECT_FALSE(whole["result"].contains("isError"));
        return json::parse(whole["result"]["content"][0]["text"].get<std::string>());
    }
    static std::string finished(std::future<std::optional<std::string>>& pending) {
        // A bounded wait in real time. If no answer comes, the text returned isn't JSON, so
        // decision_of() fails on it instead of the test blocking in get().
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(still waiting)";
        auto answer = pending.get();
        return answer ? *answer : "(no answer)";
    }

    // Declared before the state, because members are initialized in this order and the state is
    // built with this clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState ts{Settings{}, clock};
    std::shared_ptr<ApprovalList> approvals = std::make_shared<ApprovalList>();
    // Declared last and so destroyed first, while the approvals, state and clock that its calls
    // use still exist.
    Runtime runtime{2};
};

TEST_F(ApprovalsServer, AnswersEveryMessageButTheToolCallAtOnce) {
    const std::string tool =
        R"({"description":"Asks Zad on his phone, in Orvel, whether this may go ahead.",)"
        R"("inputSchema":{"properties":{"input":{"type":"object"},"tool_name":{"type":"string"},)"
        R"("tool_use_id":{"type":"string"}},"required":["tool_name","input"],"type":"object"},"name":"approve"})";
    // The id comes back with the type it had, number or string, and a missing "jsonrpc" is no
    // obstacle. A protocolVersion that is a string is echoed; the number 3 falls back to
    // "2024-11-05". Method names are matched with their case, so "PING" is unknown.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
         R"("serverInfo":{"name":"orvel","version":"1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":3}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
         R"("serverInfo":{"name":"orvel","version":"1"}}})"},
        {R"({"id":3,"method":"tools/list"})", R"({"id":3,"jsonrpc":"2.0","result":{"tools":[)" + tool + "]}}"},
        {R"({"id":4,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"No such method: resources/list"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":5,"method":"PING"})", R"({"error":{"code":-32601,"message":"No such method: PING"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6})", R"({"error":{"code":-32601,"message":"No such method: "},"id":6,"jsonrpc":"2.0"})"},
        // Notifications, null ids, batches and what isn't JSON get nothing.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    // No value means that nothing is to be sent back, which differs from an empty answer; the HTTP
    // route turns it into status 204.
    for (const auto& [message, expected] : cases) EXPECT_EQ(serve(message), expected) << message;
}

TEST_F(ApprovalsServer, AYesGoesBackWithTheInputAndEndsTheWait) {
    json input = {{"command", "rm -rf build"}, {"description", "Clean the build"}};
    auto pending = call({{"tool_name", "Bash"}, {"input", input}, {"tool_use_id", "t1"}});
    json listed = approvals->waiting()["waiting"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["what"], "Run a command: rm -rf build");
    EXPECT_EQ(listed[0]["detail"], "Clean the build");
    // The id is "a" and the clock's milliseconds. The fake clock stands still unless advanced, so
    // the value can be computed here.
    EXPECT_EQ(listed[0]["id"], fmt::format("a{}", clock->now_ms()));
    EXPECT_EQ(listed[0]["at"], clock->now_ms());

    // An id that isn't on the list is refused and leaves the waiting question open, as the yes
    // after it shows.
    EXPECT_FALSE(approvals->answer("a1", true));
    EXPECT_TRUE(approvals->answer(listed[0]["id"], true));
    // Answered once only, though still listed until its request takes it out.
    EXPECT_FALSE(approvals->answer(listed[0]["id"], false));
    json decision = decision_of(finished(pending));
    // An allow must carry the tool's input back, unchanged and whole, as updatedInput.
    EXPECT_EQ(decision, json({{"behavior", "allow"}, {"updatedInput", input}}));
    EXPECT_EQ(approvals->waiting(), json({{"waiting", json::array()}}));
    // One line when the question is asked and one when it is settled, both with the same "what"
    // text.
    EXPECT_EQ(ts.lines("info"), (std::vector<std::string>{"Waiting for your OK on the phone: Run a command: rm -rf build",
                                                           "Allowed on the phone: Run a command: rm -rf build"}));
}

TEST_F(ApprovalsServer, NoAnswerForHalfAnHourIsANo) {
    auto pending = call({{"tool_name", "Write"}, {"input", {{"file_path", "/etc/x"}}}});
    // Stops one millisecond short of the deadline. The 100 real milliseconds that follow give a
    // wrong early answer time to show up.
    clock->advance(k_approval_wait_ms - 1);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(approvals->waiting()["waiting"].size(), 1u);
    // The last millisecond brings the wait to exactly its limit, which already counts as over.
    clock->advance(1);
    json decision = decision_of(finished(pending));
    EXPECT_EQ(decision, json({{"behavior", "deny"}, {"message", k_approval_denied_text}}));
    EXPECT_EQ(approvals->waiting()["waiting"].size(), 0u);
    EXPECT_EQ(ts.lines("info").back(), "Not allowed on the phone: Write /etc/x");
    // Missing arguments ask about "a tool", and a no is a no.
    auto bare = call(json::object(), 8);
    // The timed-out question has left the list, so index 0 is the new one.
    ASSERT_EQ(approvals->waiting()["waiting"][0]["what"], "Use a tool");
    EXPECT_TRUE(approvals->answer(approvals->waiting()["waiting"][0]["id"], false));
    EXPECT_EQ(decision_of(finished(bare))["behavior"], "deny");
}

TEST_F(ApprovalsServer, QuestionsOfOneMillisecondGetTheirOwnIds) {
    // Both calls fall in the same millisecond, because the fake clock does not move between them.
    auto first = call({{"tool_name", "Bash"}, {"input", {{"command", "one"}}}}, 1);
    auto second = call({{"tool_name", "Bash"}, {"input", {{"command", "two"}}}}, 2);
    // call() was content with the first call's sleeper, so the second question may not be listed
    // until two are asleep.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    json listed = approvals->waiting()["waiting"];
    ASSERT_EQ(listed.size(), 2u);
    const std::string ms = std::to_string(clock->now_ms());
    EXPECT_EQ(listed[0]["id"], "a" + ms);
    // The second question of a millisecond gets "-2"; the first has no suffix.
    EXPECT_EQ(listed[1]["id"], "a" + ms + "-2");
    // Each answer reaches its own question; ending one wait leaves the other.
    EXPECT_TRUE(approvals->answer(listed[1]["id"], true));
    EXPECT_EQ(decision_of(finished(second))["behavior"], "allow");
    EXPECT_EQ(approvals->waiting()["waiting"].size(), 1u);
    EXPECT_TRUE(approvals->answer(listed[0]["id"], false));
    EXPECT_EQ(decision_of(finished(first))["behavior"], "deny");
    // A clock that went back still gives an id never seen.
    auto third = approvals->add({"x", ""}, clock->now_ms() - 5, clock->now_ms(), runtime.executor());
    ASSERT_TRUE(third);
    // Although it is given a time 5 ms earlier, the id keeps the latest millisecond used and
    // counts on from "-2". Going by the earlier time would risk repeating an id from back then.
    EXPECT_EQ(third->id, "a" + ms + "-3");
    approvals->remove(*third);
}

TEST_F(ApprovalsServer, AFullListRefusesMoreQuestionsAtOnceUntilOneEnds) {
    std::vector<ApprovalList::Waiting> held;
    // Starts at 1, so one place stays free for the call below, which fills the list through the
    // server. These questions go straight onto the list with no request behind them.
    for (std::size_t i = 1; i < k_approvals_waiting_limit; ++i) {
        auto added = approvals->add({"held", ""}, static_cast<std::int64_t>(i), 0, runtime.executor());
        ASSERT_TRUE(added) << i;
        held.push_back(*added);
    }
    auto last = call({{"tool_name", "Bash"}, {"input", {{"command", "last"}}}});
    EXPECT_EQ(approvals->waiting()["waiting"].size(), k_approvals_waiting_limit);

    // Answered at once, as a JSON-RPC error, and neither listed nor logged.
    const std::string refused =
        R"({"error":{"code":-32000,"message":"Too many questions are already waiting for an answer on the phone. )"
        R"(Try again once they are answered."},"id":9,"jsonrpc":"2.0"})";
    // The second set of arguments is null: a full list refuses it in the same words, so what is
    // asked makes no difference to the refusal.
    for (const json& arguments : {json{{"tool_name", "Bash"}, {"input", {{"command", "one more"}}}}, json()}) {
        json message = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                        {"params", {{"name", "approve"}, {"arguments", arguments}}}};
        EXPECT_EQ(serve(message.dump()), refused) << arguments;
    }
    EXPECT_EQ(approvals->waiting()["waiting"].size(), k_approvals_waiting_limit);
    // The one line belongs to the "last" call. The held questions never passed through the server,
    // and the refused ones leave no trace in the log.
    EXPECT_EQ(ts.lines("info").size(), 1u);
    // The rest of the server still answers.
    EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");

    // A question that ends makes room for one more.
    approvals->remove(held.back());
    // Taken out here as well, so that the clean-up at the end doesn't remove the same question
    // twice.
    held.pop_back();
    auto next = call({{"tool_name", "Bash"}, {"input", {{"command", "next"}}}}, 10);
    // The "last" call is one sleeper and "next" the other; waiting for both makes sure that the
    // new question is listed.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    json listed = approvals->waiting()["waiting"];
    ASSERT_EQ(listed.size(), k_approvals_waiting_limit);
    EXPECT_EQ(listed.back()["what"], "Run a command: next");
    EXPECT_TRUE(approvals->answer(listed.back()["id"], true));
    EXPECT_EQ(decision_of(finished(next))["behavior"], "allow");
    // New questions join at the end, so "last" stands just before "next". The index still fits
    // after "next" has gone, because listed is a copy made earlier.
    EXPECT_TRUE(approvals->answer(listed[listed.size() - 2]["id"], false));
    EXPECT_EQ(decision_of(finished(last))["behavior"], "deny");
    // No request will take these out, so the test has to do it before it can expect an empty list.
    for (const auto& waiting : held) approvals->remove(waiting);
    EXPECT_EQ(approvals->waiting()["waiting"].size(), 0u);
}

// The routes as the phone and a local agent reach them.
class ApprovalsRoutes : public ::testing::Test {
protected:
    // Writes the request by hand so that Host and the extra headers go out exactly as given.
    // head_extra is either empty or whole header lines, each with its own line end; anything else
    // would break the head. "Connection: close" makes the server end the connection, which
    // read_to_close() relies on.
    static std::string raw_post(std::uint16_t port, const std::string& head_extra, const std::string& body,
                                const std::string& host) {
        auto request = fmt::format(
            "POST /v1/orvel/approvals/mcp HTTP/1.1\r\nHost: {}\r\n{}Content-Type: application/json\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            host, head_extra, body.size(), body);
        testing::RawClient client(port);
        if (!client.send(request)) return "(not sent)";
        client.read_to_close();
        return client.received();
    }
    static int status_of(const std::string& raw) {
        // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. Anything too short,
        // such as "(not sent)", gives 0, which matches none of the expected codes.
        return raw.size() > 12 ? std::atoi(raw.substr(9, 3).c_str()) : 0;
    }

    test::ChatServer server;
};

TEST_F(ApprovalsRoutes, OnlyAgentsOnThisPcReachTheServer) {
    const std::uint16_t port = server.served->port();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // Host has to name this PC and the port being served; "localhost" and "[::1]" pass just as
    // well.
    const std::string own = fmt::format("127.0.0.1:{}", port);
    auto answered = raw_post(port, "", ping, own);
    EXPECT_EQ(status_of(answered), 200) << answered;
    EXPECT_NE(answered.find(R"({"id":1,"jsonrpc":"2.0","result":{})"), std::string::npos);
    EXPECT_EQ(status_of(raw_post(port, "", ping, fmt::format("localhost:{}", port))), 200);
    EXPECT_EQ(status_of(raw_post(port, "", ping, fmt::format("[::1]:{}", port))), 200);
    auto notification = raw_post(port, "", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", own);
    // A notification has no JSON-RPC answer, so the route sends a status without content.
    EXPECT_EQ(status_of(notification), 204) << notification;

    // Each row breaks one rule. The bridge header is refused even when empty, so its presence is
    // what counts, and an Origin is refused even when it names this very server. The Host rows
    // have a foreign name, no port, the wrong port, and "localhost" as a mere beginning of a
    // longer name.
    const std::pair<std::string, std::string> refused[] = {
        {"x-orvel-bridge-client: phone\r\n", own},
        {"x-orvel-bridge-client: \r\n", own},
        {"Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", own},
        {"Origin: null\r\n", own},
        {"", "evil.example:" + std::to_string(port)},
        {"", "127.0.0.1"},
        {"", "127.0.0.1:1"},
        {"", "localhost.evil.example:" + std::to_string(port)},
    };
    for (const auto& [extra, host] : refused) {
        auto raw = raw_post(port, extra, ping, host);
        EXPECT_EQ(status_of(raw), 403) << extra << host;
        EXPECT_NE(raw.find("Only for Claude Code running on this PC."), std::string::npos) << raw;
    }
}

// Agents that hang up take their questions with them at once: the phone's
// list empties, and the cap they filled has room for the next agent, who is
// asked and answered as usual.
TEST_F(ApprovalsRoutes, AnAgentThatHangsUpTakesItsQuestionAway) {
    const std::uint16_t port = server.served->port();
    // Leaves out "Connection: close", so the connection stays open while the question waits and
    // the agent's hanging up is a separate event.
    auto question = [&](const std::string& command, int id) {
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", "approve"},
                                    {"arguments", {{"tool_name", "Bash"}, {"input", {{"command", command}}}}}}}};
        const std::string body = message.dump();
        return fmt::format("POST /v1/orvel/approvals/mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           port, body.size(), body);
    };
    auto listed = [&] {
        auto r = server.client->Get("/v1/orvel/approvals", {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
        return r && r->status == 200 ? json::parse(r->body)["waiting"] : json();
    };
    // Waits (bounded) until the phone's list holds `count` questions.
    auto list_holds = [&](std::size_t count) {
        // Up to 500 tries with 10 ms between them, so at least five seconds pass before it gives
        // up. Questions arrive and leave on the server's threads, and one look could come too
        // early.
        for (int i = 0; i < 500; ++i) {
            if (listed().size() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    std::vector<std::unique_ptr<testing::RawClient>> agents;
    for (std::size_t i = 0; i < k_approvals_waiting_limit; ++i) {
        agents.push_back(std::make_unique<testing::RawClient>(port));
        // Sends without reading an answer, as none comes while the question waits. The commands
        // "job 0", "job 1" and so on are what the log lines are counted by further down.
        ASSERT_TRUE(agents.back()->send(question("job " + std::to_string(i), static_cast<int>(i))));
    }
    ASSERT_TRUE(list_holds(k_approvals_waiting_limit)) << listed();
    // Closes from the agents' side with no question answered, so the list can't empty through the
    // phone.
    for (auto& agent : agents) agent->close();
    EXPECT_TRUE(list_holds(0)) << listed();
    // Each question's line is logged as its wait ends, which may come just
    // after it left the list.
    auto given_up = [&] {
        auto info = server.lines("info");
        return std::count_if(info.begin(), info.end(), [](const std::string& line) {
            return line.starts_with("No longer waiting for your OK, the agent stopped asking: Run a command: job ");
        });
    };
    // The list can be empty before the last line is logged, so this polls within the same bound,
    // and the exact count is checked afterwards.
    for (int i = 0; i < 500 && given_up() < static_cast<std::ptrdiff_t>(k_approvals_waiting_limit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(given_up(), static_cast<std::ptrdiff_t>(k_approvals_waiting_limit));

    testing::RawClient next(port);
    ASSERT_TRUE(next.send(question("next", 99)));
    ASSERT_TRUE(list_holds(1)) << listed();
    json waiting = listed();
    ASSERT_EQ(waiting[0]["what"], "Run a command: next");
    auto answered = server.post({{"id", waiting[0]["id"]}, {"allow", true}}, {}, "/v1/orvel/approvals/answer");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, R"({"answered":true})");
    // The connection stays open, so the end of the answer has to be recognized in the bytes: a
    // chunk of length zero closes a chunked HTTP/1.1 body.
    ASSERT_TRUE(next.read_until("\r\n0\r\n\r\n")) << next.received();
    // The decision is a JSON string inside the answer, so its quotes arrive with backslashes and
    // are searched for that way.
    EXPECT_NE(next.received().find(R"("behavior\":\"allow\")"), std::string::npos) << next.received();
    EXPECT_NE(next.received().find(R"("id":99)"), std::string::npos) << next.received();
    EXPECT_TRUE(list_holds(0));
}

TEST_F(ApprovalsRoutes, ThePhoneListsAndAnswers) {
    auto listed = server.client->Get("/v1/orvel/approvals", {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(listed->body, R"({"waiting":[]})");
    // Reading the list needs the phone's code; a wrong one gets 401 and not an empty list.
    auto wrong = server.client->Get("/v1/orvel/approvals", {{"Authorization", "Bearer WRONG"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_NE(wrong->body.find("Approvals"), std::string::npos) << wrong->body;

    // An id that isn't waiting, an id of the wrong type and a body that isn't an object all get
    // the same plain "not answered" with status 200, not an HTTP error.
    for (const json& body : {json{{"id", "a1"}, {"allow", true}}, json{{"id", 5}}, json::array()}) {
        auto answered = server.post(body, {}, "/v1/orvel/approvals/answer");
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
        EXPECT_EQ(answered->body, R"({"answered":false})");
    }
}

}  // namespace
}  // namespace orvel
