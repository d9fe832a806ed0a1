// The chat completions core: model resolution, the caller and the incoming
// log line, the repeat guard, and the route's own answers over real sockets.

#include <gtest/gtest.h>

#include <atomic>

#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "support/chat_serving.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using test::ChatServer;

TEST(ResolveModel, PrefixOrFirstListEntry) {
    const std::vector<ModelEntry> list = {
        {"chatgpt/gpt-4o", "chatgpt", true},  // no row for it among the core's own: passed over
        {"openai/gpt-4o", "openai", true},
        {"ollama/gpt-4o", "ollama", true},
        {"ollama/llama3.2", "ollama", true},
        {"ollama/library/x", "ollama", true},
        {"nameless", "ollama", true},
    };
    struct Case {
        std::string model;
        std::optional<ResolvedModel> expected;
    };
    // A known prefix decides by itself, so "ollama/not-listed" resolves without a list entry. The
    // split is at the first slash, which leaves "a/b" as a name. "library" is no backend, so
    // "library/x" is searched for as a bare name and found behind "ollama/". An empty name after a
    // prefix, a prefix in another case and a list id without a slash all give nothing.
    const Case cases[] = {
        {"ollama/llama3.2", ResolvedModel{"ollama", "llama3.2"}},
        {"ollama/not-listed", ResolvedModel{"ollama", "not-listed"}},
        {"ollama/a/b", ResolvedModel{"ollama", "a/b"}},
        {"openai/gpt-4o", ResolvedModel{"openai", "gpt-4o"}},
        {"llama3.2", ResolvedModel{"ollama", "llama3.2"}},
        {"library/x", ResolvedModel{"ollama", "library/x"}},
        {"gpt-4o", ResolvedModel{"openai", "gpt-4o"}},
        {"openai/", std::nullopt},
        {"chatgpt/gpt-4o", std::nullopt},
        {"claude-desktop-id/abc", std::nullopt},
        {"Ollama/llama3.2", std::nullopt},
        {"nameless", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    const BackendTable core = core_backends(PassthroughDeps{});
    for (const auto& c : cases) EXPECT_EQ(resolve_model(c.model, list, core), c.expected) << c.model;

    // The first entry in list order wins.
    const std::vector<ModelEntry> ollama_first = {{"ollama/gpt-4o", "ollama", true},
                                                  {"openai/gpt-4o", "openai", true}};
    EXPECT_EQ(resolve_model("gpt-4o", ollama_first, core), (ResolvedModel{"ollama", "gpt-4o"}));
    // A bare name can only be found through the list, so an empty list leaves it unknown.
    EXPECT_EQ(resolve_model("llama3.2", {}, core), std::nullopt);

    // A row added above the core makes its prefix and its list entries known.
    BackendTable more = core;
    // The new row goes to the end of the table, yet "gpt-4o" now resolves to chatgpt. The order of
    // the list decides between backends; the table only tells which ones count.
    more.push_back({"chatgpt", {}});
    EXPECT_EQ(resolve_model("chatgpt/gpt-4o", list, more), (ResolvedModel{"chatgpt", "gpt-4o"}));
    EXPECT_EQ(resolve_model("gpt-4o", list, more), (ResolvedModel{"chatgpt", "gpt-4o"}));
}

TEST(ResolveModel, SwitchedOffOnlyWhenListedOff) {
    const std::vector<ModelEntry> list = {
        {"ollama/a", "ollama", false}, {"ollama/b", "ollama", true}, {"ollama/x/y", "ollama", false}};
    // A model is off only if an entry with its backend and name says so. One that isn't listed,
    // such as "ollama/c", is not off, and neither is the same name under another backend.
    EXPECT_TRUE(is_switched_off({"ollama", "a"}, list));
    EXPECT_FALSE(is_switched_off({"ollama", "b"}, list));
    EXPECT_FALSE(is_switched_off({"ollama", "c"}, list));
    EXPECT_FALSE(is_switched_off({"openai", "a"}, list));
    EXPECT_TRUE(is_switched_off({"ollama", "x/y"}, list)) << "the first slash parts the backend from the name";
    EXPECT_FALSE(is_switched_off({"ollama", "x"}, list));
    // Put together without a slash, "olla" and "ma/a" would read "ollama/a", which is switched
    // off. The comparison must therefore keep the backend and the name apart.
    EXPECT_FALSE(is_switched_off({"olla", "ma/a"}, list));
}

TEST(ChatLog, CallerName) {
    struct Case {
        std::string peer;
        std::optional<std::string> bridge;
        std::string expected;
    };
    // The header counts only when the peer is a loopback address, including all of 127.x.x.x and
    // the IPv4 form written in IPv6; from elsewhere it is ignored, so a remote caller can't choose
    // its name in the log. A tab is allowed, but another control character or a byte outside ASCII
    // makes the peer's address be used instead.
    const Case cases[] = {
        {"127.0.0.1", "phone", "phone (via bridge)"},
        {"127.8.9.10", "phone\tA", "phone\tA (via bridge)"},
        {"::1", "phone", "phone (via bridge)"},
        {"::ffff:127.0.0.1", "phone", "phone (via bridge)"},
        {"127.0.0.1", "", " (via bridge)"},
        {"192.168.1.20", "phone", "192.168.1.20"},
        {"127.0.0.1", "ph\x01one", "127.0.0.1"},
        {"127.0.0.1", "t\xC3\xA9l", "127.0.0.1"},
        {"127.0.0.1", std::nullopt, "127.0.0.1"},
        {"fe80::1", std::nullopt, "fe80::1"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // An absent header and an empty one differ: the empty one still gives " (via bridge)", so
        // it is added only when the case has a value.
        if (c.bridge) headers.add("X-Orvel-Bridge-Client", *c.bridge);
        EXPECT_EQ(caller_name(c.peer, headers), c.expected) << c.peer << " " << c.bridge.value_or("(none)");
    }
}

TEST(ChatLog, IncomingLineWithTheLastUserMessageAndItsPhotos) {
    json photo = {{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}};
    json text = {{"type", "text"}, {"text", "look"}};
    struct Case {
        json messages;
        std::string expected;
    };
    // Only the last message with the exact role "user" is used, and elements that aren't objects
    // are passed over. Runs of white space shrink to one space and the ends are trimmed. A photo
    // without text leaves two spaces before its count. Of 200 letters the first 160 stay, followed
    // by an ellipsis.
    const Case cases[] = {
        {json::array({{{"role", "user"}, {"content", "first"}},
                      {{"role", "assistant"}, {"content", "reply"}},
                      {{"role", "user"}, {"content", "  second \n one "}}}),
         "10.0.0.2 → ollama/m: second one"},
        {json::array({{{"role", "user"}, {"content", {text, photo, photo}}}}), "10.0.0.2 → ollama/m: look (+2 photos)"},
        {json::array({{{"role", "user"}, {"content", {photo}}}}), "10.0.0.2 → ollama/m:  (+1 photo)"},
        {json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "User"}, {"content", "u"}}, 5}),
         "10.0.0.2 → ollama/m: "},
        {json::array({{{"role", "user"}}}), "10.0.0.2 → ollama/m: "},
        {json::array({{{"role", "user"}, {"content", std::string(200, 'a')}}}),
         "10.0.0.2 → ollama/m: " + std::string(160, 'a') + "…"},
        {json::array(), "10.0.0.2 → ollama/m: "},
    };
    // The messages are printed on a failure because several cases expect the same line.
    for (const auto& c : cases)
        EXPECT_EQ(incoming_line("10.0.0.2", {"ollama", "m"}, c.messages), c.expected) << c.messages.dump();
}

TEST(TypedMessages, RepeatAnswer) {
    auto answer = repeat_answer();
    EXPECT_EQ(answer.status, 200);
    // The answer has the shape of a normal completion with empty content, so a client can read it
    // as usual, and "orvel_repeat" tells it apart from a real reply. The exact text is compared,
    // with the keys in alphabetical order.
    EXPECT_EQ(answer.body,
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],)"
              R"("object":"chat.completion","orvel_repeat":true})");
}

// The route's own answers, before and around the backend.
class ChatRoute : public ::testing::Test {
protected:
    ChatRoute()
        : upstream([this](httplib::Server& s) {
              // The pattern takes a POST to any path, so a request for either backend is counted,
              // whichever route it uses.
              s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
                  ++calls;
                  // The handler runs on the upstream's own thread while the test reads the text
                  // from another, so both take the lock. The counter is atomic and needs none.
                  std::lock_guard lock(seen_lock);
                  seen_authorization = req.get_header_value("Authorization");
                  res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
              });
          }),
          chat(upstream.url("")) {
        // Ollama is pointed at the same upstream, so a count of zero means that no backend was
        // called.
        chat.set_ollama(upstream.url(""));
    }

    // The status of an answer and, for an error, its message, also logged as "err".
    void expect_error(const httplib::Result& result, int status, const std::string& message) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, status) << result->body;
        EXPECT_EQ(test::error_message(result), message);
        // back() needs at least one line, so an empty log ends the helper here. A fatal assertion
        // leaves only this function, and the calling test goes on.
        ASSERT_FALSE(chat.lines("err").empty());
        EXPECT_EQ(chat.lines("err").back(), message);
    }

    // The counter, the lock and the text are declared before the upstream whose handler uses them.
    // They are therefore destroyed after it and stay valid while it can still take requests.
    std::atomic<int> calls{0};
    std::mutex seen_lock;
    std::string seen_authorization;
    test::FakeUpstream upstream;
    ChatServer chat;
};

TEST_F(ChatRoute, RefusalsBeforeTheBackend) {
    chat.set_models({{"ollama/llama3.2", "ollama", false}, {"ollama/on", "ollama", true}});
    struct Case {
        json body;
        int status;
        std::string message;
    };
    // The model is resolved first (404), then checked against the switches (403), and the
    // backend's own sign-in or key comes last (401). A bare "llama3.2" is refused under its full
    // id, which shows that it was resolved before the switch was looked at. A body that is an
    // array, or a model that isn't a text, counts as an empty name. The name of 100,000 letters is
    // cut, so a caller can't fill the log and the answer with it.
    const Case cases[] = {
        {{{"model", "openai/"}}, 404,
         "Orvel Desktop doesn't know the model “openai/”. Refresh the model list on the phone."},
        {json::array({{{"model", "ollama/on"}}}), 404,
         "Orvel Desktop doesn't know the model “”. Refresh the model list on the phone."},
        {{{"model", 7}}, 404, "Orvel Desktop doesn't know the model “”. Refresh the model list on the phone."},
        {{{"model", "mystery/pro"}}, 404,
         "Orvel Desktop doesn't know the model “mystery/pro”. Refresh the model list on the phone."},
        {{{"model", std::string(100'000, 'm')}}, 404,
         "Orvel Desktop doesn't know the model “" + std::string(k_unknown_model_chars, 'm') +
             "…”. Refresh the model list on the phone."},
        {{{"model", "chatgpt/gpt-4o"}}, 401, "Not signed in to ChatGPT. Open Orvel Desktop and sign in."},
        {{{"model", "ollama/llama3.2"}}, 403, "ollama/llama3.2 is switched off in Orvel Desktop."},
        {{{"model", "llama3.2"}}, 403, "ollama/llama3.2 is switched off in Orvel Desktop."},
        {{{"model", "openai/gpt-4o"}}, 401, "No OpenAI API key in Orvel Desktop."},
    };
    for (const auto& c : cases) expect_error(chat.post(c.body), c.status, c.message);
    EXPECT_EQ(calls.load(), 0);
    // Only the requests that got past the model checks were logged as coming in.
    EXPECT_EQ(chat.lines("in"),
              (std::vector<std::string>{"127.0.0.1 → chatgpt/gpt-4o: ", "127.0.0.1 → openai/gpt-4o: "}));

    // The model asked for is switched on and would be accepted, so the access code is the only
    // reason for this refusal.
    auto wrong = chat.client->Post(test::k_chat_path, httplib::Headers{{"Authorization", "Bearer nope"}},
                                   R"({"model":"ollama/on"})", "application/json");
    expect_error(wrong, 401,
                 "127.0.0.1: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop settings.");
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ChatRoute, AcceptedRequestsAreLoggedAndHandedOn) {
    chat.set_models({{"ollama/llama3.2", "ollama", true}});
    chat.set_settings([](Settings& s) {
        s.openai_key = "sk-stored";
        s.use_openai = false;  // the list, not this switch, decides
    });
    json photo = {{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}};
    json photos = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "what's this?"}}, photo, photo}}};
    // All three requests carry the same message id. The model is given without a prefix, and the
    // log lines show it with the backend that was found for it.
    json body = {{"model", "llama3.2"}, {"messages", {photos}}, {"orvel_msg_id", "same"}};

    EXPECT_EQ(chat.post(body)->status, 200);
    // The shorter path leads to the same handler. The request comes from a loopback address, so
    // the bridge header names the caller.
    EXPECT_EQ(chat.post(body, {{"X-Orvel-Bridge-Client", "phone"}}, "/chat/completions")->status, 200);
    // This model isn't in the list at all. Its prefix is enough to resolve it, and an unlisted
    // model isn't switched off.
    body["model"] = "openai/gpt-4o";
    body["messages"] = json::array({{{"role", "user"}, {"content", "Hi"}}});
    EXPECT_EQ(chat.post(body)->status, 200);

    EXPECT_EQ(calls.load(), 3) << "a message id on these backends must not stop a request";
    EXPECT_EQ(chat.lines("in"), (std::vector<std::string>{
                                    "127.0.0.1 → ollama/llama3.2: what's this? (+2 photos)",
                                    "phone (via bridge) → ollama/llama3.2: what's this? (+2 photos)",
                                    "127.0.0.1 → openai/gpt-4o: Hi",
                                }));
    std::lock_guard lock(seen_lock);
    // The last request went to OpenAI, so the upstream must have seen the stored key and not the
    // access code that the caller sent.
    EXPECT_EQ(seen_authorization, "Bearer sk-stored");
}

// Only a backend that passes the body on is handed its text: the others would
// hold a copy of a large body (photos, say) for as long as they run. They get
// the whole document instead, read from the text: the router's holds only the
// conversation's last message from the person.
TEST(ChatCore, BackendsGetTheTextOrTheWholeDocument) {
    test::TestState ts;
    Runtime runtime(1);
    std::vector<ChatCall> calls;
    // The coroutine reaches the captured reference through its lambda object, not through a copy
    // in its own frame. The lambda must therefore outlive each run, which holds here because the
    // table keeps its copy until the test ends.
    auto keep = [&calls](ChatCall call) -> Task<http::Reply> {
        calls.push_back(std::move(call));
        co_return http::empty_response(200);
    };
    // The third field says that a backend passes the body on as text. The second row leaves it out
    // and so gets the parsed document.
    BackendTable backends{{"passes", keep, true}, {"reads", keep}};
    auto ask = [&](const std::string& model) {
        const std::string text = R"({"model":")" + model +
                                 R"(","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
                                 R"({"role":"user","content":"c"}]})";
        // This stands for what the router hands over: one message, although the text has three.
        // The difference shows later which of the two a backend received.
        json skimmed = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "c"}}}}};
        test::run_task(runtime, answer_chat_completion(chat_deps(ts.state, backends), "t", skimmed, text, true));
        return text;
    };
    std::string passed = ask("passes/m");
    ask("reads/m");
    // The test stops here if a call is missing, since the lines below index both.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, passed);
    EXPECT_EQ(calls[1].text, "");
    EXPECT_EQ(calls[1].name, "m");
    // Three messages can only come from the full text, as the skimmed document holds one.
    EXPECT_EQ(calls[1].body["messages"].size(), 3u);
    // The log line needs just the last message from the person, so it reads the same for both
    // kinds of backend.
    EXPECT_EQ(ts.lines("in"), (std::vector<std::string>{"t → passes/m: c", "t → reads/m: c"}));
}

}  // namespace
}  // namespace orvel
