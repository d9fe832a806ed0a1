// The ChatGPT chat backend: the Codex request built from the phone's chat,
// the events read from the backend's stream, the pictures kept on this PC,
// and whole chats through the real route against a fake backend on 127.0.0.1.

#include <gtest/gtest.h>

#include <regex>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "app/orvel_folders.hpp"
#include "backends/chatgpt/chat.hpp"
#include "backends/chatgpt/events.hpp"
#include "backends/chatgpt/token.hpp"
#include "support/ports.hpp"
#include "support/chat_serving.hpp"
#include "support/chatgpt_world.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using Kind = CodexEvent::Kind;
using test::CodexScript;

json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// Takes any JSON value, so the cases below can pass the usual object with a url, a bare text
// address, or a number that names no picture at all.
json picture_part(const json& image_url) { return {{"type", "image_url"}, {"image_url", image_url}}; }

TEST(ChatgptRequest, MessagesBecomeInputItems) {
    const json data_url = {{"url", "data:image/png;base64,AAAA"}};
    struct Case {
        std::string name;
        json messages;
        json items;
        std::vector<std::string> instructions;
    };
    // The role is compared exactly: "Assistant" with a capital is not the assistant, so its text
    // goes out as the user's. The type of a text part follows from the role, output_text for the
    // assistant and input_text for the rest. A message whose content yields no part is left out
    // whole, while an empty string still yields one part with an empty text.
    const Case cases[] = {
        {"a text and a picture of the user, in order",
         json::array({{{"role", "user"}, {"content", {text_part("look"), picture_part(data_url)}}}}),
         json::array({{{"content",
                        {{{"text", "look"}, {"type", "input_text"}},
                         {{"image_url", "data:image/png;base64,AAAA"}, {"type", "input_image"}}}},
                       {"role", "user"},
                       {"type", "message"}}}),
         {}},
        {"the assistant's pictures are dropped, its texts are output",
         json::array({{{"role", "assistant"}, {"content", {picture_part(data_url), text_part("drawn")}}}}),
         json::array({{{"content", {{{"text", "drawn"}, {"type", "output_text"}}}},
                       {"role", "assistant"},
                       {"type", "message"}}}),
         {}},
        {"tool, no role and other roles speak as the user; a text content even when empty",
         json::array({{{"role", "tool"}, {"content", "t"}}, {{"content", ""}}, {{"role", "Assistant"}, {"content", "x"}}}),
         json::array({{{"content", {{{"text", "t"}, {"type", "input_text"}}}}, {"role", "user"}, {"type", "message"}},
                      {{"content", {{{"text", ""}, {"type", "input_text"}}}}, {"role", "user"}, {"type", "message"}},
                      {{"content", {{{"text", "x"}, {"type", "input_text"}}}}, {"role", "user"}, {"type", "message"}}}),
         {}},
        {"no parts, no item",
         json::array({{{"role", "user"}, {"content", nullptr}},
                       {{"role", "user"}},
                       {{"role", "user"}, {"content", 5}},
                       {{"role", "user"}, {"content", {{"text", "an object"}}}},
                       {{"role", "user"}, {"content", {{{"type", "file"}, {"file", {{"file_data", "x"}}}}}}},
                       {{"role", "user"}, {"content", {picture_part(5), 7, {{"type", 3}}}}},
                       "not a message"}),
         json::array(), {}},
        {"a bare text address of a picture; a part whose text isn't text",
         json::array({{{"role", "user"}, {"content", {picture_part("https://x/p.png"), {{"type", "text"}}}}}}),
         json::array({{{"content",
                        {{{"image_url", "https://x/p.png"}, {"type", "input_image"}},
                         {{"text", ""}, {"type", "input_text"}}}},
                       {"role", "user"},
                       {"type", "message"}}}),
         {}},
        {"system and developer messages are instructions, never items",
         json::array({{{"role", "system"}, {"content", "A"}},
                      {{"role", "developer"}, {"content", {text_part("B"), text_part("C")}}},
                      {{"role", "system"}}}),
         json::array(), {"A", "B\nC", ""}},
    };
    // Both results are compared in each case, so a system text that leaked into the items fails as
    // well. The texts of one developer message are joined by a line break ("B\nC"), and a system
    // message without content still adds an empty text.
    for (const auto& c : cases) {
        CodexInput input = codex_input(c.messages);
        EXPECT_EQ(input.items, c.items) << c.name;
        EXPECT_EQ(input.instruction_texts, c.instructions) << c.name;
    }
    // Messages that aren't an array give an empty list of items instead of an exception.
    EXPECT_EQ(codex_input(json::object()).items, json::array());
}

TEST(ChatgptRequest, Instructions) {
    // Spelled out here instead of being put together from the constants, so that a changed word in
    // the program's texts shows up as a failure.
    const std::string additions =
        " Search the web yourself when a question needs current information. Don't include links or source "
        "citations unless the user asks for them. When the user asks for a picture, drawing, logo or any image, "
        "create it with the image generation tool.";
    // The lengths guard the constants against stray edits. 138 is the leading space plus the first
    // two sentences above with the space between them: 1 + 66 + 1 + 70.
    EXPECT_EQ(char_count(k_default_instructions), 56u);
    EXPECT_EQ(char_count(k_search_instructions), 138u);
    struct Case {
        std::vector<std::string> texts;
        std::string start;
    };
    // The texts are joined with a blank line between them, and the default steps in when nothing
    // but white space is left. The blank test doesn't trim the result: " A " keeps its spaces, and
    // an empty second text still leaves its separator behind, as "A\n\n".
    const Case cases[] = {
        {{"A", "B"}, "A\n\nB"},
        {{}, std::string(k_default_instructions)},
        {{" ", "\n"}, std::string(k_default_instructions)},
        {{" A "}, " A "},
        {{"A", ""}, "A\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_instructions(c.texts), c.start + additions) << c.start;
}

TEST(ChatgptRequest, BodyAndChunksAsWritten) {
    json items = json::array({{{"content", {{{"text", "Hi"}, {"type", "input_text"}}}}, {"role", "user"}, {"type", "message"}}});
    // The comparison is byte for byte. nlohmann's json keeps object keys sorted, so the expected
    // text lists them alphabetically, whatever order the code sets them in.
    EXPECT_EQ(codex_request_body("gpt-5", items, "Be brief.", "KEY").dump(),
              R"({"include":[],"input":[{"content":[{"text":"Hi","type":"input_text"}],"role":"user","type":"message"}],)"
              R"("instructions":"Be brief.","model":"gpt-5","parallel_tool_calls":false,"prompt_cache_key":"KEY",)"
              R"("store":false,"stream":true,"tool_choice":"auto",)"
              R"("tools":[{"size":"auto","type":"image_generation"},{"type":"web_search"}]})");
    // The time goes in as milliseconds and comes out as whole seconds, cut off and not rounded:
    // 1700000000999 gives 1700000000. A null finish_reason is still written, since it marks a
    // chunk that isn't the last.
    EXPECT_EQ(chat_chunk("chatcmpl-K", "chatgpt/m", {{"role", "assistant"}, {"content", ""}}, nullptr, 1'700'000'000'999),
              "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"role\":\"assistant\"},\"finish_reason\":null,"
              "\"index\":0}],\"created\":1700000000,\"id\":\"chatcmpl-K\",\"model\":\"chatgpt/m\","
              "\"object\":\"chat.completion.chunk\"}\n\n");
}

TEST(ChatgptRequest, WhatAnErrorAnswerSays) {
    const std::string page = "<html>\n  <body>" + std::string(400, 'x') + "</body>\n</html>";
    struct Case {
        std::string body, message;
    };
    // The order of preference is error.message, then detail, then the body itself. Neither field
    // counts unless it has the expected type, so an error that is plain text beside a numeric
    // detail falls through to the whole body. A byte that isn't valid UTF-8 is replaced by U+FFFD,
    // which lets the message be put into JSON: dump() throws on invalid UTF-8 by default.
    const Case cases[] = {
        {R"({"error":{"message":"Bad token","code":1},"detail":"d"})", "Bad token"},
        {R"({"detail":"Rate limited"})", "Rate limited"},
        {R"({"error":"plain","detail":5})", R"({"error":"plain","detail":5})"},
        {page, shorten(page, 300)},
        {"", ""},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_error_message(c.body), c.message) << c.body;
    // The 400 x's alone exceed the limit of 300, so the cut falls among them and the closing tags
    // are lost.
    EXPECT_TRUE(codex_error_message(page).ends_with("xxx…"));
}

TEST(ChatgptEvents, WhatEachPayloadMeans) {
    struct Case {
        std::string payload;
        Kind kind;
        std::string text;
    };
    // A text delta of the wrong type remains a text event with nothing in it, but a picture
    // without data is ignored. The two failure types have separate fallback messages, "Stream
    // error" and "Response failed". Anything unknown, untyped or unparsable is ignored, so a new
    // event type from the backend doesn't end a chat.
    const Case cases[] = {
        {R"({"type":"response.output_text.delta","delta":"Hi"})", Kind::text, "Hi"},
        {R"({"type":"response.output_text.delta","delta":5})", Kind::text, ""},
        {R"({"type":"response.output_item.done","item":{"type":"image_generation_call","result":"QUJD"}})",
         Kind::picture, "QUJD"},
        {R"({"type":"response.output_item.done","item":{"type":"image_generation_call","result":""}})", Kind::ignored,
         ""},
        {R"({"type":"response.output_item.done","item":{"type":"message","result":"QUJD"}})", Kind::ignored, ""},
        {R"({"type":"response.completed"})", Kind::completed, ""},
        {R"({"type":"error","message":"Too busy"})", Kind::failed, "Too busy"},
        {R"({"type":"error"})", Kind::failed, "Stream error"},
        {R"({"type":"response.failed","response":{"error":{"message":"Refused"}}})", Kind::failed, "Refused"},
        {R"({"type":"response.failed","response":{"error":{}}})", Kind::failed, "Response failed"},
        {R"({"type":"response.failed"})", Kind::failed, "Response failed"},
        {R"({"type":"response.created"})", Kind::ignored, ""},
        {R"({"delta":"no type"})", Kind::ignored, ""},
        {R"({"type":7})", Kind::ignored, ""},
        {"not json", Kind::ignored, ""},
    };
    for (const auto& c : cases) {
        auto event = read_codex_event(c.payload);
        EXPECT_EQ(event.kind, c.kind) << c.payload;
        EXPECT_EQ(event.text, c.text) << c.payload;
    }
}

// A profile folder of the test's own, so pictures land in it.
struct Profile {
    test::TempDir home;
    // Has to stay below home: members are built in the order of declaration, and this one reads
    // home.path().
    test::ScopedEnv profile{"USERPROFILE", home.path().c_str()};

    std::vector<std::filesystem::path> pictures() {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        // With the error code passed in, a folder that doesn't exist yet gives an empty list
        // instead of an exception, which is what a test sees before the first picture is saved.
        // The order of the entries is unspecified, so the tests check the count or use the only
        // entry.
        for (auto& entry : std::filesystem::directory_iterator(created_dir(), ec)) found.push_back(entry.path());
        return found;
    }
};

TEST(ChatgptPictures, SavedOnlyWhenTheyDecode) {
    Profile profile;
    // These are 13 bytes, one more than a multiple of three, so the base64 text ends in "==". The
    // case below that cuts at the first '=' depends on there being such padding.
    const std::string png = "\x89PNG\r\n\x1a\nbytes";
    const std::string b64 = base64_encode(png);
    struct Case {
        std::string text;
        bool saved;
    };
    // White space around the text is tolerated, but a line break inside it isn't, and neither is
    // missing padding.
    const Case cases[] = {
        {b64, true},
        {"  " + b64 + "\n", true},
        {b64.substr(0, b64.find('=')), false},
        {b64.substr(0, 4) + "\n" + b64.substr(4), false},
        {"not base64!", false},
    };
    for (const auto& c : cases) {
        auto path = save_made_picture(c.text);
        EXPECT_EQ(path.has_value(), c.saved) << c.text;
        if (!path) continue;
        EXPECT_EQ(path->parent_path(), profile.home.path() / "Orvel" / "created");
        // The name is thirteen digits and four characters of the URL-safe base64 alphabet, so it
        // needs no escaping in a path or an address.
        EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex(R"(made-\d{13}-[A-Za-z0-9_-]{4}\.png)")))
            << path->filename();
        EXPECT_EQ(read_file(*path).value_or(""), png);
    }
    // The two good cases hold the same bytes and still make two files: a second save neither
    // overwrites the first nor is merged with it.
    EXPECT_EQ(profile.pictures().size(), 2u);
}

TEST(ChatgptPictures, WithoutAProfileTheyGoBesideTheProgram) {
    test::TempDir here;
    auto before = std::filesystem::current_path();
    // With no profile the folder is relative to the working directory, so the test moves into a
    // temporary one first. Otherwise the picture would land wherever the tests were started.
    std::filesystem::current_path(here.path());
    {
        // Both variables have to go, since HOME on its own could still supply a profile folder.
        // The inner block keeps them unset only around the save.
        test::ScopedEnv no_profile("USERPROFILE", nullptr);
        test::ScopedEnv no_home("HOME", nullptr);
        auto path = save_made_picture("QUJD");
        ASSERT_TRUE(path);
        EXPECT_EQ(path->parent_path(), std::filesystem::path(".") / "Orvel" / "created");
    }
    // Looked up through the temporary folder's own path, which shows that the relative path was
    // resolved against the working directory.
    bool written = std::filesystem::exists(here.path() / "Orvel" / "created");
    std::filesystem::current_path(before);
    EXPECT_TRUE(written);
}

// Chats through the real route, against the fake backend.
class ChatgptRoute : public ::testing::Test {
protected:
    // The server's default address is one that refuses connections, and the callback then points
    // the endpoints at the two fakes, so no test can reach a real service by mistake.
    ChatgptRoute()
        : chat(test::refusing_url(), [this](Endpoints& e) { test::use_fakes(e, tokens, backend); }, clock) {
        // The token expires an hour after the fake clock's start, so ordinary chats go straight to
        // the backend. Tests that want a renewal set the expiry to 0.
        chat.set_settings([](Settings& s) {
            s.chatgpt = Tokens{"the-access", "the-refresh", "", "acc-7", test::k_world_start_ms + 3'600'000};
        });
    }

    // A test that failed may leave a watch parked on the fake clock; it goes
    // before the server's runtime does.
    ~ChatgptRoute() override {
        chat.stop_runtime();
        clock->drop_sleepers();
    }

    // The "chatgpt/" prefix selects this backend. It is kept in what the phone and the log see,
    // and dropped from the model name sent upstream.
    json request(bool stream) const {
        return {{"model", "chatgpt/gpt-5"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
    }

    // The Codex request the backend got last.
    json seen_body() {
        // A request that never arrived gives null, and a body that isn't JSON gives a discarded
        // value instead of an exception. The checks then fail on a comparison and the test goes
        // on.
        auto seen = backend.requests();
        if (seen.empty()) return nullptr;
        return json::parse(seen.back().body, nullptr, false);
    }
    // The backend request's prompt_cache_key is also the tail of the answer's id ("chatcmpl-" plus
    // the key). The expected chunks can therefore be built only after the chat has reached the
    // backend, and they always belong to the latest request.
    std::string seen_key() {
        json body = seen_body();
        return body.is_object() ? body.value("prompt_cache_key", "") : "";
    }

    // The chunk the phone gets for one text piece of this answer.
    std::string text_chunk(const std::string& text) {
        return chat_chunk("chatcmpl-" + seen_key(), "chatgpt/gpt-5", {{"content", text}}, nullptr, clock->now_ms());
    }
    // Written out by hand, unlike text_chunk, so the route's first chunk isn't compared with the
    // output of the very function that makes it. The answer starts with this role and empty
    // content before any text.
    std::string opening_chunk() {
        return "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"role\":\"assistant\"},\"finish_reason\":null,"
               "\"index\":0}],\"created\":1700000000,\"id\":\"chatcmpl-" +
               seen_key() + "\",\"model\":\"chatgpt/gpt-5\",\"object\":\"chat.completion.chunk\"}\n\n";
    }
    // Two events in one string: the stop chunk with an empty delta, then the [DONE] line. A test
    // that looks at single HTTP chunks has to split them.
    std::string end_chunks() {
        return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"created\":1700000000,"
               "\"id\":\"chatcmpl-" +
               seen_key() + "\",\"model\":\"chatgpt/gpt-5\",\"object\":\"chat.completion.chunk\"}\n\ndata: [DONE]\n\n";
    }

    // Waits (bounded) until the log has a line of `kind`. The bound is long:
    // an answer with a picture ends only once its file is written and synced.
    std::vector<std::string> wait_for_line(std::string_view kind) {
        // At most 1000 sleeps of 20 ms, about 20 seconds of real time; the fake clock plays no
        // part here. When time runs out the empty list is returned.
        for (int i = 0; i < 1000 && chat.lines(kind).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return chat.lines(kind);
    }

    Profile profile;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(test::k_world_start_ms);
    test::FakeTokenEndpoint tokens;
    test::FakeCodexBackend backend;
    // Declared last because its constructor uses the clock and both fakes. Members are destroyed
    // in reverse order, so the server is also gone before the fakes, the clock and the profile
    // folder it works with.
    test::ChatServer chat;
};

TEST_F(ChatgptRoute, StreamsEachPieceAsItComes) {
    // The pieces are cut in awkward places on purpose. The first is an SSE comment that must
    // produce nothing, one event breaks off in the middle of its JSON, and the piece that
    // completes it also carries the next event. The text after the completed event must not reach
    // the phone.
    backend.set_script({200, "text/event-stream",
                        {": keep-alive\n\n", test::codex_text("Hel"),
                         "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",",
                         "\"delta\":\"lo \"}\n\n" + test::codex_text("there"), test::codex_completed(),
                         test::codex_text("after the end")}});
    // A raw socket is used here because the borders of the HTTP chunks matter, and an ordinary
    // client would hand over the body already joined.
    testing::RawClient phone(chat.served->port());
    ASSERT_TRUE(phone.send(test::raw_chat_post(request(true).dump())));
    // A chunk of size zero ends a chunked HTTP body.
    ASSERT_TRUE(phone.read_until("0\r\n\r\n"));
    const std::string& raw = phone.received();
    std::string head = to_lower_ascii(raw.substr(0, raw.find("\r\n\r\n")));
    EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << head;
    EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos) << head;
    auto chunks = test::read_chunks(raw);
    ASSERT_TRUE(chunks.ended);
    // Each piece of text travels in an HTTP chunk of its own, so the phone can show it at once.
    // The stop chunk and [DONE] are separate chunks too, hence the cut through end_chunks().
    EXPECT_EQ(chunks.pieces, (std::vector<std::string>{opening_chunk(), text_chunk("Hel"), text_chunk("lo "),
                                                       text_chunk("there"), end_chunks().substr(0, end_chunks().find("data: [DONE]")),
                                                       "data: [DONE]\n\n"}));
    // The log gets one line for the whole answer, "Hel" + "lo " + "there". It may be written after
    // the phone has its last byte, so the test waits for it.
    EXPECT_EQ(wait_for_line("out"), std::vector<std::string>{"chatgpt/gpt-5 → Hello there"});
    EXPECT_EQ(chat.lines("in"), std::vector<std::string>{"127.0.0.1 → chatgpt/gpt-5: Hi"});

    // What the backend was sent: the headers in their order, the body's keys sorted.
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& sent = seen[0].head;
    EXPECT_TRUE(sent.starts_with("POST /backend-api/codex/responses HTTP/1.1\r\n")) << sent;
    std::vector<std::string> names;
    // A field has to follow a line break, which skips the request line. The value stops before the
    // next \r\n, so that break is still there to begin the next match.
    std::regex field(R"(\r\n([^:\r\n]+): ([^\r\n]*))");
    std::map<std::string, std::string> values;
    for (std::sregex_iterator it(sent.begin(), sent.end(), field), end; it != end; ++it) {
        names.push_back(to_lower_ascii((*it)[1].str()));
        values[names.back()] = (*it)[2].str();
    }
    std::vector<std::string> ours;
    // host and content-length are left out, so their place among the other headers is free.
    for (const auto& n : names)
        if (n != "host" && n != "content-length") ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"authorization", "chatgpt-account-id", "openai-beta", "originator",
                                              "session_id", "accept", "content-type"}));
    EXPECT_EQ(values["authorization"], "Bearer the-access");
    EXPECT_EQ(values["chatgpt-account-id"], "acc-7");
    EXPECT_EQ(values["openai-beta"], "responses=experimental");
    EXPECT_EQ(values["originator"], "codex_cli_rs");
    // The same key serves as session_id, as prompt_cache_key and in the id of the phone's answer.
    EXPECT_EQ(values["session_id"], seen_key());
    EXPECT_EQ(values["accept"], "text/event-stream");
    EXPECT_EQ(values["content-type"], "application/json");
    json body = seen_body();
    // Parsing and dumping again normalises the text, so the two are equal only if the body was
    // sent in that form already.
    EXPECT_EQ(seen[0].body, body.dump()) << "compact, keys in ascending order";
    EXPECT_EQ(seen_key().size(), 16u);
    EXPECT_EQ(body["model"], "gpt-5");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["input"], codex_input(request(true)["messages"]).items);
    EXPECT_EQ(body["instructions"], codex_instructions({}));
}

TEST_F(ChatgptRoute, TheWholeConversationGoesUpstream) {
    backend.set_script({200, "text/event-stream", {test::codex_text("ok"), test::codex_completed()}});
    json body = request(false);
    body["messages"] = json::array({{{"role", "system"}, {"content", "Be brief."}},
                                    {{"role", "user"}, {"content", "Hi"}},
                                    {{"role", "assistant"}, {"content", "Hello"}},
                                    {{"role", "user"}, {"content", "How are you?"}}});
    auto result = chat.post(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    CodexInput expected = codex_input(body["messages"]);
    // Four messages give three items, because the system message becomes instructions. The fixed
    // count also keeps the next comparison meaningful, as its expected value comes from the
    // program's own codex_input.
    ASSERT_EQ(expected.items.size(), 3u);
    EXPECT_EQ(seen_body()["input"], expected.items);
    EXPECT_EQ(seen_body()["instructions"], codex_instructions(expected.instruction_texts));
    // Only the last message of the user is logged, not the conversation before it.
    EXPECT_EQ(chat.lines("in"), std::vector<std::string>{"127.0.0.1 → chatgpt/gpt-5: How are you?"});
}

TEST_F(ChatgptRoute, PicturesAreKeptAndSentOn) {
    const std::string png = "\x89PNG\r\n\x1a\npixels";
    const std::string b64 = base64_encode(png);
    backend.set_script({200, "text/event-stream",
                        {test::codex_text("Here"), test::codex_picture(b64),
                         test::codex_event({{"type", "response.output_item.done"},
                                            {"item", {{"type", "image_generation_call"}, {"result", ""}}}}),
                         test::codex_completed()}});
    auto streamed = chat.post(request(true));
    ASSERT_TRUE(streamed);
    // A picture is sent on as an event of its own, in its place between the text and the end. The
    // image event with the empty result leaves no trace, neither here nor among the saved files.
    EXPECT_EQ(streamed->body, opening_chunk() + text_chunk("Here") + "data: {\"orvel_image\":\"" + b64 + "\"}\n\n" +
                                  end_chunks());
    auto saved = profile.pictures();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(read_file(saved[0]).value_or(""), png);

    // The phone finds it among the pictures made on this PC.
    auto listed = chat.client->Get("/v1/orvel/created", {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body)["pictures"][0]["name"], saved[0].filename().string()) << listed->body;

    // The backend repeats the script it was given, so the same answer is now read without
    // streaming.
    auto whole = chat.post(request(false));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/json");
    // Without streaming the pictures can't be events, so they stand in an orvel_images array
    // beside choices, and the message's content holds the text alone.
    json expected = {{"choices", {{{"finish_reason", "stop"}, {"index", 0}, {"message", {{"content", "Here"}, {"role", "assistant"}}}}}},
                     {"created", 1'700'000'000},
                     {"id", "chatcmpl-" + seen_key()},
                     {"model", "chatgpt/gpt-5"},
                     {"object", "chat.completion"},
                     {"orvel_images", {b64}}};
    EXPECT_EQ(whole->body, expected.dump());
    // The second chat saved its picture as well, so both ways of answering keep a copy on this PC.
    EXPECT_EQ(profile.pictures().size(), 2u);
}

TEST_F(ChatgptRoute, AnswersThatEndBadly) {
    const std::string ok_start = test::codex_text("Part");
    struct Case {
        std::string name;
        CodexScript script;
        std::string stream_end;  // after the opening chunk and "Part"
        int whole_status;
        std::string whole_message;  // or the text of a 200 answer
        std::string log;
    };
    // Once streaming has begun the status 200 is already sent, so a failure can only be told as a
    // last event, with no stop chunk and no [DONE] after it. Without streaming nothing has been
    // sent yet, so the same failure becomes a 502 and the partial text is dropped. A stream that
    // simply stops without an end event counts as a complete answer in both modes.
    const Case cases[] = {
        {"an error event", {200, "text/event-stream", {ok_start, test::codex_event({{"type", "error"}, {"message", "Slow down"}})}},
         "data: {\"error\":{\"message\":\"ChatGPT: Slow down\"}}\n\n", 502, "ChatGPT: Slow down",
         "chatgpt/gpt-5: Slow down"},
        {"an error event without a message", {200, "text/event-stream", {ok_start, test::codex_event({{"type", "error"}})}},
         "data: {\"error\":{\"message\":\"ChatGPT: Stream error\"}}\n\n", 502, "ChatGPT: Stream error",
         "chatgpt/gpt-5: Stream error"},
        {"a failed response", {200, "text/event-stream", {ok_start, test::codex_event({{"type", "response.failed"}})}},
         "data: {\"error\":{\"message\":\"ChatGPT: Response failed\"}}\n\n", 502, "ChatGPT: Response failed",
         "chatgpt/gpt-5: Response failed"},
        {"no end event", {200, "text/event-stream", {ok_start}}, "", 200, "Part", ""},
    };
    for (const auto& c : cases) {
        backend.set_script(c.script);
        auto streamed = chat.post(request(true));
        ASSERT_TRUE(streamed) << c.name;
        // An empty stream_end stands for the normal ending. It is worked out inside the loop
        // because end_chunks() needs the key of the request just made.
        std::string expected_end = c.stream_end.empty() ? end_chunks() : c.stream_end;
        EXPECT_EQ(streamed->body, opening_chunk() + text_chunk("Part") + expected_end) << c.name;
        if (!c.log.empty()) {
            EXPECT_EQ(wait_for_line("err").back(), c.log) << c.name;
        }

        auto whole = chat.post(request(false));
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(whole->status, c.whole_status) << c.name;
        if (c.whole_status == 200) {
            EXPECT_EQ(json::parse(whole->body)["choices"][0]["message"]["content"], c.whole_message) << c.name;
        } else {
            EXPECT_EQ(test::error_message(whole), c.whole_message) << c.name;
            // The log line depends on the mode: here it is the message the phone gets, with
            // "ChatGPT: " in front, while a streamed failure is logged after the model's name.
            EXPECT_EQ(chat.lines("err").back(), c.whole_message) << c.name;
        }
    }
    // A body that breaks off: the client's own words, after "ChatGPT: ".
    backend.set_script({200, "text/event-stream", {ok_start}, std::chrono::milliseconds(0), true});
    // In contrast to a body that ends cleanly without an end event, a broken connection is an
    // error in both modes.
    auto streamed = chat.post(request(true));
    ASSERT_TRUE(streamed);
    std::string start = opening_chunk() + text_chunk("Part") + "data: {\"error\":{\"message\":\"ChatGPT: ";
    EXPECT_TRUE(streamed->body.starts_with(start)) << streamed->body;
    EXPECT_EQ(streamed->body.find("[DONE]"), std::string::npos);
    auto whole = chat.post(request(false));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 502);
    EXPECT_TRUE(test::error_message(whole).starts_with("ChatGPT: ")) << whole->body;
    // "ChatGPT: " is 9 characters long, so a longer message proves that some reason follows it.
    // The wording belongs to the HTTP client and isn't fixed here.
    EXPECT_GT(test::error_message(whole).size(), 9u);
}

TEST_F(ChatgptRoute, RefusalsAsThePhoneSeesThem) {
    const std::string page = "<html>\n<body>\n" + std::string(400, 'x') + "\n</body></html>";
    struct Case {
        CodexScript script;
        int status;
        std::string message;
    };
    // The backend's own status is passed on, with the text picked from the body by the same rules
    // as in WhatAnErrorAnswerSays. An empty body leaves just the prefix.
    const Case cases[] = {
        {{429, "application/json", {R"({"detail":"Rate limit reached"})"}}, 429, "ChatGPT: Rate limit reached"},
        {{401, "application/json", {R"({"error":{"message":"Your session expired"}})"}}, 401,
         "ChatGPT: Your session expired"},
        {{500, "text/html", {page}}, 500, "ChatGPT: " + shorten(page, 300)},
        {{503, "text/plain", {}}, 503, "ChatGPT: "},
    };
    // A refusal comes before any chunk has been sent, so even a streaming request gets a real
    // status and a JSON error instead of an event stream.
    for (bool stream : {true, false}) {
        for (const auto& c : cases) {
            backend.set_script(c.script);
            auto result = chat.post(request(stream));
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status) << c.message;
            EXPECT_EQ(test::error_message(result), c.message);
            EXPECT_EQ(chat.lines("err").back(), c.message);
        }
    }

    std::string refused = test::refusing_url();
    // The endpoint is replaced while the server runs, and the next chat already uses it. It stays
    // like this for the rest of the test.
    chat.ts.state->endpoints.chatgpt_backend = refused;
    auto unreachable = chat.post(request(true));
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->status, 502);
    EXPECT_TRUE(test::error_message(unreachable).starts_with("Couldn't reach ChatGPT: ")) << unreachable->body;

    // The backend address still refuses connections, yet the answer is 401 and not 502: the
    // sign-in is checked before any connection to the backend is tried.
    chat.set_settings([](Settings& s) { s.chatgpt.reset(); });
    auto signed_out = chat.post(request(false));
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->status, 401);
    EXPECT_EQ(test::error_message(signed_out), "Not signed in to ChatGPT. Open Orvel Desktop and sign in.");

    // An expiry of 0 lies in the past, so the token has to be renewed first. The fake endpoint
    // refuses, and its status and text end up inside the message the phone gets.
    chat.set_settings([](Settings& s) { s.chatgpt = Tokens{"old", "r", "", "acc", 0}; });
    tokens.answer(400, "nope");
    auto expired = chat.post(request(true));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    EXPECT_EQ(test::error_message(expired),
              "ChatGPT sign-in expired (token request failed (400): nope). Sign in again in Orvel Desktop.");
}

TEST_F(ChatgptRoute, AnExpiringTokenIsRenewedFirst) {
    chat.set_settings([](Settings& s) { s.chatgpt = Tokens{"old", "r", "", "acc", 0}; });
    // The answer carries no new refresh token, and the renewal has to succeed without one.
    tokens.answer(200, R"({"access_token":"fresh","expires_in":3600})");
    backend.set_script({200, "text/event-stream", {test::codex_text("ok"), test::codex_completed()}});
    auto result = chat.post(request(false));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    // The line break in the search text makes sure that the header ends right after the new token.
    EXPECT_NE(backend.requests().back().head.find("Bearer fresh\r\n"), std::string::npos);
    EXPECT_EQ(tokens.requests().size(), 1u);
}

TEST_F(ChatgptRoute, TheAnswerIsReadToItsEndAfterThePhoneHasGone) {
    const std::string b64 = base64_encode("late picture");
    std::vector<std::string> pieces;
    // The digits 0 to 9 run through twice, so the logged text shows any piece that was lost,
    // doubled or out of order.
    for (int i = 0; i < 20; ++i) pieces.push_back(test::codex_text(std::to_string(i % 10)));
    pieces.push_back(test::codex_picture(b64));
    pieces.push_back(test::codex_completed());
    backend.set_script({200, "text/event-stream", pieces, std::chrono::milliseconds(25)});
    {
        testing::RawClient phone(chat.served->port());
        ASSERT_TRUE(phone.send(test::raw_chat_post(request(true).dump())));
        ASSERT_TRUE(phone.read_until("chat.completion.chunk"));
    }  // the phone hangs up after the first chunk
    ASSERT_TRUE(backend.wait_answered(1));
    // This wait also has to come before the pictures are counted: the line appears only when the
    // answer has ended, and by then the file is written.
    EXPECT_EQ(wait_for_line("out"), std::vector<std::string>{"chatgpt/gpt-5 → 01234567890123456789"})
        << "errors logged: " << ::testing::PrintToString(chat.lines("err"));
    // The bytes were plain words and not an image, so a picture is kept when its base64 decodes,
    // whatever it contains.
    EXPECT_EQ(profile.pictures().size(), 1u) << "the picture is kept even though nobody saw it";
}

TEST_F(ChatgptRoute, AQuietUpstreamIsDroppedOnlyOnceThePhoneHasGone) {
    // The last flag keeps the connection open after "Hel" without sending more, so the upstream is
    // neither finished nor broken, only silent.
    backend.set_script({200, "text/event-stream", {test::codex_text("Hel")}, std::chrono::milliseconds(0), false, true});
    testing::RawClient phone(chat.served->port());
    ASSERT_TRUE(phone.send(test::raw_chat_post(request(true).dump())));
    ASSERT_TRUE(phone.read_until("\"content\":\"Hel\""));
    // While the phone listens, a quiet upstream is waited for: no time limit
    // runs (a picture takes as long as it takes).
    for (auto wait : clock->waits()) EXPECT_NE(wait, k_quiet_upstream_after_phone_ms);
    phone.close();
    // Once it has gone, the quiet time is limited.
    auto limit_waits = [&] {
        auto waits = clock->waits();
        return std::count(waits.begin(), waits.end(), k_quiet_upstream_after_phone_ms);
    };
    // Polls in real time for up to 5 seconds, 500 times 10 ms, until the server has noticed the
    // closed socket and begun its wait.
    for (int i = 0; i < 500 && limit_waits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait has to be in place before the clock is moved. If the clock went first, the limit
    // would count from the later time and never run out.
    ASSERT_EQ(limit_waits(), 1);
    clock->advance(k_quiet_upstream_after_phone_ms);
    ASSERT_TRUE(backend.wait_answered(1));
    EXPECT_EQ(backend.closed_while_held(), 1u) << "the upstream connection was closed by this PC";
    // Giving up is logged as an error only. The "Hel" that did arrive is not logged as an answer,
    // as the next check shows.
    EXPECT_EQ(wait_for_line("err"),
              std::vector<std::string>{"chatgpt/gpt-5: nothing came for 300 s after the phone had gone"});
    EXPECT_TRUE(chat.lines("out").empty());
}

}  // namespace
}  // namespace orvel
