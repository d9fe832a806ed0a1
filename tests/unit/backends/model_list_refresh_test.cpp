// The model refresh against fake model lists on 127.0.0.1 and stand-in
// Claude probes: the list and statuses with every backend up, each backend
// down in turn, the OpenAI models that come in switched off, what is saved
// and told to the window, refreshes one at a time, and the model list route.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "api/guard.hpp"
#include "api/route_rows.hpp"
#include "backends/model_list.hpp"
#include "backends/models.hpp"
#include "fakes/fake_model_lists.hpp"
#include "support/route_access.hpp"
#include "support/chatgpt_world.hpp"
#include "support/file_size_limit.hpp"
#include "support/ports.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using test::FakeModelLists;

// Drives the model refresh and the model list route against fake HTTP lists and replaceable Claude
// probes. `RefreshWorld` wires the fakes into one application state. A test changes a setting, a
// probe or a list, runs a refresh, and compares the entries, the statuses, the saved settings and
// the events sent to the window. The constants for "all up" are the baseline that the failure
// cases are measured against. Edits made through `change` clear the recorded events, so the events
// counted afterwards come from the refresh alone.
constexpr const char* k_code = "orvel-test-code-0001";

// What the Claude probes find; set before a refresh starts.
struct ClaudeStandIns {
    // Either a number of chats or an error, whose text then becomes the backend's status.
    Result<std::size_t> desktop_chats = 3;
    bool desktop_throws = false;
    bool code_answers = true;
    bool code_throws = false;
    // A pause inside the probe keeps it running long enough for an overlap of two refreshes to be
    // noticed.
    std::chrono::milliseconds code_pause{0};
    // Finished probes, probes running now, and the most that ran together. They are atomic because
    // probes may run on the runtime's threads while the test reads the counts.
    std::atomic<int> code_probes{0};
    std::atomic<int> code_probes_now{0};
    std::atomic<int> code_probes_most{0};
};

// Fake services, runtime, clock and application state for one test, with every backend set up and
// answering.
struct RefreshWorld {
    RefreshWorld() {
        ts.state->client = test::loopback_client();
        auto& endpoints = ts.state->endpoints;
        endpoints.chatgpt_backend = lists.base();
        endpoints.openai_api = lists.base();
        // Nothing listens there, so a token renewal fails. The sign-in below has a day left and
        // needs none; the case that tests a failed renewal moves the expiry to now.
        endpoints.chatgpt_issuer = test::refusing_url();
        endpoints.allow_loopback_http = true;
        EXPECT_TRUE(ts.state->settings().change([this](Settings& s) {
            s.access_code = k_code;
            s.openai_key = "sk-test";
            s.ollama_url = lists.base();
            s.chatgpt = Tokens{"the-access", "", "", "acct-1", test::k_world_start_ms + 86'400'000};
        }));
        ts.state->claude_probes.desktop_chats = [claude = claude]() -> Result<std::size_t> {
            if (claude->desktop_throws) throw std::runtime_error("the automation broke");
            return claude->desktop_chats;
        };
        ts.state->claude_probes.code_answers = [claude = claude] {
            int now = ++claude->code_probes_now;
            int most = claude->code_probes_most.load();
            // Raises the recorded maximum without a lock. When another thread changed it first,
            // the exchange fails and loads the current value into `most`, and the loop compares
            // again. With 2 running and 1 recorded it stores 2; once 2 is recorded it stops.
            while (now > most && !claude->code_probes_most.compare_exchange_weak(most, now)) {
            }
            std::this_thread::sleep_for(claude->code_pause);
            ++claude->code_probes;
            // Counted down before the throw, so a probe that fails doesn't stay counted as
            // running.
            --claude->code_probes_now;
            if (claude->code_throws) throw std::runtime_error("no such program");
            return claude->code_answers;
        };
        // Of these four, only the one marked "hide" is left out. A missing or null visibility
        // counts as listed, which gives the "3 models" of the expected status.
        lists.set_list(test::k_codex_models_route,
                       test::codex_models(json::array({{{"slug", "gpt-5"}, {"visibility", "list"}},
                                                       {{"slug", "gpt-5-mini"}},
                                                       {{"slug", "hidden"}, {"visibility", "hide"}},
                                                       {{"slug", "codex-mini"}, {"visibility", nullptr}}})));
        // Given out of order and with an image model, to show that the refresh sorts the names and
        // drops what isn't for chat.
        lists.set_list(test::k_openai_models_route,
                       test::openai_models({"gpt-4o-mini", "gpt-4o", "dall-e-3", "gpt-4"}));
        // The embedding model has to be dropped, which leaves two, sorted by name.
        lists.set_list(test::k_ollama_tags_route,
                       test::ollama_tags({"qwen:7b", "llama3.2:latest", "nomic-embed-text"}));
        // Drops the events caused by the setup, so that a test's count starts at zero.
        ts.sink->clear();
    }
    ~RefreshWorld() {
        // Before the runtime goes: the client resumes its callers there.
        ts.state->client.reset();
    }

    // Returns once the refresh has ended, so its results can be read right after it.
    void refresh() { test::run_task(runtime, refresh_model_list(backend_deps(ts.state))); }
    // Edits the settings the way the application does, then forgets the events this caused.
    void change(const std::function<void(Settings&)>& edit) {
        EXPECT_TRUE(ts.state->settings().change(edit));
        ts.sink->clear();
    }

    std::vector<ModelEntry> list() { return ts.state->models().list(); }
    std::map<std::string, std::string> statuses() { return ts.state->models().backend_statuses(); }
    int state_changes() {
        int n = 0;
        // The comparison adds 1 for a matching event and 0 for others.
        for (const auto& e : ts.sink->events()) n += e.first == "state-changed";
        return n;
    }

    // Members are destroyed from the last to the first, so the fake lists and the runtime outlive
    // the state that uses them. `clock` must stand before `ts`, which is built with it.
    FakeModelLists lists;
    Runtime runtime{2};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(test::k_world_start_ms);
    test::TestState ts{Settings{}, clock};
    std::shared_ptr<ClaudeStandIns> claude = std::make_shared<ClaudeStandIns>();
};

ModelEntry on(const char* id, const char* backend) { return {id, backend, true}; }
ModelEntry off(const char* id, const char* backend) { return {id, backend, false}; }

// The backends come in a fixed order. The OpenAI and Ollama names are sorted, while the ChatGPT
// ones keep the order of the answer: "codex-mini" stays last. `openai/gpt-4` is listed but
// switched off. Claude Desktop has a status but no entries.
const std::vector<ModelEntry> k_all_up = {
    on("claude-cli/fable", "claude-cli"), on("claude-cli/opus", "claude-cli"),
    on("claude-cli/sonnet", "claude-cli"), on("claude-cli/haiku", "claude-cli"),
    on("chatgpt/gpt-5", "chatgpt"), on("chatgpt/gpt-5-mini", "chatgpt"),
    on("chatgpt/codex-mini", "chatgpt"), off("openai/gpt-4", "openai"),
    on("openai/gpt-4o", "openai"), on("openai/gpt-4o-mini", "openai"),
    on("ollama/llama3.2:latest", "ollama"), on("ollama/qwen:7b", "ollama"),
};

// The counts include models that are switched off: OpenAI shows 3 although one of them is off. For
// Claude Desktop chats are counted, not models.
const std::map<std::string, std::string> k_all_up_statuses = {
    {"chatgpt", "3 models"},
    {"claude-cli", "4 models"},
    {"claude-desktop", "3 chats (shown in the phone's Zerezi Rideri)"},
    {"ollama", "2 models"},
    {"openai", "3 models"},
};

TEST(ModelRefresh, AllBackendsUp) {
    RefreshWorld w;
    w.refresh();
    EXPECT_EQ(w.list(), k_all_up);
    EXPECT_EQ(w.statuses(), k_all_up_statuses);

    // Asked one after the other, in the table's order, as each service expects.
    auto seen = w.lists.seen();
    // Three HTTP requests for five statuses, because the two Claude backends are asked through
    // their probes.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, test::k_codex_models_route);
    EXPECT_EQ(seen[0].query, "client_version=0.155.0");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer the-access");
    EXPECT_EQ(seen[0].headers["chatgpt-account-id"], "acct-1");
    EXPECT_EQ(seen[0].headers["originator"], "codex_cli_rs");
    EXPECT_EQ(seen[1].path, test::k_openai_models_route);
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(seen[2].path, test::k_ollama_tags_route);
    EXPECT_EQ(w.claude->code_probes.load(), 1);

    // Saved, then shown: the settings once, the list once.
    EXPECT_EQ(w.state_changes(), 2);
    auto saved = read_file(w.ts.dir.path() / "settings.json");
    ASSERT_TRUE(saved);
    auto file = json::parse(*saved);
    // `known` records every listed model, also the one switched off, so that a later refresh can
    // tell a new model from one seen before.
    EXPECT_EQ(file["known"], json({"claude-cli/fable", "claude-cli/opus", "claude-cli/sonnet", "claude-cli/haiku",
                                   "chatgpt/gpt-5", "chatgpt/gpt-5-mini", "chatgpt/codex-mini", "openai/gpt-4",
                                   "openai/gpt-4o", "openai/gpt-4o-mini", "ollama/llama3.2:latest", "ollama/qwen:7b"}));
    // The default is saved as an ordinary entry in `disabled`, the same place where a person's own
    // choice is kept.
    EXPECT_EQ(file["disabled"], json({"openai/gpt-4"}));
    EXPECT_TRUE(w.ts.lines("err").empty());

    // Nothing new the second time: still saved and told twice, nothing appended.
    w.ts.sink->clear();
    w.refresh();
    EXPECT_EQ(w.list(), k_all_up);
    EXPECT_EQ(w.state_changes(), 2);
    // Still the 12 from the first refresh: 4 Claude, 3 ChatGPT, 3 OpenAI and 2 Ollama models, with
    // no duplicates.
    EXPECT_EQ(w.ts.state->settings().snapshot().known.size(), 12u);
}

// One backend down after a refresh with all up: its status, and whether its
// earlier entries stay.
TEST(ModelRefresh, EachBackendDownInTurn) {
    using Answer = FakeModelLists::Answer;
    // Taken once, because an expected status below repeats the address word for word.
    const std::string dead = test::refusing_url();
    struct Case {
        const char* name;
        const char* backend;
        std::function<void(RefreshWorld&)> break_it;
        // A function instead of a text, since some messages come partly from the HTTP client and
        // can't be given in full.
        std::function<bool(const std::string&)> status_ok;
        // Whether the backend's entries from the first refresh are still listed after the second.
        bool kept;
    };
    auto is = [](std::string expected) {
        return [expected](const std::string& status) { return status == expected; };
    };
    // Asks the application's own parser for the message, so the cases don't depend on its exact
    // wording.
    auto parser_text = [](std::string body) { return http::parse_json_text(body).error(); };
    auto answer = [](const char* route, int status, std::string body, std::string type = "application/json") {
        // Everything is captured by value, because the function runs later, in the loop, when this
        // call's parameters are gone.
        return [=](RefreshWorld& w) { w.lists.set(route, Answer{status, body, type, {}}); };
    };
    using Edit = std::function<void(Settings&)>;
    auto setting = [](Edit edit) { return [edit](RefreshWorld& w) { w.change(edit); }; };
    auto ollama_lists = [](std::vector<std::string> names) {
        return [names](RefreshWorld& w) { w.lists.set_list(test::k_ollama_tags_route, test::ollama_tags(names)); };
    };
    // The middle of the sentence comes from the HTTP client, so its two ends are checked.
    auto renewal_failed = [](const std::string& s) {
        return s.starts_with("ChatGPT sign-in expired (") && s.ends_with("Orvel Desktop.");
    };
    // The client's own message is expected here, not the general text used when a service refuses
    // without giving a reason.
    auto client_failed = [](const std::string& s) { return !s.empty() && s != "Couldn't load models"; };
    const bool kept = true, dropped = false;
    const std::string no_models(k_no_ollama_models);
    // Entries are dropped when a backend is off or not set up: switched off, signed out, without a
    // key, or with no Claude Code found. They are kept when it is set up but gave no usable list,
    // so a short outage doesn't empty the list; an empty Ollama list counts as that too. The two
    // Claude probes differ when they throw: the desktop one shows the exception's text, the code
    // one counts as off. For Claude Desktop, `kept` changes nothing, as it has no entries.
    const Case cases[] = {
        {"claude desktop off", "claude-desktop", setting([](Settings& s) { s.use_claude_desktop = false; }),
         is("Off"), dropped},
        {"claude desktop unreadable", "claude-desktop",
         [](auto& w) { w.claude->desktop_chats = fail("Claude Desktop isn't open"); },
         is("Claude Desktop isn't open"), kept},
        {"claude desktop probe broke", "claude-desktop", [](auto& w) { w.claude->desktop_throws = true; },
         is("the automation broke"), kept},
        {"claude desktop with one chat", "claude-desktop", [](auto& w) { w.claude->desktop_chats = 1; },
         is("1 chats (shown in the phone's Zerezi Rideri)"), kept},
        {"claude code missing", "claude-cli", [](auto& w) { w.claude->code_answers = false; }, is("Off"), dropped},
        {"claude code probe broke", "claude-cli", [](auto& w) { w.claude->code_throws = true; }, is("Off"), dropped},
        {"chatgpt off", "chatgpt", setting([](Settings& s) { s.use_chatgpt = false; }), is("Off"), dropped},
        {"chatgpt signed out", "chatgpt", setting([](Settings& s) { s.chatgpt.reset(); }), is("Not signed in"),
         dropped},
        {"chatgpt sign-in can't be renewed", "chatgpt",
         setting([](Settings& s) { s.chatgpt->expires_at = test::k_world_start_ms; }), renewal_failed, kept},
        {"chatgpt refuses", "chatgpt", answer(test::k_codex_models_route, 401, R"({"detail":"no"})"), is("HTTP 401"),
         kept},
        {"chatgpt answers no JSON", "chatgpt", answer(test::k_codex_models_route, 200, "<html>", "text/html"),
         is(parser_text("<html>")), kept},
        {"openai off", "openai", setting([](Settings& s) { s.use_openai = false; }), is("Off"), dropped},
        {"openai without a key", "openai", setting([](Settings& s) { s.openai_key.clear(); }), is("No API key"),
         dropped},
        {"openai refuses with its message", "openai",
         answer(test::k_openai_models_route, 401, R"({"error":{"message":"Incorrect API key provided"}})"),
         is("Incorrect API key provided"), kept},
        {"openai refuses without a message", "openai", answer(test::k_openai_models_route, 500, R"({"error":"x"})"),
         is("Couldn't load models"), kept},
        {"openai refuses without JSON", "openai",
         answer(test::k_openai_models_route, 401, "Unauthorized", "text/plain"), is(parser_text("Unauthorized")),
         kept},
        {"openai unreachable", "openai", [dead](auto& w) { w.ts.state->endpoints.openai_api = dead; }, client_failed,
         kept},
        {"ollama off", "ollama", setting([](Settings& s) { s.use_ollama = false; }), is("Off"), dropped},
        {"ollama unreachable at an address ending in /", "ollama",
         setting([dead](Settings& s) { s.ollama_url = dead + "/"; }), is("Not running at " + dead + "/"), kept},
        {"ollama without models", "ollama", ollama_lists({}), is(no_models), kept},
        {"ollama with embedding models only", "ollama", ollama_lists({"nomic-embed-text"}), is(no_models), kept},
        {"ollama answers no JSON, whatever its status", "ollama",
         answer(test::k_ollama_tags_route, 404, "404 page not found", "text/plain"),
         is(parser_text("404 page not found")), kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so one broken backend can't affect the next case.
        RefreshWorld w;
        w.refresh();
        // The full list has to be there first, or "kept" would have nothing to keep.
        ASSERT_EQ(w.list(), k_all_up);
        w.ts.sink->clear();
        c.break_it(w);
        w.refresh();

        auto statuses = w.statuses();
        // `statuses` is a copy. A backend without a status would give an empty text here, which
        // none of the checks accepts.
        EXPECT_TRUE(c.status_ok(statuses[c.backend])) << statuses[c.backend];
        statuses.erase(c.backend);
        auto others = k_all_up_statuses;
        others.erase(c.backend);
        // With the broken backend removed from both sides, the rest must read as if nothing had
        // happened: one failure doesn't stop the others from being asked.
        EXPECT_EQ(statuses, others);
        std::vector<ModelEntry> expected;
        // Filtering the baseline keeps its order. With ChatGPT dropped, for example, 9 of the 12
        // entries remain.
        for (const auto& e : k_all_up)
            if (c.kept || e.backend != c.backend) expected.push_back(e);
        EXPECT_EQ(w.list(), expected);
        // A refresh with a failed backend still saves and tells the window as usual, once for
        // each.
        EXPECT_EQ(w.state_changes(), 2);
    }
}

TEST(ModelRefresh, OpenaiModelsSeenFirstComeInSwitchedOffByTheirName) {
    RefreshWorld w;
    w.change([](Settings& s) {
        // With the other backends off, the list holds OpenAI entries alone.
        s.use_chatgpt = false;
        s.use_ollama = false;
        s.use_claude_desktop = false;
    });
    // Claude Code is turned off through its probe: when that says no, the backend counts as off.
    w.claude->code_answers = false;
    // Seventeen names, of which eleven are listed. The six left out are the realtime, search and
    // image models, "o1-pro", the embedding model and "dall-e-3".
    w.lists.set_list(test::k_openai_models_route,
                     test::openai_models({"gpt-4o", "gpt-4o-mini", "gpt-4.1", "o3-mini", "chatgpt-4o-latest",
                                          "gpt-4o-2024-08-06", "gpt-4", "gpt-4-turbo", "gpt-3.5-turbo", "o1-mini",
                                          "gpt-4.5-preview", "gpt-4o-realtime-preview", "gpt-image-1",
                                          "gpt-4o-search-preview", "o1-pro", "text-embedding-3-small", "dall-e-3"}));
    w.refresh();
    // Sorted by character, so "gpt-4-turbo" comes before "gpt-4.1". The switch goes by the exact
    // name and not by its beginning: "gpt-4o" is on while its dated form "gpt-4o-2024-08-06" is
    // off.
    const std::vector<ModelEntry> first = {
        on("openai/chatgpt-4o-latest", "openai"), off("openai/gpt-3.5-turbo", "openai"),
        off("openai/gpt-4", "openai"),           off("openai/gpt-4-turbo", "openai"),
        on("openai/gpt-4.1", "openai"),          off("openai/gpt-4.5-preview", "openai"),
        on("openai/gpt-4o", "openai"),           off("openai/gpt-4o-2024-08-06", "openai"),
        on("openai/gpt-4o-mini", "openai"),      off("openai/o1-mini", "openai"),
        on("openai/o3-mini", "openai"),
    };
    EXPECT_EQ(w.list(), first);

    // The person switches gpt-4 on: it stays on, since it is known now.
    w.change([](Settings& s) { std::erase(s.disabled, "openai/gpt-4"); });
    w.refresh();
    auto after = first;
    // Index 2 is "openai/gpt-4" in the sorted list above.
    after[2].enabled = true;
    EXPECT_EQ(w.list(), after);
    auto settings = w.ts.state->settings().snapshot();
    // Switching a model on doesn't take it out of `known`. That is why the refresh doesn't treat
    // it as new and switch it off again.
    EXPECT_EQ(settings.known.size(), first.size());
    EXPECT_EQ(std::count(settings.disabled.begin(), settings.disabled.end(), "openai/gpt-4"), 0);
}

// A refresh whose save fails keeps nothing of what it saw in the settings,
// but its list is what a refresh with room would give: a model off at first
// sight is off all the same. The next refresh with room saves it.
TEST(ModelRefresh, WhatIsSeenIsKeptOnlyOnceSaved) {
    RefreshWorld w;
    // Taken before the first refresh, when no models are known yet.
    const Settings before = w.ts.state->settings().snapshot();
    const auto file_before = read_file(w.ts.state->settings_path);
    {
        // Makes the first refresh's save fail. The limit ends with the block, so the second
        // refresh can save.
        test::FileSizeLimit full(16);
        w.refresh();
    }
    EXPECT_EQ(w.list(), k_all_up);
    // Nothing of the failed save stays in memory either, so the models still count as new for the
    // next refresh. The renewed sign-in is handled the other way round and stays in force, because
    // its old refresh token may be spent.
    EXPECT_EQ(w.ts.state->settings().snapshot(), before);
    EXPECT_EQ(read_file(w.ts.state->settings_path), file_before);

    w.refresh();
    EXPECT_EQ(w.list(), k_all_up);
    auto saved = read_file(w.ts.state->settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(w.ts.state->settings().snapshot().known.size(), k_all_up.size());
    // The closing quote is part of the search, so "openai/gpt-4o" can't match in its place.
    EXPECT_NE(saved->find("openai/gpt-4\""), std::string::npos);
}

http::Request models_request(std::string code) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/models";
    request.peer_address = "192.168.1.20";
    // An empty code sends no header at all, which is a different case from a header with a wrong
    // code.
    if (!code.empty()) request.headers.add("authorization", "Bearer " + code);
    return request;
}

http::Response answered(RefreshWorld& w, std::string code) {
    // Calls the route's function directly, without the serving path that the test of a wrong code
    // goes through. `std::get` throws if the reply is of another kind than a plain response.
    auto reply = test::run_task(w.runtime, get_models(backend_deps(w.ts.state), models_request(std::move(code))));
    return std::get<http::Response>(std::move(reply));
}

TEST(ModelListRoute, ListsTheSwitchedOnModelsAfterAFreshRefresh) {
    RefreshWorld w;
    w.refresh();
    // Done after the first refresh, when the model is already known, so the next refresh leaves it
    // switched off.
    w.change([](Settings& s) { s.disabled.push_back("chatgpt/gpt-5-mini"); });
    // The list changes after that refresh. Seeing "phi4:latest" and no older Ollama model in the
    // answer proves that the route refreshed by itself.
    w.lists.set_list(test::k_ollama_tags_route, test::ollama_tags({"phi4:latest"}));
    auto answer = answered(w, k_code);
    EXPECT_EQ(answer.status, 200);
    json expected = {{"object", "list"}, {"data", json::array()}};
    for (const char* id : {"claude-cli/fable", "claude-cli/opus", "claude-cli/sonnet", "claude-cli/haiku",
                           "chatgpt/gpt-5", "chatgpt/codex-mini", "openai/gpt-4o", "openai/gpt-4o-mini",
                           "ollama/phi4:latest"}) {
        // Takes the characters before the slash: in "ollama/phi4:latest" it stands at index 6,
        // which gives "ollama". Each ID here needs a slash, or the length would be out of range.
        std::string owner(id, std::string_view(id).find('/'));
        expected["data"].push_back({{"id", id}, {"object", "model"}, {"owned_by", owner}});
    }
    EXPECT_EQ(answer.body, expected.dump());
    // Nine: 4 Claude, 2 ChatGPT, 2 OpenAI and 1 Ollama. The count covers the models that are
    // switched on, like the answer itself.
    EXPECT_EQ(w.ts.lines("info"), std::vector<std::string>{"Phone fetched the model list (9 models)"});
}

TEST(ModelListRoute, NoBackendOnGivesAnEmptyList) {
    RefreshWorld w;
    w.change([](Settings& s) {
        s.use_chatgpt = s.use_openai = s.use_ollama = s.use_claude_desktop = false;
    });
    w.claude->code_answers = false;
    auto answer = answered(w, k_code);
    EXPECT_EQ(answer.status, 200);
    // With nothing to offer the route still succeeds, and `data` is an empty array, not null or
    // missing.
    EXPECT_EQ(answer.body, R"({"data":[],"object":"list"})");
    EXPECT_EQ(w.ts.lines("info"), std::vector<std::string>{"Phone fetched the model list (0 models)"});
    // A backend that is switched off isn't contacted at all.
    EXPECT_TRUE(w.lists.seen().empty());
}

TEST(ModelListRoute, AWrongCodeIsRefusedBeforeAnyBackendIsAsked) {
    RefreshWorld w;
    for (const char* code : {"", "orvel-wrong"}) {
        http::Handler handler = routes::with(backend_deps(w.ts.state), get_models);
        // Goes through the serving path, so the access check runs before the handler.
        auto reply = test::run_task(w.runtime, testing::answer_as_served(w.ts.state, models_request(code), handler));
        auto answer = std::get<http::Response>(std::move(reply));
        EXPECT_EQ(answer.status, 401) << code;
        EXPECT_NE(answer.body.find("Model list: wrong access code."), std::string::npos) << answer.body;
    }
    // A refused caller causes no work: no list is fetched, no probe runs, and no line says that
    // the list was fetched.
    EXPECT_TRUE(w.lists.seen().empty());
    EXPECT_EQ(w.claude->code_probes.load(), 0);
    EXPECT_TRUE(w.ts.lines("info").empty());
}

// Two phones at once: the second refresh starts only after the first ended,
// and each answer is built after its own refresh.
TEST(ModelListRoute, TwoFetchesAtOnceRefreshOneAfterTheOther) {
    RefreshWorld w;
    // Together with the 200 ms that the Ollama list takes, this gives two refreshes running
    // together ample time to show up in the counters.
    w.claude->code_pause = std::chrono::milliseconds(100);
    const std::string tags = test::ollama_tags({"llama3.2:latest"}).dump();
    w.lists.set(test::k_ollama_tags_route, {200, tags, "application/json", std::chrono::milliseconds(200)});
    auto fetch = [&w] {
        // Spawned on the runtime itself and not on a strand, so nothing in the test keeps the two
        // fetches apart. The order has to come from the refresh.
        return asio::co_spawn(w.runtime.executor(), get_models(backend_deps(w.ts.state), models_request(k_code)), asio::use_future);
    };
    auto first = fetch();
    auto second = fetch();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (auto* done : {&first, &second}) EXPECT_EQ(std::get<http::Response>(done->get()).status, 200);

    const std::vector<std::string> one = {test::k_codex_models_route, test::k_openai_models_route,
                                          test::k_ollama_tags_route};
    auto twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    // The full sequence twice over. Had the refreshes mixed, the routes would alternate
    // differently, even if no two requests overlapped.
    EXPECT_EQ(w.lists.paths(), twice);
    EXPECT_EQ(w.lists.most_at_once(), 1);
    // Two probes for two fetches: the second waits its turn and then refreshes anew, unlike calls
    // for an access token, which share one renewal.
    EXPECT_EQ(w.claude->code_probes.load(), 2);
    EXPECT_EQ(w.claude->code_probes_most.load(), 1);
    // Two events for each refresh, as when one runs alone.
    EXPECT_EQ(w.state_changes(), 4);
    // Ten: 4 Claude, 3 ChatGPT, 2 OpenAI and 1 Ollama model, since "openai/gpt-4" is switched off
    // at first sight.
    EXPECT_EQ(w.ts.lines("info"), (std::vector<std::string>{"Phone fetched the model list (10 models)",
                                                            "Phone fetched the model list (10 models)"}));
}

}  // namespace
}  // namespace orvel
