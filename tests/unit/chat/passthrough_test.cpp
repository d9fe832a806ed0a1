// Chats passed through to OpenAI-compatible servers: what the server is sent,
// its answers and failures as the phone sees them, and streams relayed piece
// by piece, over real sockets against fakes on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "chat/passthrough.hpp"
#include "support/chat_serving.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChatServer;
using test::RawConnection;
using test::ScriptedUpstream;

// What the fake server saw of the last request.
struct Seen {
    std::mutex lock;
    std::string path, content_type, authorization;
    bool has_authorization = false;
    json body;
};

TEST(Proxy, RequestsReachTheServerAsSentAndAnswersComeBackAsJson) {
    Seen seen;
    test::FakeUpstream upstream([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(seen.lock);
            seen.path = req.path;
            seen.content_type = req.get_header_value("Content-Type");
            seen.has_authorization = req.has_header("Authorization");
            seen.authorization = req.get_header_value("Authorization");
            seen.body = json::parse(req.body);
            // Keys out of order: the phone gets the document written anew.
            res.set_content(R"({"object":"chat.completion","choices":[{"message":{"role":"assistant",)"
                            R"("content":"Hello   there"},"index":0}],"id":"c1"})",
                            "application/json");
        });
    });
    ChatServer chat(upstream.url(""));
    chat.set_ollama(upstream.url("//"));
    chat.set_settings([](Settings& s) { s.openai_key = "sk-test"; });
    json body = {{"model", ""}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0.5},
                 {"orvel_msg_id", "m1"}};

    struct Case {
        std::string model, sent_model, authorization, out_line;
    };
    const Case cases[] = {
        {"ollama/llama3.2", "llama3.2", "", "ollama/llama3.2 → Hello there"},
        {"openai/gpt-4o", "gpt-4o", "Bearer sk-test", "openai/gpt-4o → Hello there"},
    };
    for (const auto& c : cases) {
        body["model"] = c.model;
        auto result = chat.post(body);
        ASSERT_TRUE(result) << c.model;
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->body, R"({"choices":[{"index":0,"message":{"content":"Hello   there","role":"assistant"}}],)"
                                R"("id":"c1","object":"chat.completion"})");
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        std::lock_guard lock(seen.lock);
        EXPECT_EQ(seen.path, "/v1/chat/completions") << c.model;
        EXPECT_EQ(seen.content_type, "application/json");
        EXPECT_EQ(seen.has_authorization, !c.authorization.empty()) << c.model;
        EXPECT_EQ(seen.authorization, c.authorization);
        json expected = body;
        expected["model"] = c.sent_model;
        EXPECT_EQ(seen.body, expected) << "only the model may change";
        EXPECT_EQ(chat.lines("out").back(), c.out_line);
    }
}

// The caller's own text goes on, with only the model's value changed; a text
// that readers could read apart (a key given twice) is written anew.
TEST(Proxy, TheCallersTextGoesOnWithOnlyTheModelChanged) {
    std::mutex lock;
    std::string seen;
    test::FakeUpstream upstream([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            seen = req.body;
            res.set_content(R"({"choices":[]})", "application/json");
        });
    });
    ChatServer chat(upstream.url(""));
    chat.set_ollama(upstream.url(""));
    struct Case {
        std::string sent, upstream;
    };
    const Case cases[] = {
        {R"( { "stream" : false, "model" : "ollama/m", "messages" : [ {"content":"caf\u00e9"} ], "t": 1.0 } )",
         R"( { "stream" : false, "model" : "m", "messages" : [ {"content":"caf\u00e9"} ], "t": 1.0 } )"},
        {R"({"model":"ollama/m","n":1,"n":2})", R"({"model":"m","n":2})"},
        // A conversation goes on whole, in its text or written anew.
        {R"({"model":"ollama/m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
         R"({"role":"user","content":"c"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
         R"({"role":"user","content":"c"}]})"},
        {R"({"model":"ollama/m","x\u0041":1,"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
         R"({"messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],"model":"m","xA":1})"},
    };
    for (const auto& c : cases) {
        const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + test::k_chat_code}};
        auto result = chat.client->Post(test::k_chat_path, headers, c.sent, "application/json");
        ASSERT_TRUE(result) << c.sent;
        EXPECT_EQ(result->status, 200) << result->body;
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, c.upstream);
    }
}

TEST(Proxy, UpstreamFailuresAsThePhoneSeesThem) {
    const std::string html = "<html>\n<body>\n" + std::string(400, 'x') + "\n</body></html>";
    test::FakeUpstream upstream([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::string model = json::parse(req.body)["model"];
            if (model == "key") {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided.","type":"auth"}})",
                                "application/json");
            } else if (model == "text-error") {
                res.status = 404;
                res.set_content(R"({"error":"model \"text-error\" not found"})", "application/json");
            } else if (model == "html") {
                res.status = 500;
                res.set_content(html, "text/html");
            } else if (model == "empty-error") {
                res.status = 503;
            } else if (model == "not-json") {
                res.set_content("<p>hello</p>", "text/html");
            } else if (model == "no-content") {
                res.set_content(R"({"choices":[]})", "application/json");
            }
        });
    });
    std::string refused = test::refusing_url();
    ChatServer chat(refused);

    struct Case {
        std::string ollama_url, model;
        int status;
        std::string message_start, message_end;
    };
    const Case cases[] = {
        {refused, "ollama/x", 502, "Couldn't reach Ollama. Is Ollama running? (", ")"},
        {upstream.url(""), "ollama/key", 401, "Ollama: Incorrect API key provided.", ""},
        {upstream.url(""), "ollama/text-error", 404, "Ollama: model \"text-error\" not found", ""},
        {upstream.url(""), "ollama/html", 500, "Ollama: " + shorten(html, 300), ""},
        {upstream.url(""), "ollama/empty-error", 503, "Ollama: ", ""},
        {upstream.url(""), "ollama/not-json", 502, "Ollama sent something unreadable: ", ""},
    };
    for (const auto& c : cases) {
        chat.set_ollama(c.ollama_url);
        auto result = chat.post({{"model", c.model}});
        ASSERT_TRUE(result) << c.model;
        EXPECT_EQ(result->status, c.status) << c.model;
        std::string message = test::error_message(result);
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_TRUE(message.ends_with(c.message_end)) << message;
        EXPECT_EQ(chat.lines("err").back(), message);
    }
    EXPECT_TRUE(test::error_message(chat.post({{"model", "ollama/html"}})).ends_with("xxx…"));
    // The OpenAI API gets no hint about Ollama.
    chat.set_settings([](Settings& s) { s.openai_key = "k"; });
    auto openai = test::error_message(chat.post({{"model", "openai/gpt-4o"}}));
    EXPECT_TRUE(openai.starts_with("Couldn't reach OpenAI. (")) << openai;
    // A reply without text is still answered, and logged empty.
    auto empty = chat.post({{"model", "ollama/no-content"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, R"({"choices":[]})");
    EXPECT_EQ(chat.lines("out").back(), "ollama/no-content → ");
}

TEST(Proxy, OpenAiKeyNeverGoesOutOverPlainHttpInTheProduct) {
    std::atomic<int> calls{0};
    test::FakeUpstream upstream([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++calls;
            res.set_content("{}", "application/json");
        });
    });
    ChatServer chat(upstream.url(""));
    chat.ts.state->endpoints.allow_loopback_http = false;  // before any request
    chat.set_settings([](Settings& s) { s.openai_key = "sk-secret"; });
    auto result = chat.post({{"model", "openai/gpt-4o"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 502);
    EXPECT_TRUE(test::error_message(result).starts_with("Couldn't reach OpenAI. (")) << result->body;
    EXPECT_EQ(calls.load(), 0);
}

// A stream whose pieces are each sent only once the phone has the one
// before: a relay that held a piece back would stall here. The first piece
// comes after the head, or with it in one write.
TEST(ProxyStream, PiecesArriveUnchangedOneByOneAndTheReplyIsCollectedWhole) {
    const std::vector<std::string> pieces = {
        "data: {\"choices\":[{\"delta\":{\"con",
        "tent\":\"caf\xC3",
        "\xA9 \"}}]}\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"au lait\"}}]}\n",
        "\n: keep-alive\n\ndata: {\"choices\":[{\"delta\":{}}]}\n\ndata: [DONE]\n\n",
    };
    for (bool first_with_head : {false, true}) {
        SCOPED_TRACE(first_with_head ? "the first piece with the head" : "the head alone first");
        test::Steps phone_has;
        std::string seen_body;
        ScriptedUpstream upstream([&](RawConnection& conn) {
            seen_body = test::read_request(conn).body;
            std::size_t next = 0;
            if (first_with_head) {
                if (!conn.write(std::string(test::k_stream_head) + test::chunk_text(pieces[0])) || !phone_has.wait(1))
                    return;
                next = 1;
            } else {
                // A slow first byte: the answer has no time limit.
                std::this_thread::sleep_for(1200ms);
                if (!test::write_stream_head(conn)) return;
            }
            for (std::size_t i = next; i < pieces.size(); ++i) {
                if (!test::write_chunk(conn, pieces[i]) || !phone_has.wait(int(i) + 1)) return;
            }
            test::write_last_chunk(conn);
            conn.wait_closed(1s);
        });
        ChatServer chat;
        chat.set_ollama(upstream.url(""));
        testing::RawClient phone(chat.served->port());
        ASSERT_TRUE(phone.send(test::raw_chat_post(R"({"model":"ollama/m","stream":true})")));
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (test::read_chunks(phone.received()).pieces.size() <= i &&
                   std::chrono::steady_clock::now() < deadline)
                phone.read_until("\x01", 50ms);
            ASSERT_EQ(test::read_chunks(phone.received()).pieces.size(), i + 1) << "piece " << i << " held back";
            phone_has.reach(int(i) + 1);
        }
        ASSERT_TRUE(phone.read_until("0\r\n\r\n"));
        auto chunks = test::read_chunks(phone.received());
        EXPECT_TRUE(chunks.ended);
        EXPECT_EQ(chunks.pieces, pieces) << "pieces merged, split or changed";
        std::string head = to_lower_ascii(phone.received().substr(0, phone.received().find("\r\n\r\n") + 2));
        EXPECT_TRUE(head.starts_with("http/1.1 200 ok\r\n")) << head;
        EXPECT_NE(head.find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << head;
        EXPECT_EQ(json::parse(seen_body), (json{{"model", "m"}, {"stream", true}}));
        EXPECT_EQ(chat.lines("out"), std::vector<std::string>{"ollama/m → café au lait"});
        EXPECT_TRUE(chat.lines("err").empty());
    }
}

TEST(ProxyStream, PlainJsonWhenAStreamWasAskedPassesUnchangedAndLogsAnEmptyReply) {
    const std::string answer = R"({"choices":[{"message":{"content":"whole"}}],  "z":1})";
    test::FakeUpstream upstream([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer, "application/json");
        });
    });
    ChatServer chat;
    chat.set_ollama(upstream.url(""));
    auto result = chat.post({{"model", "ollama/m"}, {"stream", true}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(result->body, answer);
    EXPECT_EQ(chat.lines("err"), std::vector<std::string>{"ollama/m sent an empty reply"});
    EXPECT_TRUE(chat.lines("out").empty());
}

TEST(ProxyStream, UpstreamBreakingOffCutsTheAnswerWithoutAReplyLine) {
    ScriptedUpstream upstream([&](RawConnection& conn) {
        test::read_request(conn);
        test::write_stream_head(conn);
        test::write_chunk(conn, "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n");
        // No last chunk: the connection just ends.
    });
    ChatServer chat;
    chat.set_ollama(upstream.url(""));
    testing::RawClient phone(chat.served->port());
    ASSERT_TRUE(phone.send(test::raw_chat_post(R"({"model":"ollama/m","stream":true})")));
    EXPECT_TRUE(phone.read_to_close(5s)) << "the answer wasn't cut";
    auto chunks = test::read_chunks(phone.received());
    EXPECT_EQ(chunks.pieces, std::vector<std::string>{"data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n"});
    EXPECT_FALSE(chunks.ended) << "a broken answer must not look complete";
    chat.stop();
    // A read error of the upstream body leaves no line at all.
    EXPECT_TRUE(chat.lines("out").empty());
    EXPECT_TRUE(chat.lines("err").empty());
}

TEST(ProxyStream, PhoneLeavingClosesTheUpstreamConnectionWithinASecond) {
    test::Steps steps;
    std::atomic<bool> closed_in_time{false};
    ScriptedUpstream upstream([&](RawConnection& conn) {
        test::read_request(conn);
        test::write_stream_head(conn);
        test::write_chunk(conn, "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n");
        if (!steps.wait(1)) return;  // the phone has gone
        closed_in_time = conn.wait_closed(1s);
        steps.reach(2);
    });
    ChatServer chat;
    chat.set_ollama(upstream.url(""));
    {
        testing::RawClient phone(chat.served->port());
        ASSERT_TRUE(phone.send(test::raw_chat_post(R"({"model":"ollama/m","stream":true})")));
        ASSERT_TRUE(phone.read_until("first"));
    }
    steps.reach(1);
    ASSERT_TRUE(steps.wait(2));
    EXPECT_TRUE(closed_in_time) << "the upstream request outlived the phone";
    chat.stop();
    EXPECT_TRUE(chat.lines("out").empty());
    EXPECT_TRUE(chat.lines("err").empty()) << chat.lines("err").front();
}

TEST(StreamCollector, JoinsLinesAndCharactersSplitAcrossPieces) {
    StreamCollector collector;
    for (std::string_view piece : {"data: {\"choices\":[{\"delta\":{\"content\":\"A\xE2", "\x82",
                                   "\xAC\"}}]}\ndata: not json\ndata: {\"choices\":[{\"delta\":{\"content\":7}}]}\n",
                                   "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}"})
        collector.take(piece);
    EXPECT_EQ(collector.text(), "A€") << "a line without its line feed isn't complete";
    collector.take("\n");
    EXPECT_EQ(collector.text(), "A€!");
}

// The collector stops once more text can't change the log line, and the line
// is the one the whole reply would give.
TEST(StreamCollector, GathersAsMuchAsTheLogLineNeeds) {
    const std::string word(k_reply_log_chars / 4, 'w');
    struct Case {
        std::string name;
        std::vector<std::string> contents;
        bool full;
    };
    const std::vector<Case> cases = {
        {"short", {"Hello ", "there"}, false},
        {"exactly the line", {std::string(k_reply_log_chars, 'x')}, false},
        {"one character more", {std::string(k_reply_log_chars, 'x'), "y", "z"}, true},
        {"long, in words", std::vector<std::string>(40, word + "  \n"), true},
        {"long, in characters of several bytes", std::vector<std::string>(100, "â¬Ã© "), true},
        {"white space alone", std::vector<std::string>(500, " \n\t "), false},
    };
    for (const auto& c : cases) {
        StreamCollector collector;
        std::string whole;
        for (const auto& content : c.contents) {
            collector.take("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n");
            whole += content;
        }
        EXPECT_EQ(collector.full(), c.full) << c.name;
        EXPECT_EQ(shorten(collector.text(), k_reply_log_chars), shorten(whole, k_reply_log_chars)) << c.name;
        if (c.full) {
            EXPECT_LT(collector.text().size(), whole.size()) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvel
