#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "shell/app_config.hpp"
#include "core/app_info.hpp"
#include "core/async.hpp"
#include "app/codes.hpp"
#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "http/server.hpp"
#include "app/identity.hpp"
#include "platform/machine.hpp"
#include "platform/secrets.hpp"
#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "app/settings.hpp"
#include "program/setup.hpp"
#include "app/state.hpp"
#include "fakes/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

// Records what the set-up step and the tray handlers ask of the shell.
class RecordingShell final : public Shell {
public:
    RecordingShell() : Shell(ShellParts{app_context()}) {}

    void unminimize(std::string_view label) override { note("unminimize " + std::string(label)); }
    void show(std::string_view label) override { note("show " + std::string(label)); }
    void hide(std::string_view label) override { note("hide " + std::string(label)); }
    void focus(std::string_view label) override { note("focus " + std::string(label)); }
    Result<void> add_tray(TrayIcon tray) override {
        if (tray_error) return fail(*tray_error);
        trays.push_back(std::move(tray));
        return {};
    }
    void emit(std::string_view event, const nlohmann::ordered_json&) override {
        std::lock_guard lock(m_lock);
        events.emplace_back(event);
    }
    void exit(int code) override { note("exit " + std::to_string(code)); }
    int run() override { return 0; }
    bool has_display() const override { return true; }

    std::vector<std::string> taken_ops() {
        std::lock_guard lock(m_lock);
        return std::exchange(ops, {});
    }
    std::vector<std::string> sent_events() {
        std::lock_guard lock(m_lock);
        return events;
    }

    std::optional<std::string> tray_error;
    std::vector<TrayIcon> trays;

private:
    void note(std::string op) {
        std::lock_guard lock(m_lock);
        ops.push_back(std::move(op));
    }
    std::mutex m_lock;
    std::vector<std::string> ops;
    std::vector<std::string> events;
};

const std::vector<std::string> k_shown = {"unminimize main", "show main", "focus main"};

// The roaming data folder points into a temporary folder; the secrets' key
// lives beside it.
class SetupStep : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    // The text copies' folder lies in the profile.
    test::ScopedEnv profile{"USERPROFILE", dir.path().c_str()};
    std::shared_ptr<platform::SecretProtector> secrets =
        std::make_shared<platform::SecretProtector>(dir.path() / "key" / "secret.key");
    std::filesystem::path app_dir = dir.path() / std::string(k_app_identifier);
    std::filesystem::path settings_path = app_dir / "settings.json";
    std::filesystem::path identity_path = app_dir / "identity.json";
    Runtime runtime{1};

    // What was started, in order, and whether the state was shared and the
    // settings saved by then. Nothing really starts: the relay is not ours
    // to reach from a test.
    struct Start {
        std::string what;
        bool shared = false;
        bool settings_saved = false;
    };
    std::vector<Start> starts;

    SetupOptions::Start recorder(Program& parts, std::string what) {
        return [this, &parts, what](asio::any_io_executor, const Program& program) {
            starts.push_back({what, &program == &parts && parts.state != nullptr, std::filesystem::exists(settings_path)});
        };
    }
    Result<void> set_up(RecordingShell& shell, Program& parts, bool minimized = false) {
        SetupOptions options{&runtime, secrets, minimized};
        options.start_server = recorder(parts, "server");
        options.start_bridge = recorder(parts, "bridge");
        options.start_model_refresh = recorder(parts, "model refresh");
        return app_setup(shell, options, parts);
    }
    // A port of 127.0.0.1 that nobody listens on now.
    std::uint16_t free_port() {
        auto probe = http::Listener::bind(runtime.executor(), "127.0.0.1", 0);
        EXPECT_TRUE(probe) << probe.error();
        return probe ? (*probe)->port() : 0;
    }
    // The set-up step, minimized, with the real local API server on 127.0.0.1.
    Result<void> set_up_serving(RecordingShell& shell, Program& parts) {
        SetupOptions options{&runtime, secrets, true};
        options.start_server = [](asio::any_io_executor ex, const Program& program) {
            auto routes = server_routes(program.state, program.stores);
            restart_server(std::move(ex), server_deps(program.state), std::move(routes), "127.0.0.1");
        };
        options.start_bridge = recorder(parts, "bridge");
        return app_setup(shell, options, parts);
    }
    std::shared_ptr<AppState> start(bool minimized = false) {
        auto started = std::make_unique<Started>();
        auto done = set_up(started->shell, started->parts, minimized);
        EXPECT_TRUE(done) << done.error();
        auto state = started->parts.state;
        m_started.push_back(std::move(started));
        return state;
    }
    RecordingShell& last_shell() { return m_started.back()->shell; }
    Program& last_parts() { return m_started.back()->parts; }

    Settings settings_file() {
        auto text = read_file(settings_path);
        EXPECT_TRUE(text) << text.error();
        auto parsed = parse_settings(text.value_or(""), *secrets);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(Settings{});
    }
    Identity identity_file() {
        auto id = read_identity(identity_path, *secrets);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(Identity{});
    }

    void TearDown() override {
        for (auto& started : m_started) app_finish(started->parts);
    }

private:
    struct Started {
        RecordingShell shell;
        Program parts;
    };
    std::vector<std::unique_ptr<Started>> m_started;
};

TEST_F(SetupStep, FirstStartWritesBothFilesFromOneRecordAndShowsTheWindow) {
    ASSERT_FALSE(std::filesystem::exists(app_dir));
    auto state = start();
    ASSERT_TRUE(state);
    auto& shell = last_shell();

    Settings s = state->settings().snapshot();
    // Where the machine has no id, every derived id is a random one.
    if (platform::machine_guid_text()) {
        EXPECT_EQ(s.pc_id, machine_pc_id());
    }
    EXPECT_EQ(s.pc_id.size(), 8u);
    EXPECT_EQ(s.pc_secret.size(), 32u);
    EXPECT_TRUE(s.access_code.starts_with("orvel-"));
    EXPECT_EQ(identity_file(), (Identity{s.pc_id, s.pc_secret, s.access_code}));
    EXPECT_EQ(settings_file(), s);
    EXPECT_EQ(state->settings_path, settings_path);
    EXPECT_EQ(state->secrets, secrets);
    EXPECT_TRUE(state->client);

    // The stored id is already the machine's: nothing to adopt or report.
    EXPECT_TRUE(state->log().entries().empty());
    EXPECT_TRUE(shell.sent_events().empty());

    EXPECT_EQ(last_parts().runtime, &runtime);
    EXPECT_EQ(shell.taken_ops(), k_shown);
    // The server, the bridge, then a model refresh, each finding the state
    // shared and the file saved; the refresh can ask both Claude apps.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].what, "server");
    EXPECT_EQ(starts[1].what, "bridge");
    EXPECT_EQ(starts[2].what, "model refresh");
    EXPECT_TRUE(state->claude_probes.desktop_chats && state->claude_probes.code_answers);
    for (const auto& s : starts) EXPECT_TRUE(s.shared && s.settings_saved) << s.what;

    ASSERT_EQ(shell.trays.size(), 1u);
    const TrayIcon& tray = shell.trays[0];
    EXPECT_EQ(tray.id, "tray");
    EXPECT_EQ(tray.tooltip, "Orvel Desktop");
    ASSERT_EQ(tray.menu.size(), 2u);
    EXPECT_EQ(tray.menu[0].id, "open");
    EXPECT_EQ(tray.menu[0].text, "Open Orvel Desktop");
    EXPECT_EQ(tray.menu[1].id, "quit");
    EXPECT_EQ(tray.menu[1].text, "Quit (stops answering the phone)");
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_EQ(tray.icon.rgba.data(), shell.context().default_window_icon.rgba.data());
    ASSERT_TRUE(tray.on_menu && tray.on_icon);
    tray.on_menu(shell, "open");
    EXPECT_EQ(shell.taken_ops(), k_shown);
}

TEST_F(SetupStep, MinimizedStartShowsOnlyTheTrayIcon) {
    start(true);
    EXPECT_TRUE(last_shell().taken_ops().empty());
    EXPECT_EQ(last_shell().trays.size(), 1u);
}

TEST_F(SetupStep, LostSettingsTakeTheIdBackAndKeepTheNewCode) {
    auto first = start()->settings().snapshot();
    const std::string identity_text = read_file(identity_path).value_or("");
    std::filesystem::remove(settings_path);

    auto second = start()->settings().snapshot();
    EXPECT_EQ(second.pc_id, first.pc_id);
    EXPECT_EQ(second.pc_secret, first.pc_secret);
    EXPECT_NE(second.access_code, first.access_code);
    EXPECT_EQ(settings_file(), second);
    EXPECT_EQ(read_file(identity_path).value_or(""), identity_text) << "identity.json is left as it was";
}

TEST_F(SetupStep, IdentityDecidesTheIdWhileSettingsKeepTheirCode) {
    Settings stored;
    stored.pc_id = "sett2222";
    stored.pc_secret = "settings-secret";
    stored.access_code = "orvel-sett-sett-sett";
    stored.old_ids = {"older111"};
    ASSERT_TRUE(platform::write_file_atomic(settings_path, settings_file_text(stored, *secrets).value()));
    ASSERT_TRUE(write_identity(identity_path, {"idid3333", "identity-secret", "orvel-iden-iden-iden"}, *secrets));

    auto s = start()->settings().snapshot();
    EXPECT_EQ(s.pc_id, "idid3333");
    EXPECT_EQ(s.pc_secret, "identity-secret");
    EXPECT_EQ(s.access_code, "orvel-sett-sett-sett");
    EXPECT_EQ(s.old_ids, std::vector<std::string>{"older111"});
    EXPECT_EQ(settings_file(), s);
}

TEST_F(SetupStep, AnUnreadableSettingsFileIsKeptAsideAndReportedOnce) {
    std::filesystem::create_directories(app_dir);
    std::ofstream(settings_path) << "{\"port\": \"not a number\"}";
    auto state = start();

    auto log = state->log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "err");
    EXPECT_TRUE(log[0].text.starts_with("settings.json couldn't be read")) << log[0].text;
    EXPECT_EQ(last_shell().sent_events(), std::vector<std::string>{"log"});

    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(app_dir))
        kept += e.path().filename().string().starts_with("settings.json.unreadable-");
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(settings_file(), state->settings().snapshot());
}

TEST_F(SetupStep, TheLocalApiServerAnswersOnceSetUp) {
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    Settings stored;
    stored.port = port;
    ASSERT_TRUE(platform::write_file_atomic(settings_path, settings_file_text(stored, *secrets).value()));

    RecordingShell shell;
    Program parts;
    ASSERT_TRUE(set_up_serving(shell, parts));

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(5, 0);
    auto answer = client.Get("/v1");
    for (int i = 0; i < 100 && !answer; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = client.Get("/v1");
    }
    ASSERT_TRUE(answer) << "the server did not answer";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, k_greeting);
    app_finish(parts);
}

// The program's own window asks its models past its own guard: with
// two-step verification on, a caller with the access code alone is refused
// by the local API, while the window's chat answers.
TEST_F(SetupStep, TheWindowsChatAnswersWithTwoStepVerificationOn) {
    test::FakeUpstream ollama([](httplib::Server& s) {
        s.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Hello there"}}]})",
                            "application/json");
        });
    });
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    Settings stored;
    stored.port = port;
    stored.access_code = "orvel-aaaa-bbbb-cccc";
    stored.ollama_url = ollama.url("");
    stored.require_2fa = true;
    stored.totp_secret = "JBSWY3DPEHPK3PXP";
    ASSERT_TRUE(platform::write_file_atomic(settings_path, settings_file_text(stored, *secrets).value()));

    RecordingShell shell;
    Program parts;
    ASSERT_TRUE(set_up_serving(shell, parts));
    ASSERT_TRUE(parts.ask_chat);

    const nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                                 {"model", "ollama/llama3"},
                                 {"orvel_folder", ""},
                                 {"stream", false}};
    httplib::Client phone("127.0.0.1", port);
    phone.set_read_timeout(5, 0);
    auto post = [&] {
        return phone.Post("/v1/chat/completions", {{"Authorization", "Bearer orvel-aaaa-bbbb-cccc"}}, body.dump(),
                          "application/json");
    };
    // The server starts on the runtime: the first tries may find nobody yet.
    auto refused = post();
    for (int i = 0; i < 100 && !refused; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refused = post();
    }
    ASSERT_TRUE(refused) << "the server did not answer";
    EXPECT_EQ(refused->status, 401);

    auto asked = asio::co_spawn(runtime.executor(), parts.ask_chat(body), asio::use_future);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    http::Reply reply = asked.get();
    ASSERT_TRUE(std::holds_alternative<http::Response>(reply));
    const auto& answer = std::get<http::Response>(reply);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["choices"][0]["message"]["content"], "Hello there");
    app_finish(parts);
}

TEST_F(SetupStep, ATrayThatCantBeMadeFailsTheStep) {
    RecordingShell shell;
    Program parts;
    shell.tray_error = "no notification area";
    auto done = set_up(shell, parts);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no notification area");
    EXPECT_TRUE(shell.taken_ops().empty()) << "the window isn't shown after a failed step";
    app_finish(parts);
}

TEST_F(SetupStep, AfterTheLoopEndsNothingReachesTheShell) {
    auto state = start();
    auto& shell = last_shell();
    state->log().info("before");
    app_finish(last_parts());
    state->log().info("after");
    state->events().state_changed();
    EXPECT_EQ(shell.sent_events(), std::vector<std::string>{"log"});
    EXPECT_TRUE(runtime.io().stopped());
}

TEST(AdoptMachinePcId, OnlyAnEmptyIdBecomesTheDerivedOne) {
    struct Case {
        const char* stored;
        const char* derived;
        const char* after;
    };
    const Case cases[] = {
        {"", "derived1", "derived1"},
        {"stored11", "derived1", "stored11"},
        {"", "", ""},
        {"stored11", "", "stored11"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.pc_id = c.stored;
        s.old_ids = {"older111"};
        test::TestState t(s);
        adopt_machine_pc_id(*t.state, c.derived);

        Settings after = t.state->settings().snapshot();
        EXPECT_EQ(after.pc_id, c.after) << c.stored << "/" << c.derived;
        EXPECT_EQ(after.old_ids, s.old_ids);
        bool adopted = std::string(c.stored).empty() && !std::string(c.derived).empty();
        EXPECT_EQ(std::filesystem::exists(t.state->settings_path), adopted);
        std::vector<std::string> names;
        for (const auto& [name, payload] : t.sink->events()) names.push_back(name);
        if (adopted) {
            EXPECT_EQ(names, (std::vector<std::string>{"state-changed", "log"}));
            EXPECT_EQ(t.lines("info"), std::vector<std::string>{"This PC is now known as derived1"});
        } else {
            EXPECT_TRUE(names.empty()) << c.stored << "/" << c.derived;
        }
    }
}

TEST(TrayHandlers, OpenShowsQuitExitsWithZeroAndOtherIdsDoNothing) {
    RecordingShell shell;
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"open", k_shown},
        {"quit", {"exit 0"}},
        {"", {}},
        {"Open", {}},
        {"quit ", {}},
        {"Open Orvel Desktop", {}},
    };
    for (const auto& [id, ops] : cases) {
        on_tray_menu(shell, id);
        EXPECT_EQ(shell.taken_ops(), ops) << "[" << id << "]";
    }
}

TEST(TrayHandlers, OnlyALeftClickReleasedShowsTheWindow) {
    using E = TrayIconEvent;
    RecordingShell shell;
    struct Case {
        E event;
        bool shows;
    };
    const Case cases[] = {
        {{E::Kind::click, E::Button::left, E::State::up}, true},
        {{E::Kind::click, E::Button::left, E::State::down}, false},
        {{E::Kind::click, E::Button::right, E::State::up}, false},
        {{E::Kind::click, E::Button::middle, E::State::up}, false},
        {{E::Kind::double_click, E::Button::left, E::State::up}, false},
        {{E::Kind::enter, E::Button::left, E::State::up}, false},
        {{E::Kind::move, E::Button::left, E::State::up}, false},
        {{E::Kind::leave, E::Button::left, E::State::up}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        on_tray_icon(shell, cases[i].event);
        EXPECT_EQ(shell.taken_ops(), cases[i].shows ? k_shown : std::vector<std::string>{}) << "case " << i;
    }
}

TEST(TrayIconDeathTest, AMissingWindowIconIsABrokenInvariant) {
    AppContext context = app_context();
    context.default_window_icon = AppIcon{};
    EXPECT_DEATH(make_tray_icon(context), "app icon");
}

}  // namespace
}  // namespace orvel
