// The update, connection test, Ollama and keep-running commands, against
// fakes on the loopback address.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/files.hpp"
#include "update/update.hpp"
#include "api/guard.hpp"
#include "commands/slow_commands.hpp"
#include "fakes/fake_relay_paths.hpp"
#include "fakes/fake_update_feed.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

class SlowCommands : public test::CommandFixture {
public:
    SlowCommands() : CommandFixture(test::a_pc()) { t.state->endpoints.allow_loopback_http = true; }

    test::ScopedEnv data_home{"XDG_DATA_HOME", (t.dir.path() / "data").c_str()};
};

TEST_F(SlowCommands, CheckUpdateAnswersTheStatusAndNeverFails) {
    test::FakeUpdateFeed feed("999.0.0", "MZ");
    t.state->endpoints.update_feed = feed.feed_url();
    auto newer = call_task("check_update");
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(newer->dump(),
              nlohmann::ordered_json({{"current", current_version()},
                                      {"latest", "999.0.0"},
                                      {"state", "available"},
                                      {"percent", 0},
                                      {"message", "Version 999.0.0 is ready to install."},
                                      {"url", feed.file_url()}})
                  .dump());

    struct Case {
        const char* what;
        std::string feed;
        std::string state;
        std::string message_start;
    };
    feed.answer_feed(503, "{}");
    test::FakeUpdateFeed broken("1.0", "");
    broken.answer_feed(200, "not json");
    const std::vector<Case> cases = {
        {"no network", test::refusing_url() + "/feed", "problem", "Couldn't reach the website: "},
        {"an error page", feed.feed_url(), "problem", "The website answered 503."},
        {"a feed that isn't JSON", broken.feed_url(), "problem", "The website's answer didn't make sense."},
    };
    for (const auto& c : cases) {
        t.state->endpoints.update_feed = c.feed;
        auto status = call_task("check_update");
        ASSERT_TRUE(status) << c.what;
        EXPECT_EQ((*status)["state"], c.state) << c.what;
        EXPECT_EQ((*status)["message"].get<std::string>().rfind(c.message_start, 0), 0u) << c.what << ": " << status->dump();
    }
}

TEST_F(SlowCommands, DownloadUpdateRecordsOnlyWhatItSaved) {
    const std::string bytes(600'000, 'u');
    test::FakeUpdateFeed feed("999.0.0", bytes);
    auto path = call_task("download_update", {{"url", feed.file_url()}});
    ASSERT_TRUE(path) << path.error();
    const std::filesystem::path saved = path->get<std::string>();
    EXPECT_EQ(saved, update_download_dir() / "Orvel-Desktop-999.0.0.exe");
    EXPECT_EQ(read_file(saved).value_or(""), bytes);
    // install_update will take this file, and only this one.
    EXPECT_TRUE(context.services.downloads->contains(saved));

    auto missing = call_task("download_update", {{"url", feed.missing_url()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The download failed (404).");
    EXPECT_FALSE(context.services.downloads->contains(update_download_dir() / "gone.exe"));

    auto unnamed = call_task("download_update", Json::object());
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "command download_update missing required key url");
}

// A local server whose greeting answers with a status the test sets.
struct LocalServer {
    std::atomic<int> status{200};
    test::FakeUpstream server{[this](httplib::Server& s) {
        s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status.load();
            res.set_content("Orvel Desktop is running", "text/plain");
        });
    }};
};

TEST_F(SlowCommands, TestConnectionSaysWhereTheWayBreaks) {
    LocalServer local;
    test::FakeRelayPaths relay;
    relay.answer("/p/k3x9m2q7/v1/models", 200, R"({"object":"list","data":[]})");
    // What our own guard answers the round trip when two-step verification is on.
    relay.answer("/verifying/p/k3x9m2q7/v1/models", 401, error_body(401, k_unverified_phone_text).body);
    relay.answer("/wrong/p/k3x9m2q7/v1/models", 401, error_body(401, "Model list: wrong access code.").body);
    const auto port = static_cast<std::uint16_t>(local.server.port());
    const std::string up = std::to_string(port);

    struct Case {
        const char* what;
        std::uint16_t port;
        int local_status;
        bool use_bridge;
        std::string bridge_status;
        std::string bridge_url;
        bool ok;
        std::string answer;
        std::size_t relay_calls;  // how many reached the relay in this case
        bool two_step = false;
    };
    const auto nobody = test::refusing_port();
    const std::vector<Case> cases = {
        {"nothing listening", nobody, 200, true, "Connected", relay.base(), false,
         "Nothing is answering on port " + std::to_string(nobody) + " on this PC.", 0},
        {"something else answers", port, 500, true, "Connected", relay.base(), false,
         "Nothing is answering on port " + up + " on this PC.", 0},
        {"bridge off", port, 200, false, "Connected", relay.base(), true,
         "Answering on port " + up + ". The bridge is off, so phones must be on this network.", 0},
        {"bridge not set up", port, 200, true, "Not set up", "https://relay.orvel.invalid/bridge", true,
         "Answering on port " + up + ". The bridge isn't set up in this build, so phones must be on this network.", 0},
        {"bridge reconnecting", port, 200, true, "Reconnecting…", relay.base(), false,
         "This PC answers on port " + up + ", but the bridge says: Reconnecting…", 0},
        {"all good, trailing slashes and blanks", port, 200, true, "Connected", " " + relay.base() + "// ", true,
         std::string(k_all_good), 1},
        {"relay unreachable", port, 200, true, "Connected", test::refusing_url(), false, "Couldn't reach the bridge: ",
         0},
        {"relay refuses", port, 200, true, "Connected", relay.base() + "/elsewhere", false,
         "The bridge answered 404 — phones may not get through.", 1},
        {"two-step verification on: our own request isn't a verified phone", port, 200, true, "Connected",
         relay.base() + "/verifying", true, std::string(k_all_good), 1, true},
        {"the same answer with two-step verification off", port, 200, true, "Connected", relay.base() + "/verifying",
         false, "The bridge answered 401 — phones may not get through.", 1},
        {"two-step verification on, another refusal", port, 200, true, "Connected", relay.base() + "/wrong", false,
         "The bridge answered 401 — phones may not get through.", 1, true},
    };
    for (const auto& c : cases) {
        local.status = c.local_status;
        (void)t.state->settings().change([&](Settings& s) {
            s.port = c.port;
            s.use_bridge = c.use_bridge;
            s.bridge_url = c.bridge_url;
            s.require_2fa = c.two_step;
        });
        t.state->bridge().set_status(c.bridge_status);
        const auto before = relay.calls().size();
        auto answer = call_task("test_connection");
        if (c.ok) {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error();
            EXPECT_EQ(*answer, c.answer) << c.what;
        } else {
            ASSERT_FALSE(answer) << c.what;
            // A text ending in ": " is followed by the HTTP client's reason.
            if (c.answer.ends_with(": ")) EXPECT_EQ(answer.error().rfind(c.answer, 0), 0u) << c.what << ": " << answer.error();
            else EXPECT_EQ(answer.error(), c.answer) << c.what;
        }
        EXPECT_EQ(relay.calls().size() - before, c.relay_calls) << c.what;
    }
    auto calls = relay.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].path, "/p/k3x9m2q7/v1/models");
    EXPECT_EQ(calls[0].authorization, "Bearer orvel-aaaa-bbbb-cccc");
}

TEST_F(SlowCommands, TestConnectionSendsTheAccessCodeOverHttpsOnly) {
    LocalServer local;
    test::FakeRelayPaths relay;
    (void)t.state->settings().change([&](Settings& s) {
        s.port = static_cast<std::uint16_t>(local.server.port());
        s.bridge_url = relay.base();
    });
    t.state->bridge().set_status("Connected");
    t.state->endpoints.allow_loopback_http = false;
    auto answer = call_task("test_connection");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Couldn't reach the bridge: only https addresses are allowed (" + relay.base() +
                                  "/p/k3x9m2q7/v1/models)");
    EXPECT_TRUE(relay.calls().empty());
}

TEST_F(SlowCommands, TwoConnectionTestsAtOnceBothAnswer) {
    (void)t.state->settings().change([](Settings& s) { s.port = test::free_port(); });
    test::Answers answers;
    EXPECT_TRUE(invoke_handler(commands, context, "test_connection", Json::object(), answers.reply()));
    EXPECT_TRUE(invoke_handler(commands, context, "test_connection", Json::object(), answers.reply()));
    ASSERT_TRUE(answers.wait_for(2));
    for (const auto& a : answers.got) EXPECT_FALSE(a);
}

TEST_F(SlowCommands, InstallOllamaLooksOnlyInThePathFolders) {
    test::TempDir dir;
    const auto with = dir.path() / "with ollama";
    const auto without = dir.path() / "without";
    std::filesystem::create_directories(with);
    std::filesystem::create_directories(without);
    std::ofstream(with / "ollama") << "#!/bin/sh\n";
    std::filesystem::create_directories(without / "ollama-tools");

    struct Case {
        std::string path;
        bool here;
    };
    const std::vector<Case> cases = {
        {without.string() + ":" + with.string(), true},
        {"::" + with.string() + ":", true},
        {without.string(), false},
        {(dir.path() / "nowhere").string() + ":" + without.string(), false},
        {"", false},
        // Not where PATH points: its parent holds no program.
        {dir.path().string(), false},
    };
    for (const auto& c : cases) {
        context.services.program_search_path = [&] { return c.path; };
        auto answer = call_task("install_ollama");
        if (c.here) {
            ASSERT_TRUE(answer) << c.path;
            EXPECT_EQ(*answer, std::string(k_ollama_here));
        } else {
            ASSERT_FALSE(answer) << c.path;
            EXPECT_EQ(answer.error(), std::string(k_ollama_how_to));
        }
    }
}

// The keep-running task of the system, kept in memory.
struct FakeTask : platform::ScheduledTask {
    Result<void> register_task(const std::string& executable) override {
        if (!refusal.empty()) return fail(refusal);
        registered = executable;
        return {};
    }
    Result<void> remove() override {
        registered.clear();
        return {};
    }
    bool exists() override { return !registered.empty(); }
    std::string registered;
    std::string refusal;
};

TEST_F(SlowCommands, SetKeepRunningStoresTheSettingAndAsksTheSystem) {
    FakeTask task;
    context.services.keep_running = [&task](SettingsStore& settings, ActivityLog& log, bool on) {
        return set_keep_running_task(settings, log, on, task);
    };
    auto on = call_task("set_keep_running", {{"on", true}});
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, nullptr);
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    EXPECT_FALSE(task.registered.empty());

    ASSERT_TRUE(call_task("set_keep_running", {{"on", false}}));
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
    EXPECT_TRUE(task.registered.empty());

    // A refusal stores nothing and is answered in plain words; the window puts its switch back.
    task.refusal = "Access is denied.";
    auto refused = call_task("set_keep_running", {{"on", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't keep Orvel running: the system didn't allow it.");
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);

    auto bad = call_task("set_keep_running", {{"on", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("invalid args `on` for command `set_keep_running`: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace orvel
