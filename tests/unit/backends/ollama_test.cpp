// The Ollama probe and control routes over the real route table, against a
// fake Ollama on 127.0.0.1, a model folder made for each test, and fake
// `ollama` programs first on PATH.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "backends/ollama.hpp"
#include "fakes/fake_ollama.hpp"
#include "platform/end_programs.hpp"
#include "support/route_access.hpp"
#include "support/ports.hpp"
#include "support/switched_clock.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_program.hpp"
#include "support/named_child.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeOllama;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// The same text is expected in the body of the 401 answer and in the error log, so it is kept in
// one place.
const std::string k_wrong_code_text =
    "Ollama: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop settings.";

// Writes a small file, making its folders.
void touch(const fs::path& file) {
    // An output stream doesn't create missing folders, so without this step the file would
    // silently not be written.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
}

// Where Ollama keeps the manifests of its default registry's models.
fs::path library_of(const fs::path& models) { return models / "manifests" / "registry.ollama.ai" / "library"; }

// True once `check` holds, looked at for up to `limit`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The check runs before the deadline is looked at, so it runs at least once even with a limit
    // of zero. A slow check can make the wait longer than the limit.
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string loopback_url(unsigned port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(OllamaBase, TrailingSlashesGo) {
    // All slashes at the end go, however many there are, while those inside the path stay. An
    // address made of one slash becomes empty, and an empty one stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"http://localhost:11434", "http://localhost:11434"},
        {"http://localhost:11434/", "http://localhost:11434"},
        {"http://localhost:11434///", "http://localhost:11434"},
        {"http://pc/ollama/", "http://pc/ollama"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(ollama_base(url), base) << url;
}

TEST(OllamaModels, ListedFromTheDefaultRegistryInByteOrder) {
    TempDir models;
    auto library = library_of(models.path());
    // Each path is a model folder and a tag inside it, which are listed as "model:tag". The byte
    // 0xFF is not valid UTF-8 and comes back as the replacement character, so the name can still
    // be put into JSON. Byte order puts "Zeta" before the lower-case names and "1b" before
    // "folder-tag" and "latest".
    for (const char* manifest : {"qwen2.5/7b", "llama3.2/latest", "llama3.2/1b", "Zeta/v1", "bad\xff/tag"})
        touch(library / manifest);
    fs::create_directories(library / "llama3.2" / "folder-tag");  // a tag is any entry
    // A model folder without tags adds nothing to the list, and neither does a plain file lying
    // where a model folder is expected.
    fs::create_directories(library / "no-tags");
    touch(library / "plain-file");
    touch(models.path() / "manifests" / "hf.co" / "someone" / "model" / "q4");  // another registry

    EXPECT_EQ(installed_ollama_models(models.path()),
              (std::vector<std::string>{"Zeta:v1", "bad\xEF\xBF\xBD:tag", "llama3.2:1b", "llama3.2:folder-tag",
                                        "llama3.2:latest", "qwen2.5:7b"}));
    // A missing folder, a path that is a file and no folder at all each give an empty list instead
    // of an exception.
    EXPECT_TRUE(installed_ollama_models(models.path() / "missing").empty());
    EXPECT_TRUE(installed_ollama_models(library / "plain-file").empty());
    EXPECT_TRUE(installed_ollama_models(std::nullopt).empty());
}

TEST(OllamaModels, FolderFromTheEnvironment) {
    struct Case {
        const char* ollama_models;
        const char* userprofile;
        const char* home;
        std::optional<fs::path> folder;
    };
    // The order is OLLAMA_MODELS, then USERPROFILE, then HOME. The first is the model folder
    // itself, while the other two get ".ollama/models" added. With none of them set there is no
    // folder to read.
    const Case cases[] = {
        {"/srv/models", "/users/ann", "/home/ann", fs::path("/srv/models")},
        {"relative/models", nullptr, "/home/ann", fs::path("relative/models")},  // taken as it is
        {nullptr, "/users/ann", "/home/ann", fs::path("/users/ann/.ollama/models")},
        {"", nullptr, "/home/ann", fs::path("/home/ann/.ollama/models")},  // empty counts as unset
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv models("OLLAMA_MODELS", c.ollama_models);
        ScopedEnv profile("USERPROFILE", c.userprofile);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ollama_model_dir(), c.folder) << (c.ollama_models ? c.ollama_models : "(unset)");
    }
}

// The route table served on 127.0.0.1 with Ollama at a fake. The model folder,
// the programs folder and PATH point at empty folders of the test, so nothing
// of this machine is listed or started.
class OllamaRoutes : public ::testing::Test {
protected:
    // The fixture's members are built before this body runs, so the fake is already listening and
    // its address is known.
    OllamaRoutes() { server.set_ollama(fake.url()); }

    static httplib::Headers with_code(const std::string& code) { return {{"Authorization", "Bearer " + code}}; }
    // The right code is the default, so only tests of the guard need to name another one.
    httplib::Result get(const std::string& path, const std::string& code = test::k_chat_code) {
        return server.client->Get(path, with_code(code));
    }
    httplib::Result post(const std::string& path, const std::string& body = "",
                         const std::string& code = test::k_chat_code) {
        return server.client->Post(path, with_code(code), body, "application/json");
    }
    json answer_of(const httplib::Result& result, int status = 200) {
        // A fatal gtest assertion can't be used in a function that returns a value. A missing
        // answer is therefore recorded as a failure and turned into a JSON null, which keeps the
        // result from being dereferenced.
        if (!result) {
            ADD_FAILURE() << "no answer";
            return nullptr;
        }
        EXPECT_EQ(result->status, status) << result->body;
        // Parsing without exceptions gives a discarded value for a broken body, so the caller's
        // comparison fails instead of the test being thrown out of.
        return json::parse(result->body, nullptr, false);
    }
    std::vector<std::string> lines(std::string_view kind) { return server.lines(kind); }
    // Only the address used by the server changes. The fake keeps running, but requests no longer
    // reach it.
    void take_ollama_down() { server.set_ollama(loopback_url(test::refusing_port())); }

    // The state waits on a clock that only the test moves.
    void use_virtual_time() { switched->use(clock); }
    // Sends `call` from another thread and moves the clock over each pause
    // the handler waits for, until the answer comes.
    httplib::Result in_virtual_time(const std::function<httplib::Result()>& call) {
        // The call has to run on another thread, because the handler blocks on a clock that this
        // thread must move.
        auto answer = std::async(std::launch::async, call);
        for (int step = 0; step < 200 && answer.wait_for(0ms) != std::future_status::ready; ++step) {
            // The latest recorded pause is exactly what the handler is waiting for, so a pause of
            // 500 moves the clock by 500. When nobody sleeps yet, the loop looks again, and its
            // limit of 200 steps keeps a stuck handler from looping forever.
            if (clock->wait_for_sleepers(1, 50)) clock->advance(clock->waits().back());
        }
        // Throwing still waits for the call to end, since the destructor of a future from
        // std::async blocks until its thread has finished.
        if (answer.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no answer in time");
        return answer.get();
    }

    // The order of these members matters. The folders come before the variables that point at
    // them, and the server comes last, so it is destroyed first, while the folders, the
    // environment, the fake and the clock still exist.
    TempDir models, programs, empty_bin;
    ScopedEnv models_env{"OLLAMA_MODELS", models.path().c_str()};
    ScopedEnv programs_env{"LOCALAPPDATA", programs.path().c_str()};
    ScopedEnv path_env{"PATH", empty_bin.path().c_str()};
    FakeOllama fake;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<test::SwitchedClock> switched = std::make_shared<test::SwitchedClock>();
    test::ChatServer server{test::refusing_url(), {}, switched};
};

TEST_F(OllamaRoutes, TheGuardComesFirstOnEveryRoute) {
    const std::pair<std::string, std::string> routes[] = {
        {"GET", "/v1/orvel/ollama"},        {"GET", "/v1/orvel/ollama/ps"},
        {"POST", "/v1/orvel/ollama/load"},  {"POST", "/v1/orvel/ollama/start"},
        {"POST", "/v1/orvel/ollama/stop"},
    };
    // Five requests are refused. The log then holds two single lines and one that stands for
    // three, which together account for all five. The load body is valid, so the code alone is the
    // reason for the refusal.
    for (const auto& [method, path] : routes) {
        auto r = method == "GET" ? get(path, "wrong") : post(path, R"({"model":"llama3.2"})", "wrong");
        EXPECT_EQ(answer_of(r, 401), (json{{"error", {{"message", k_wrong_code_text}, {"type", "orvel_desktop"}}}}))
            << path;
    }
    // A refused caller must not cause any traffic to Ollama, not even a probe.
    EXPECT_TRUE(fake.seen().empty());
    // Past the first few, one address's refusals fold into one line with a count.
    EXPECT_EQ(lines("err"), (std::vector<std::string>{k_wrong_code_text, k_wrong_code_text,
                                                      k_wrong_code_text + " (3 times from 127.0.0.1)"}));
    EXPECT_TRUE(lines("info").empty());
}

TEST_F(OllamaRoutes, WhetherItRunsAndWhichModelsAreInstalled) {
    TempDir home;
    // This model is a decoy while OLLAMA_MODELS points elsewhere. It may appear only after that
    // variable is unset further down.
    touch(library_of(home.path() / ".ollama" / "models") / "home-only" / "latest");
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home_env("HOME", home.path().c_str());
    touch(library_of(models.path()) / "qwen2.5" / "7b");
    touch(library_of(models.path()) / "llama3.2" / "latest");

    // With OLLAMA_MODELS set, the home folder isn't read.
    auto both = json{{"models", {"llama3.2:latest", "qwen2.5:7b"}}, {"running", true}};
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama")), both);
    // An Ollama that answers with an error status counts as not running, just like one that
    // refuses the connection. The models are read from the folder, so the list stays the same in
    // both cases.
    fake.set_answer("/api/version", {503, "{}"});
    both["running"] = false;
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama")), both);
    take_ollama_down();
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama")), both);

    // With this variable and USERPROFILE unset, the folder comes from HOME. The second list
    // therefore holds only the decoy, which shows that the environment is read again for each
    // request.
    ScopedEnv no_models("OLLAMA_MODELS", nullptr);
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama")), (json{{"models", {"home-only:latest"}}, {"running", false}}));
    EXPECT_TRUE(lines("err").empty());
}

TEST_F(OllamaRoutes, AnAddressWithTrailingSlashesReachesEachPathOnce) {
    // If the slashes were kept, the paths would begin with "//" and the fake would record them
    // that way.
    server.set_ollama(fake.url() + "//");
    get("/v1/orvel/ollama");
    get("/v1/orvel/ollama/ps");
    // A load is passed on to Ollama's generate route; the list of paths below depends on this.
    post("/v1/orvel/ollama/load", R"({"model":"llama3.2"})");
    std::vector<std::string> paths;
    for (const auto& seen : fake.seen()) paths.push_back(seen.method + " " + seen.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/version", "GET /api/ps", "POST /api/generate"}));
}

TEST_F(OllamaRoutes, LoadedModelsAreWhateverOllamaAnswers) {
    struct Case {
        FakeOllama::Answer ollama;
        json answer;
    };
    // This is the answer when there is nothing to pass on: a body that isn't complete JSON, or no
    // connection. The phone gets an empty list with status 200 in both cases, and nothing is
    // logged as an error.
    const json none = {{"models", json::array()}};
    const Case cases[] = {
        {{200, R"({"models":[{"name":"llama3.2:latest","size_vram":1024}]})"},
         {{"models", {{{"name", "llama3.2:latest"}, {"size_vram", 1024}}}}}},
        {{500, R"({"error":"busy"})"}, {{"error", "busy"}}},  // JSON counts, whatever the status
        {{200, "<html>busy</html>", "text/html"}, none},
        {{200, R"({"models":[)"}, none},
    };
    for (const auto& c : cases) {
        fake.set_answer("/api/ps", c.ollama);
        EXPECT_EQ(answer_of(get("/v1/orvel/ollama/ps")), c.answer) << c.ollama.body;
    }
    take_ollama_down();
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama/ps")), none);
    EXPECT_TRUE(lines("err").empty());
}

TEST_F(OllamaRoutes, LoadKeepsAModelInMemoryAndOnlyFalseUnloadsIt) {
    struct Case {
        std::string body;
        int keep_alive;
        std::string line;
    };
    const std::string loaded = "Loaded llama3.2 for the phone", unloaded = "Unloaded llama3.2 for the phone";
    // Ollama takes a keep_alive of -1 as "keep without limit" and 0 as "unload now". Only the JSON
    // value false gives 0; the text "false", the number 0 and null all load the model, as a
    // missing "on" does.
    const Case cases[] = {
        {R"({"model":"llama3.2"})", -1, loaded},
        {R"({"model":"llama3.2","on":false})", 0, unloaded},
        {R"({"model":"llama3.2","on":true})", -1, loaded},
        {R"({"model":"llama3.2","on":"false"})", -1, loaded},
        {R"({"model":"llama3.2","on":0})", -1, loaded},
        {R"({"model":"llama3.2","on":null})", -1, loaded},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_of(post("/v1/orvel/ollama/load", c.body)), (json{{"ok", true}})) << c.body;
        // Calling back() on an empty vector is undefined, so the test stops here if nothing
        // arrived.
        ASSERT_FALSE(fake.seen().empty());
        // The body is compared as text. Its keys are in alphabetical order because nlohmann's
        // default object type sorts them.
        EXPECT_EQ(fake.seen().back().body,
                  R"({"keep_alive":)" + std::to_string(c.keep_alive) + R"(,"model":"llama3.2","stream":false})")
            << c.body;
        EXPECT_EQ(lines("info").back(), c.line) << c.body;
        // The second case empties the fake's memory and the third fills it again. Loading a model
        // that is already loaded leaves the count at one.
        EXPECT_EQ(fake.loaded().size(), c.keep_alive == 0 ? 0u : 1u) << c.body;
    }
}

TEST_F(OllamaRoutes, LoadRefusalsCarryNoTypeAndAreNotLogged) {
    // The phone gets 502 whatever status Ollama used. The error object holds only a message,
    // unlike the guard's refusal, which also has a type.
    auto expect_refusal = [&](const std::string& body, const std::string& message) {
        EXPECT_EQ(answer_of(post("/v1/orvel/ollama/load", body), 502), (json{{"error", {{"message", message}}}}))
            << message;
    };
    expect_refusal(R"({"model":"mistral"})", R"(Ollama said: {"error":"model 'mistral:latest' not found"})");
    // A model that isn't a text is sent as the empty text.
    expect_refusal(R"({"model":5})", R"(Ollama said: {"error":"model is required"})");
    EXPECT_EQ(json::parse(fake.seen().back().body)["model"], "");

    // The first 300 characters of what Ollama said, not bytes.
    std::string umlauts;
    // Each "ü" takes two bytes in UTF-8, so this text has 350 characters in 700 bytes. The first
    // 300 characters are the 600 bytes expected below; a cut at 300 bytes would leave only 150.
    for (int i = 0; i < 350; ++i) umlauts += "ü";
    fake.set_answer("/api/generate", {404, umlauts, "text/plain"});
    expect_refusal(R"({"model":"llama3.2"})", "Ollama said: " + umlauts.substr(0, 600));
    // The invalid byte becomes one replacement character and counts as one of the 300, which
    // leaves room for 299 of the 400 letters.
    fake.set_answer("/api/generate", {500, "\xff" + std::string(400, 'a'), "text/plain"});
    expect_refusal(R"({"model":"llama3.2"})", "Ollama said: \xEF\xBF\xBD" + std::string(299, 'a'));
    // An empty body still gives a message, with nothing after the prefix.
    fake.set_answer("/api/generate", {502, "", "text/plain"});
    expect_refusal(R"({"model":"llama3.2"})", "Ollama said: ");

    take_ollama_down();
    expect_refusal(R"({"model":"llama3.2"})", "Ollama isn't running on this PC.");
    EXPECT_TRUE(lines("err").empty());
    EXPECT_TRUE(lines("info").empty());
}

TEST_F(OllamaRoutes, TheAccessCheckComesBeforeTheLoadBodyIsRead) {
    // The body is cut off on purpose. With a wrong code the answer is 401 rather than 400, which
    // shows that parsing hasn't been tried; the same body with the right code then gives 400.
    auto stranger = post("/v1/orvel/ollama/load", R"({"model":)", "wrong");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 401);
    auto broken = post("/v1/orvel/ollama/load", R"({"model":)", test::k_chat_code);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
    EXPECT_TRUE(broken->body.starts_with("Failed to parse the request body as JSON: ")) << broken->body;
    // Here the code is right but the content type is not JSON, so the request ends with 415 and
    // the body's own text doesn't matter.
    auto not_json = server.client->Post("/v1/orvel/ollama/load", with_code(test::k_chat_code), "model=x", "text/plain");
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 415);
    EXPECT_EQ(not_json->body, "Expected request with `Content-Type: application/json`");
    EXPECT_TRUE(fake.seen().empty());
}

TEST_F(OllamaRoutes, StartWithoutOllamaProbesTwentyTimesHalfASecondApart) {
    use_virtual_time();
    // An error status counts as not running but lets the fake count the probes, which a refused
    // connection wouldn't.
    fake.set_answer("/api/version", {500, "{}"});
    auto started = in_virtual_time([&] { return post("/v1/orvel/ollama/start"); });
    EXPECT_EQ(answer_of(started), (json{{"running", false}}));
    EXPECT_EQ(fake.calls("/api/version"), 21);
    // Twenty pauses of 500 milliseconds make ten seconds on the test's clock, and the 21 probes
    // are one more than the pauses. Almost none of that time really passes.
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>(20, 500));
    EXPECT_EQ(lines("info"), std::vector<std::string>{"Couldn't start Ollama"});
}

TEST_F(OllamaRoutes, StartWhileOllamaRunsStartsItAnywayAndProbesTwice) {
    use_virtual_time();
    test::FakeProgram ollama("ollama", "");
    auto started = in_virtual_time([&] { return post("/v1/orvel/ollama/start"); });
    EXPECT_EQ(answer_of(started), (json{{"running", true}}));
    EXPECT_EQ(fake.calls("/api/version"), 2);
    // The first probe already succeeds, so the handler never waits.
    EXPECT_TRUE(clock->waits().empty());
    EXPECT_EQ(lines("info"), std::vector<std::string>{"Started Ollama for the phone"});
    // The program runs in its own process and may write its record after the route has answered,
    // so the test waits for it.
    ASSERT_TRUE(eventually([&] { return !ollama.calls().empty(); }));
    EXPECT_EQ(ollama.calls(), (std::vector<std::vector<std::string>>{{"serve"}}));
}

TEST_F(OllamaRoutes, StartPrefersTheDesktopApp) {
    use_virtual_time();
    test::FakeProgram ollama("ollama", "");
    auto app = programs.path() / "Programs" / "Ollama" / "ollama app";
    auto record = programs.path() / "app-started";
    fs::create_directories(app.parent_path());
    // The script writes the number of its arguments. It appends, so a second start would show up
    // as a second line.
    std::ofstream(app) << "#!/bin/sh\necho \"$#\" >> '" << record.string() << "'\n";
    // Without the execute permission the script couldn't be started as a program.
    fs::permissions(app, fs::perms::owner_all);

    auto started = in_virtual_time([&] { return post("/v1/orvel/ollama/start"); });
    EXPECT_EQ(answer_of(started), (json{{"running", true}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments, "0\n");
    // Once the app has been started, the program on PATH must be left alone.
    EXPECT_TRUE(ollama.calls().empty());
}

// The one test that starts and ends programs named "ollama" (a second one,
// run at the same time in another process, would end this one's server).
TEST_F(OllamaRoutes, StartAndStopTheServerProgram) {
    TempDir bin;
    // The copy gives the fake the process name "ollama", which is what the stop looks for.
    fs::copy_file(ORVEL_FAKE_OLLAMA, bin.path() / "ollama");
    fs::permissions(bin.path() / "ollama", fs::perms::owner_all);
    unsigned port = test::free_port();
    ScopedEnv path("PATH", bin.path().c_str());
    // The route starts the server without naming a port, so the program learns its address from
    // the environment it inherits. The route table must then be pointed at the same port.
    ScopedEnv host("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(port)).c_str());
    ScopedEnv slow("FAKE_OLLAMA_DELAY_MS", "700");  // the first probes find nothing
    server.set_ollama(loopback_url(port));
    // Whatever happens below, the server started here doesn't outlive the test.
    struct EndServer {
        ~EndServer() { (void)platform::end_programs_named("ollama"); }
    } end_server;
    // These stand for neighbours with similar names. "ollama app" has to end with the server,
    // while "ollama-helper" and "xollama" must survive, so names are matched whole and not by
    // their beginning or end.
    test::NamedChild helper("ollama-helper"), prefixed("xollama"), desktop_app("ollama app");
    for (auto* child : {&helper, &prefixed, &desktop_app}) ASSERT_TRUE(child->started());

    // This part runs in real time, since the virtual clock isn't in use yet. With a delay of 700
    // milliseconds and half a second between probes, the start has to wait more than once.
    EXPECT_EQ(answer_of(post("/v1/orvel/ollama/start")), (json{{"running", true}}));
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama"))["running"], true);
    EXPECT_EQ(answer_of(post("/v1/orvel/ollama/load", R"({"model":"llama3.2"})")), (json{{"ok", true}}));
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama/ps"))["models"][0]["name"], "llama3.2:latest");

    // The stop pauses on the state's clock before its last probe; the clock
    // moves on only once the server has really gone.
    use_virtual_time();
    // The request blocks until the clock moves, so it is sent from another thread while this one
    // watches the server end.
    auto stopped = std::async(std::launch::async, [&] { return post("/v1/orvel/ollama/stop"); });
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10'000));
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>{800});
    // Each check makes a new client, so a connection kept from before can't influence it. Any
    // answer at all counts as still running.
    auto server_answers = [&] {
        httplib::Client probe("127.0.0.1", static_cast<int>(port));
        probe.set_connection_timeout(1);
        return static_cast<bool>(probe.Get("/api/version"));
    };
    EXPECT_TRUE(eventually([&] { return !server_answers(); }));
    clock->advance(800);
    // The wait is limited and checked first, because get() would otherwise block for as long as
    // the request does.
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer_of(stopped.get()), (json{{"running", false}}));
    // The signal shows that the app was asked to end with SIGTERM and not killed outright.
    EXPECT_EQ(desktop_app.wait_end(5s), SIGTERM);
    EXPECT_TRUE(helper.running());
    EXPECT_TRUE(prefixed.running());
    EXPECT_EQ(answer_of(get("/v1/orvel/ollama"))["running"], false);
    EXPECT_EQ(lines("info"), (std::vector<std::string>{"Started Ollama for the phone", "Loaded llama3.2 for the phone",
                                                       "Stopped Ollama for the phone"}));
}

}  // namespace
}  // namespace orvel
