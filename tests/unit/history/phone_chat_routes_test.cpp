// The phone's chat routes over the real route table on 127.0.0.1, and the
// window's chat commands over the same store.

#include <gtest/gtest.h>

#include <string>

#include "history/phone_chat_routes.hpp"
#include "history/phone_chats.hpp"
#include "support/route_access.hpp"
#include "support/chat_serving.hpp"
#include "support/run_task.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test sends HTTP requests to a ChatServer of its own, so a request passes routing, the
// access check and the store before status and body are compared. The get and post helpers attach
// a bearer code, and store() leads to the folder where a test plants an obstacle or looks for a
// file. The last test runs the window's tasks on a second store object over the same settings
// path, then reads the result back through a route, so the two sides meet in one folder.
class PhoneChatRoutes : public ::testing::Test {
protected:
    httplib::Headers auth(const std::string& code = test::k_chat_code) {
        return {{"Authorization", "Bearer " + code}};
    }
    httplib::Result get(const std::string& path, const std::string& code = test::k_chat_code) {
        return server.client->Get(path, auth(code));
    }
    httplib::Result post(const std::string& path, const json& body, const std::string& code = test::k_chat_code) {
        return server.client->Post(path, auth(code), body.dump(), "application/json");
    }
    // Needs a result that holds a response with a JSON body: json::parse throws on anything else,
    // which gtest reports as a failed test.
    static json body_of(const httplib::Result& r) { return json::parse(r->body); }
    fs::path store() const { return server.ts.state->settings_path.parent_path() / "chats"; }

    test::ChatServer server;
};

// One chat goes through its whole life here, so the order counts: the list and the read expect the
// merged copy, and the last read expects the deletion.
TEST_F(PhoneChatRoutes, PostListReadForget) {
    json chat = {{"id", "c1"}, {"title", "Trip"}, {"updatedAt", 5}, {"model", "chatgpt/gpt-5"},
                 {"messages", {{{"id", "m1"}, {"time", 5}, {"text", "hi"}}}}};
    auto posted = post("/v1/orvel/chats", chat);
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 200) << posted->body;
    // With nothing stored before, the answer is the posted chat itself, with no field added or
    // reordered messages.
    EXPECT_EQ(body_of(posted), chat);

    // A second phone's older copy adds its message and keeps the newer title.
    json older = {{"id", "c1"}, {"title", "Old"}, {"updatedAt", 2}, {"messages", {{{"id", "m0"}, {"time", 1}}}}};
    auto merged = post("/v1/orvel/chats", older);
    ASSERT_TRUE(merged);
    // updatedAt 2 is below the stored 5, so the stored copy counts as the newer and its title
    // stays. The ids m1 and m0 differ, so both messages are kept.
    EXPECT_EQ(body_of(merged)["title"], "Trip");
    EXPECT_EQ(body_of(merged)["messages"].size(), 2u);

    auto list = get("/v1/orvel/chats");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200);
    // Compared as text, which also pins the compact form and the sorted keys. The count of 2 comes
    // from the merge, and the kind gpt from the model "chatgpt/gpt-5".
    EXPECT_EQ(list->body, R"({"chats":[{"count":2,"id":"c1","kind":"gpt","title":"Trip","updatedAt":5}]})");

    auto one = get("/v1/orvel/chats/one?id=c1");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->status, 200);
    EXPECT_EQ(body_of(one), body_of(merged));

    auto forgotten = post("/v1/orvel/chats/forget", {{"id", "c1"}});
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->status, 200);
    EXPECT_EQ(forgotten->body, R"({"ok":true})");
    auto gone = get("/v1/orvel/chats/one?id=c1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(test::error_message(gone), "That chat isn't on this PC.");
}

// Each title equals its id, so the title read back proves which chat answered.
TEST_F(PhoneChatRoutes, IdsWithOtherCharactersTravelInTheQuery) {
    // "a.b" and "ab" are alike once the dot is filtered out, so they would overwrite each other if
    // the filtered form alone named the file.
    for (const std::string id : {"a.b", "ab", "a b/ü"})
        ASSERT_EQ(post("/v1/orvel/chats", {{"id", id}, {"title", id}})->status, 200);
    // The slash and the space must be escaped in the query, and %C3%BC is the two UTF-8 bytes of
    // ü.
    const std::pair<std::string, std::string> reads[] = {{"a.b", "a.b"}, {"ab", "ab"}, {"a%20b%2F%C3%BC", "a b/ü"}};
    for (const auto& [query, id] : reads) {
        auto one = get("/v1/orvel/chats/one?id=" + query);
        ASSERT_TRUE(one);
        ASSERT_EQ(one->status, 200) << query;
        EXPECT_EQ(body_of(one)["title"], id);
    }
    EXPECT_EQ(body_of(get("/v1/orvel/chats"))["chats"].size(), 3u);
}

TEST_F(PhoneChatRoutes, RefusalsAndTheirTexts) {
    struct Case {
        const char* what;
        httplib::Result answer;
        int status;
        std::string message;
    };
    // A folder that isn't empty can't be removed by a plain delete, so this stands in the way of
    // forgetting "stuck". It must exist before the table below, whose initialisers already send
    // the requests.
    fs::create_directories(store() / "stuck.json" / "inside");
    const Case cases[] = {
        {"id is a number", post("/v1/orvel/chats", {{"id", 5}}), 400, "That chat has no id."},
        {"no id at all", post("/v1/orvel/chats", json::array()), 400, "That chat has no id."},
        {"an id that keeps no character", post("/v1/orvel/chats", {{"id", "!!!"}}), 400, "That chat has no id."},
        {"no such chat", get("/v1/orvel/chats/one?id=nothing"), 404, "That chat isn't on this PC."},
        {"no id asked for", get("/v1/orvel/chats/one"), 404, "That chat isn't on this PC."},
        {"a file that can't be deleted", post("/v1/orvel/chats/forget", {{"id", "stuck"}}), 500,
         "Couldn't forget that chat: Directory not empty"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.answer) << c.what;
        EXPECT_EQ(c.answer->status, c.status) << c.what;
        EXPECT_EQ(test::error_message(c.answer), c.message) << c.what;
    }
    // Each of the six refusals leaves one "err" line. The count is taken before the forgets below,
    // which are answered with 200.
    EXPECT_EQ(server.ts.lines("err").size(), std::size(cases));

    // Forgetting what was never stored is no error.
    for (const json& body : {json{{"id", "never"}}, json{{"id", 3}}, json::array()}) {
        auto answer = post("/v1/orvel/chats/forget", body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << body.dump();
        EXPECT_EQ(answer->body, R"({"ok":true})");
    }
}

TEST_F(PhoneChatRoutes, EveryRouteIsGuarded) {
    const httplib::Result answers[] = {
        get("/v1/orvel/chats", "WRONG"),
        get("/v1/orvel/chats/one?id=c", "WRONG"),
        post("/v1/orvel/chats", {{"id", "c"}}, "WRONG"),
        post("/v1/orvel/chats/forget", {{"id", "c"}}, "WRONG"),
    };
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        EXPECT_TRUE(test::error_message(answer).starts_with("Your chats:")) << test::error_message(answer);
    }
    // c.json is the file the refused post would have made for the id "c".
    EXPECT_FALSE(fs::exists(store() / "c.json"));
    // The access check comes before the JSON body is read: a stranger learns nothing of the route.
    ASSERT_EQ(server.client->Post("/v1/orvel/chats", "{}", "text/plain")->status, 401);
    // The same body with the right code gets 415, so the 401 above came from the access check and
    // not from the content type.
    auto plain = server.client->Post("/v1/orvel/chats", auth(), "{}", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
}

TEST_F(PhoneChatRoutes, TheWindowsCommandsUseTheSameStore) {
    Runtime rt(1);
    // A separate store object over the server's settings path: what is shared with the routes is
    // the folder, not this object.
    auto chats = std::make_shared<PhoneChatsStore>(server.ts.state->settings_path);
    auto empty = test::run_task(rt, my_chats(chats));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (json{{"chats", json::array()}}));

    auto put = test::run_task(rt, my_chat_put(chats, {{"id", "w"}, {"title", "Window"}, {"updatedAt", 1}}));
    ASSERT_TRUE(put);
    EXPECT_EQ((*put)["title"], "Window");
    auto refused = test::run_task(rt, my_chat_put(chats, {{"title", "no id"}}));
    ASSERT_FALSE(refused);
    // The same text the route sends with its 400.
    EXPECT_EQ(refused.error(), "That chat has no id.");

    auto one = test::run_task(rt, my_chat(chats, "w"));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, *put);
    auto missing = test::run_task(rt, my_chat(chats, "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "That chat isn't on this PC.");

    auto listed = test::run_task(rt, my_chats(chats));
    ASSERT_TRUE(listed);
    // The refused put added nothing, so "w" is alone in the list.
    EXPECT_EQ((*listed)["chats"].size(), 1u);
    // What the phone posts, the window sees, and the other way round.
    EXPECT_EQ(body_of(get("/v1/orvel/chats/one?id=w")), *put);
}

}  // namespace
}  // namespace orvel
