// History answers: paging, filtering, pictures once, the model and the token
// count; and GET /v1/orvel/cli/history over the real route table.

#include <gtest/gtest.h>

#include <string>

#include "history/history_answer.hpp"
#include "history/transcript_routes.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_claude.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// The tests build answers from records in memory first and then from a transcript on disk through
// the command-line history route. msg() makes the records, with the fields a test doesn't care
// about left empty, and history_answer() drops repeated pictures and unwanted steps before it cuts
// a window by index and by bytes. An "after" of 0 asks for the end of the chat, while a larger one
// gives the index to start from. The route fixture adds the bearer code and reads the same JSON
// keys back.
HistoryMessage msg(std::string role, std::string text, std::vector<std::string> images = {}, std::string model = "",
                   std::uint64_t context = 0) {
    HistoryMessage m;
    m.role = std::move(role);
    m.text = std::move(text);
    m.images = std::move(images);
    m.model = std::move(model);
    m.context = context;
    return m;
}

TEST(HistoryAnswer, PagingWindow) {
    std::vector<HistoryMessage> records;
    for (int i = 0; i < 250; ++i) records.push_back(msg("user", "m" + std::to_string(i)));
    HistoryMessages all(records);
    struct Case {
        std::uint64_t after, from;
        std::size_t count;
    };
    // With 0 the last 200 of 250 come, so the answer starts at 50. With 1 all 249 that follow
    // come, so the limit of 200 belongs to the 0 case. A start beyond the end is returned
    // unchanged with no messages.
    const Case cases[] = {{0, 50, 200}, {240, 240, 10}, {250, 250, 0}, {900, 900, 0}, {1, 1, 249}};
    for (const auto& c : cases) {
        json answer = history_answer(all, c.after, true);
        EXPECT_EQ(answer["from"], c.from) << c.after;
        EXPECT_EQ(answer["total"], 250) << c.after;
        ASSERT_EQ(answer["messages"].size(), c.count) << c.after;
        if (c.count) {
            EXPECT_EQ(answer["messages"][0]["text"], "m" + std::to_string(c.from));
        }
    }
    // At exactly 200 messages nothing is cut off and the window starts at 0.
    records.resize(200);
    EXPECT_EQ(history_answer(HistoryMessages(records), 0, true)["from"], 0);
}

TEST(HistoryAnswer, LargeAnswersArePagedByBytes) {
    // 250 messages of about 1,000 bytes each against an answer of 10,000:
    // each answer holds what fits, the phone asks on from where it ends.
    std::vector<HistoryMessage> records;
    for (int i = 0; i < 250; ++i) records.push_back(msg("user", "m" + std::to_string(i) + std::string(1000, '.')));
    records[100].text = std::string(50'000, 'L');  // larger than a whole answer
    HistoryMessages all(records);
    constexpr std::size_t k_bytes = 10'000;
    struct Case {
        std::uint64_t after, from;
        std::size_t count;
    };
    // Nine messages of a little over 1,000 bytes fit into 10,000 and a tenth doesn't, so the tail
    // starts at 250 - 9 = 241. From 99 the next message is the large one, which would break the
    // limit, so the page ends after one.
    const Case cases[] = {
        {0, 241, 9},     // the last that fit, "from" moved on
        {1, 1, 9},       // from "after" on, what fits
        {100, 100, 1},   // one message alone too large still comes
        {99, 99, 1},     // and ends the page before it
        {245, 245, 5},
        {250, 250, 0},
    };
    for (const auto& c : cases) {
        json answer = history_answer(all, c.after, true, k_bytes);
        EXPECT_EQ(answer["from"], c.from) << c.after;
        EXPECT_EQ(answer["total"], 250) << c.after;
        ASSERT_EQ(answer["messages"].size(), c.count) << c.after;
        if (c.count) {
            EXPECT_EQ(answer["messages"][0]["text"], records[c.from].text) << c.after;
        }
        // The bound leaves room for one oversized message, since that is sent even when it is over
        // the limit, and for the keys around the list.
        EXPECT_LE(answer.dump().size(), k_bytes + 50'000 + 200) << c.after;
    }
    // Asking on from where each answer ends gets every message once.
    std::uint64_t next = 1;
    std::size_t pages = 0;
    // The walk starts at 1 because 0 would ask for the tail. It moves on by the number of messages
    // received, which works because a page has no gaps.
    while (next < 250) {
        json answer = history_answer(all, next, true, k_bytes);
        // An empty page would leave the position where it is and the loop would never end.
        ASSERT_FALSE(answer["messages"].empty());
        EXPECT_EQ(answer["messages"][0]["text"], records[next].text);
        next += answer["messages"].size();
        ++pages;
    }
    EXPECT_EQ(next, 250u);
    // At nine messages a page, 249 messages need at least 28 pages.
    EXPECT_GT(pages, 25u);
}

TEST(HistoryAnswer, FiltersPicturesModelAndContext) {
    // The third record has blank text and a picture already shown, so it goes, and its model goes
    // with it. The fourth survives through its new picture, listed once although it is named
    // twice. "<synthetic>" isn't taken as a model, which leaves "claude-a".
    HistoryMessages records({
        msg("user", "look", {"pc:1:a.png", "photo-x.jpg"}),
        msg("assistant", "first", {}, "claude-a"),
        msg("assistant", "  \n", {"pc:1:a.png"}, "claude-c"),  // its only picture showed already: dropped
        msg("assistant", "", {"pc:2:b.png", "pc:2:b.png"}, "<synthetic>"),
        msg("thinking", "hmm"),
        msg("step", "Ran a command", {}, "", 77),
    });
    json with_steps = history_answer(records, 0, true);
    EXPECT_EQ(with_steps["context"], 77);
    EXPECT_EQ(with_steps["model"], "claude-a");
    EXPECT_EQ(with_steps["total"], 5);
    const json& m = with_steps["messages"];
    EXPECT_EQ(m[0], (json{{"at", ""}, {"details", json::array()}, {"images", {"pc:1:a.png", "photo-x.jpg"}},
                          {"role", "user"}, {"sizes", json::array()}, {"text", "look"}}));
    // Index 2 is the fourth record, because the dropped one no longer takes up a place.
    EXPECT_EQ(m[2]["images"], json({"pc:2:b.png"}));
    EXPECT_EQ(m[3]["role"], "thinking");

    json without = history_answer(records, 0, false);
    // Leaving out the thinking and the step takes the five messages down to three.
    EXPECT_EQ(without["total"], 3);
    EXPECT_EQ(without["context"], 77) << "taken before the steps are left out";

    HistoryMessages only_steps({msg("step", "a"), msg("thinking", "b")});
    // When nothing is left the answer still has all its keys, with zeros, an empty list and an
    // empty model.
    json empty = history_answer(only_steps, 0, false);
    EXPECT_EQ(empty, (json{{"context", 0}, {"from", 0}, {"messages", json::array()}, {"model", ""}, {"total", 0}}));
}

TEST(HistoryAnswer, CountsAsTheRouteReadsThem) {
    struct Case {
        std::string text;
        std::uint64_t value;
    };
    // One leading plus is allowed and the rest must be digits. The largest 64-bit value, 2^64 - 1,
    // is still read, and one more gives 0 instead of wrapping round. As a start position, that 0
    // means the end of the chat.
    const Case cases[] = {{"5", 5},   {"+5", 5},     {"", 0},      {"+", 0},    {"-1", 0},
                          {"abc", 0}, {"5x", 0},     {"++5", 0},   {" 5", 0},   {"18446744073709551615", 18446744073709551615u},
                          {"18446744073709551616", 0}};
    for (const auto& c : cases) EXPECT_EQ(history_count(c.text), c.value) << c.text;
}

class CliHistoryRoute : public ::testing::Test {
protected:
    CliHistoryRoute() : home(test::k_linux_home) {}

    httplib::Result get(const std::string& path, const std::string& code = test::k_chat_code) {
        return server.client->Get(path, {{"Authorization", "Bearer " + code}});
    }

    test::ClaudeHome home;
    // The server comes after the home, so it starts with the folders in place and stops before
    // they are removed.
    test::ChatServer server;
};

TEST_F(CliHistoryRoute, AnswersTheSessionsHistory) {
    std::string transcript;
    for (int i = 0; i < 3; ++i) {
        transcript += json{{"type", "user"}, {"message", {{"content", "question " + std::to_string(i)}}}}.dump() + "\n";
        // One assistant line holds a tool call and a text and so becomes two messages. With the
        // question that makes three a round, nine in all.
        transcript += json{{"type", "assistant"},
                           {"message",
                            {{"model", "claude-z"},
                             {"content", json::array({{{"type", "tool_use"}, {"name", "Read"},
                                                       {"input", {{"file_path", "/a/b.txt"}}}},
                                                      {{"type", "text"}, {"text", "answer"}}})},
                             {"usage", {{"input_tokens", 10 + i}}}}}}
                          .dump() +
                      "\n";
    }
    home.write("home/me/.claude/projects/-srv-app/s1.jsonl", transcript);

    auto all = get("/v1/orvel/cli/history?id=s1");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->status, 200) << all->body;
    json body = json::parse(all->body);
    EXPECT_EQ(body["total"], 9);
    EXPECT_EQ(body["from"], 0);
    // The input tokens are 10, 11 and 12, and the answer reports those of the last line, not their
    // sum.
    EXPECT_EQ(body["context"], 12);
    EXPECT_EQ(body["model"], "claude-z");
    EXPECT_EQ(body["messages"][1]["role"], "step");
    EXPECT_EQ(body["messages"][1]["text"], "Read b.txt");

    struct Case {
        std::string after;
        std::uint64_t from;
        std::size_t count;
    };
    // From 7 there are 9 - 7 = 2 messages left. A negative, unreadable or overflowing value counts
    // as 0, and since nine messages fit into one window the answer then starts at the beginning.
    const Case cases[] = {{"7", 7, 2}, {"+7", 7, 2}, {"-1", 0, 9}, {"x", 0, 9}, {"99999999999999999999", 0, 9},
                          {"9", 9, 0}};
    for (const auto& c : cases) {
        auto r = get("/v1/orvel/cli/history?id=s1&after=" + c.after);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << c.after;
        json page = json::parse(r->body);
        EXPECT_EQ(page["from"], c.from) << c.after;
        EXPECT_EQ(page["messages"].size(), c.count) << c.after;
    }
}

TEST_F(CliHistoryRoute, NotFoundAndGuard) {
    // A missing id and an unknown one get the same status and text, so a caller can't tell them
    // apart.
    for (const std::string path : {"/v1/orvel/cli/history", "/v1/orvel/cli/history?id=nope"}) {
        auto r = get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(test::error_message(r), "Bad connection — couldn't read that chat just now.") << path;
    }
    // This test writes no transcript, so a good code would give 404 here; the 401 comes first.
    auto refused = get("/v1/orvel/cli/history?id=s1", "WRONG");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(test::error_message(refused).starts_with("Claude Code:")) << test::error_message(refused);
}

}  // namespace
}  // namespace orvel
