// The quick commands: what each changes, saves, announces and logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>

#include "core/files.hpp"
#include "app/twofa.hpp"
#include "links/drive_store.hpp"
#include "links/machines.hpp"
#include "backends/deps.hpp"
#include "backends/models.hpp"
#include "commands/quick_commands.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_task.hpp"
#include "support/stepping_clock.hpp"
#include "unit/commands/command_fixture.hpp"
#include "unit/commands/qr_reader.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

class QuickCommands : public test::CommandFixture {
public:
    QuickCommands() : CommandFixture(test::a_pc(), clock) {}

    std::string settings_file() { return read_file(t.state->settings_path).value_or(""); }
    // The current code of a Base32 secret.
    std::string code_of(const std::string& secret) {
        return hotp_code(*base32_decode(secret), std::uint64_t(std::time(nullptr) / 30));
    }

    // Shared by the tests: it is handed to the base before members exist.
    static inline std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
};

TEST_F(QuickCommands, SetModelEnabledChangesTheListAndTheFirstModel) {
    t.state->models().set_list({{"ollama/a", "ollama", true}, {"ollama/a", "ollama", true}});
    ASSERT_TRUE(call("set_model_enabled", {{"id", "ollama/a"}, {"enabled", false}}));
    ASSERT_TRUE(call("set_model_enabled", {{"id", "nobody/x"}, {"enabled", false}}));
    EXPECT_EQ(t.state->settings().snapshot().disabled, (std::vector<std::string>{"ollama/a", "nobody/x"}));
    EXPECT_EQ(t.state->models().list(),
              (std::vector<ModelEntry>{{"ollama/a", "ollama", false}, {"ollama/a", "ollama", true}}));
    EXPECT_EQ(state_changes(), 4);  // saved, then the model list: twice per call
    EXPECT_NE(settings_file().find("nobody/x"), std::string::npos);

    (void)t.state->settings().change([](Settings& s) { s.disabled = {"m", "ollama/a", "m"}; });
    ASSERT_TRUE(call("set_model_enabled", {{"id", "m"}, {"enabled", true}}));
    EXPECT_EQ(t.state->settings().snapshot().disabled, (std::vector<std::string>{"ollama/a"}));
    EXPECT_TRUE(t.lines("info").empty());
}

// Runs `hook` once, at the first "state-changed" after it was set.
class HookedSink : public RecordingEventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        RecordingEventSink::emit(event, payload);
        if (event != "state-changed") return;
        std::function<void()> hook;
        {
            std::lock_guard lock(m_lock);
            hook = std::exchange(m_hook, nullptr);
        }
        if (hook) hook();
    }
    void on_next_change(std::function<void()> hook) {
        std::lock_guard lock(m_lock);
        m_hook = std::move(hook);
    }

private:
    std::mutex m_lock;
    std::function<void()> m_hook;
};

TEST_F(QuickCommands, ASwitchDuringAModelRefreshStays) {
    // A state whose refresh finds only Claude Code's models, with no network.
    test::TempDir dir;
    auto sink = std::make_shared<HookedSink>();
    Settings settings;
    settings.use_openai = settings.use_ollama = settings.use_chatgpt = settings.use_claude_desktop = false;
    auto state = make_app_state(sink, dir.path() / "settings.json", nullptr, settings, test::temp_secrets(dir.path()));
    state->claude_probes.code_answers = [] { return true; };
    CommandContext switching{command_deps(state, CommandServices{}), runtime, shell};
    auto refresh = [&] { test::run_task(runtime, refresh_model_list(backend_deps(state))); };
    auto opus = [&] {
        for (const auto& m : state->models().list())
            if (m.id == "claude-cli/opus") return std::optional<bool>(m.enabled);
        return std::optional<bool>();
    };
    refresh();
    ASSERT_EQ(opus(), true);

    // The switch comes while the refresh stores what it found.
    for (bool enabled : {false, true}) {
        sink->on_next_change([&] {
            test::Answers answers;
            invoke_handler(commands, switching, "set_model_enabled",
                           {{"id", "claude-cli/opus"}, {"enabled", enabled}}, answers.reply());
        });
        refresh();
        EXPECT_EQ(opus(), enabled) << "the refresh undid the switch";
        auto disabled = state->settings().snapshot().disabled;
        EXPECT_EQ(std::count(disabled.begin(), disabled.end(), "claude-cli/opus"), enabled ? 0 : 1);
        // And the next refresh keeps it.
        refresh();
        EXPECT_EQ(opus(), enabled);
    }
}

TEST_F(QuickCommands, NewAccessCodeAndSignOutsSaveAnnounceAndLog) {
    auto before = settings_file();
    ASSERT_TRUE(call("new_access_code"));
    auto code = t.state->settings().snapshot().access_code;
    EXPECT_NE(code, "orvel-aaaa-bbbb-cccc");
    EXPECT_EQ(code.rfind("orvel-", 0), 0u);
    EXPECT_NE(settings_file(), before);  // saved (the code itself is kept sealed)

    (void)t.state->settings().change([](Settings& s) {
        s.chatgpt = Tokens{"a", "r", "i", "acc", 1};
        s.account_token = "tok";
        s.account_email = "me@example.com";
    });
    t.sink->clear();
    ASSERT_TRUE(call("chatgpt_sign_out"));
    ASSERT_TRUE(call("account_sign_out"));
    ASSERT_TRUE(call("account_sign_out"));  // not signed in: saved and announced all the same
    auto s = t.state->settings().snapshot();
    EXPECT_FALSE(s.chatgpt);
    EXPECT_EQ(s.account_token, "");
    EXPECT_EQ(s.account_email, "");
    EXPECT_EQ(state_changes(), 3);
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{std::string(k_new_code_line), "Signed out of ChatGPT"}));
    for (int i = 0; i < 500 && model_refreshes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(model_refreshes, 1);
}

TEST_F(QuickCommands, GoogleDriveClientAndSignOut) {
    EXPECT_EQ(call("gdrive_status")->dump(), R"([false,""])");
    ASSERT_TRUE(call("gdrive_save_client", {{"id", "  client-1 "}, {"secret", "\tshh "}}));
    auto store = context.services.drive->read();
    EXPECT_EQ(store.client_id, "client-1");
    EXPECT_EQ(store.client_secret, "shh");
    EXPECT_EQ(call("gdrive_status")->dump(), R"([true,""])");

    auto signed_in = [&] {
        (void)context.services.drive->change([](gdrive::Store& s) {
            s.refresh = "r";
            s.access = "a";
            s.expires_at = 77;
            s.email = "me@example.com";
            return true;
        });
    };
    signed_in();
    EXPECT_EQ(call("gdrive_status")->dump(), R"([true,"me@example.com"])");
    ASSERT_TRUE(call("gdrive_save_client", {{"id", "client-1"}, {"secret", "new"}}));
    EXPECT_EQ(context.services.drive->read().refresh, "r");  // same client keeps the sign-in
    ASSERT_TRUE(call("gdrive_save_client", {{"id", "client-2"}, {"secret", "new"}}));
    store = context.services.drive->read();
    EXPECT_EQ(store.refresh + store.access + store.email, "");
    EXPECT_EQ(store.expires_at, 77);

    signed_in();
    ASSERT_TRUE(call("gdrive_sign_out"));
    store = context.services.drive->read();
    EXPECT_EQ(store.refresh + store.access + store.email, "");
    EXPECT_EQ(store.client_id, "client-2");
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{"Signed out of Google Drive"}));
    EXPECT_EQ(state_changes(), 0);
}

// Each command that changes the settings or the Google Drive store, on a disk
// that takes no more: it answers why, and nothing of it is in force, saved,
// told to the window or logged.
TEST_F(QuickCommands, StoreCommandsOnAFullDiskChangeNothing) {
    t.state->models().set_list({{"ollama/a", "ollama", true}});
    ASSERT_TRUE(t.state->settings().commit([](Settings& s) {
        s.chatgpt = Tokens{"a", "r", "i", "acc", 1};
        s.account_token = "tok";
        s.account_email = "me@example.com";
        s.require_2fa = true;
        s.totp_secret = "GEZDGNBVGY3TQOJQ";
        s.devices = {{"d1", "A", "h", 1, 2}};
    }));
    ASSERT_TRUE(call("gdrive_save_client", {{"id", "client-1"}, {"secret", "shh"}}));
    const std::string drive_not_saved =
        "Orvel Desktop couldn't save the Google Drive settings, so they are as they were. Make room on the disk and "
        "try again.";
    struct Case {
        std::string command;
        Json args;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"new_access_code", Json::object(), settings_not_saved_text("the access code is still the one phones use now")},
        {"twofa_disable", Json::object(), settings_not_saved_text("two-step verification is still on")},
        {"account_sign_out", Json::object(), settings_not_saved_text("this PC is still signed in to your Orvel account")},
        {"chatgpt_sign_out", Json::object(), settings_not_saved_text("this PC is still signed in to ChatGPT")},
        {"remove_device", {{"id", "d1"}}, settings_not_saved_text("the phone is still verified")},
        {"set_model_enabled", {{"id", "ollama/a"}, {"enabled", false}}, settings_not_saved_text("the model is still on")},
        {"gdrive_save_client", {{"id", "client-2"}, {"secret", "new"}}, drive_not_saved},
        {"gdrive_sign_out", Json::object(), drive_not_saved},
    };
    const Settings before = t.state->settings().snapshot();
    const std::string file_before = settings_file();
    const auto models_before = t.state->models().list();
    t.sink->clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        test::FileSizeLimit full(16);
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.failure);
    }
    EXPECT_EQ(t.state->settings().snapshot(), before);
    EXPECT_EQ(settings_file(), file_before);
    EXPECT_EQ(t.state->models().list(), models_before);
    EXPECT_EQ(context.services.drive->read().client_id, "client-1");
    EXPECT_EQ(state_changes(), 0);
    EXPECT_TRUE(t.lines("info").empty());
    EXPECT_EQ(model_refreshes, 0);

    // With room again each goes through.
    for (const auto& c : cases) EXPECT_TRUE(call(c.command, c.args)) << c.command;
    EXPECT_EQ(t.state->models().list(), (std::vector<ModelEntry>{{"ollama/a", "ollama", false}}));
    EXPECT_NE(t.state->settings().snapshot().access_code, before.access_code);
}

// Turning two-step verification on while the settings can't be saved leaves
// it off, and the secret pending, so the next code with room turns it on.
TEST_F(QuickCommands, TwoStepTurnedOnOnAFullDiskStaysOffAndCanBeTriedAgain) {
    auto setup = call("twofa_setup");
    ASSERT_TRUE(setup);
    const auto secret = (*setup)["secret"].get<std::string>();
    const std::string file_before = settings_file();
    {
        test::FileSizeLimit full(16);
        auto answer = call("twofa_enable", {{"code", code_of(secret)}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), settings_not_saved_text("two-step verification is still off"));
    }
    EXPECT_FALSE(t.state->settings().snapshot().require_2fa);
    EXPECT_EQ(settings_file(), file_before);
    EXPECT_TRUE(t.lines("info").empty());
    ASSERT_TRUE(call("twofa_enable", {{"code", code_of(secret)}}));
    EXPECT_TRUE(t.state->settings().snapshot().require_2fa);
}

TEST_F(QuickCommands, LogsAreReadOldestFirstAndCleared) {
    t.state->log().info("one");
    t.state->log().add("err", "two");
    auto logs = call("get_logs");
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[1].dump(), R"({"time":")" + (*logs)[1]["time"].get<std::string>() + R"(","kind":"err","text":"two"})");
    ASSERT_TRUE(call("clear_logs"));
    EXPECT_EQ(call("get_logs")->dump(), "[]");
}

TEST_F(QuickCommands, TwoStepSetUpNeedsTheNewestSecretsCode) {
    EXPECT_EQ(call("twofa_enable", {{"code", "123456"}}).error(), "Start again: click Turn on.");
    auto before = settings_file();
    auto first = call("twofa_setup");
    auto second = call("twofa_setup");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->begin().key(), "secret");
    auto secret = (*second)["secret"].get<std::string>();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(settings_file(), before);
    EXPECT_EQ(state_changes(), 0);

    (void)t.state->settings().change([](Settings& s) { s.devices = {{"d", "Phone", "h", 1, 2}}; });
    auto old_code = code_of((*first)["secret"]);
    if (old_code != code_of(secret)) {
        EXPECT_EQ(call("twofa_enable", {{"code", old_code}}).error(),
                  "That code doesn't match. Use the newest code for Orvel Desktop in your authenticator app.");
    }
    ASSERT_TRUE(call("twofa_enable", {{"code", code_of(secret)}}));
    auto s = t.state->settings().snapshot();
    EXPECT_TRUE(s.require_2fa);
    EXPECT_EQ(s.totp_secret, secret);
    EXPECT_TRUE(s.devices.empty());
    EXPECT_EQ(call("twofa_enable", {{"code", code_of(secret)}}).error(), "Start again: click Turn on.");

    ASSERT_TRUE(call("twofa_disable"));
    s = t.state->settings().snapshot();
    EXPECT_FALSE(s.require_2fa);
    EXPECT_EQ(s.totp_secret, "");
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                   "Two-step verification is on: each phone must be verified once with a code",
                                   "Two-step verification is off"}));
}

TEST_F(QuickCommands, AnAuthenticatorReadsTheKeyAndItsCodesTurnVerificationOn) {
    ASSERT_TRUE(test::have_qr_readers()) << "zbar-tools and librsvg2-bin come with scripts/install-deps";
    auto setup = call("twofa_setup");
    ASSERT_TRUE(setup);
    auto secret = (*setup)["secret"].get<std::string>();
    auto uri = test::decode_with_zbar((*setup)["qr_svg"].get<std::string>());
    EXPECT_EQ(uri, "otpauth://totp/Orvel%20Desktop:k3x9m2q7?secret=" + secret +
                       "&issuer=Orvel%20Desktop&digits=6&period=30");
    auto code = platform::run_process({{"oathtool", "--totp", "-b", secret}, std::nullopt, std::chrono::seconds(20)});
    ASSERT_TRUE(code && code->exit_code == 0) << (code ? code->err : code.error());
    std::string digits = code->out.substr(0, code->out.find('\n'));
    ASSERT_TRUE(call("twofa_enable", {{"code", digits}}));
    EXPECT_TRUE(t.state->settings().snapshot().require_2fa);
}

TEST_F(QuickCommands, RemoveDeviceLogsOnlyWhenAPhoneWentButAlwaysSaves) {
    (void)t.state->settings().change([](Settings& s) { s.devices = {{"d1", "A", "h", 1, 2}, {"d2", "B", "h", 1, 2}}; });
    t.sink->clear();
    ASSERT_TRUE(call("remove_device", {{"id", "nobody"}}));
    EXPECT_EQ(state_changes(), 1);
    EXPECT_TRUE(t.lines("info").empty());
    ASSERT_TRUE(call("remove_device", {{"id", "d1"}}));
    EXPECT_EQ(t.state->settings().snapshot().devices.size(), 1u);
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{"Removed a verified phone"}));
}

TEST_F(QuickCommands, PeerRequestsExpireAtFiveMinutes) {
    const auto now = clock->now_ms();
    context.services.links->add_request({"old", "Old PC", "c", "10.0.0.2:8787", now - 300'000}, now - 300'000);
    context.services.links->add_request({"new", "New PC", "c", "10.0.0.3:8787", now - 299'999}, now - 299'999);
    EXPECT_EQ(call("peer_requests")->dump(),
              R"([{"pc":"new","name":"New PC","reach":"10.0.0.3:8787","at":)" + std::to_string(now - 299'999) + "}]");
    EXPECT_FALSE(context.services.links->take_request("old"));  // dropped from the shared list itself
}

TEST_F(QuickCommands, ForgetPcAndUnlinkDevice) {
    ASSERT_TRUE(context.services.machines->add(*t.state->clock, t.state->log(), "Laptop", "10.0.0.2", "orvel-x"));
    EXPECT_EQ(*call("forget_pc", {{"name", " laptop "}}), true);
    EXPECT_EQ(*call("forget_pc", {{"name", "laptop"}}), false);

    EXPECT_EQ(call("unlink_device", {{"id", "nobody"}}).error(), "That device isn't linked any more.");
    t.state->devices().update([](devices::Store& store) {
        store.devices = {{"p1", "Pixel", 1, 2}};
        return true;
    });
    t.sink->clear();
    ASSERT_TRUE(call("unlink_device", {{"id", "p1"}}));
    EXPECT_TRUE(t.state->devices().list().empty());
    EXPECT_EQ(t.state->devices().read().blocked, (std::vector<std::string>{"p1"}));
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{"Pixel was unlinked from this PC"}));
    EXPECT_EQ(state_changes(), 0);
}

// Unlinking a device from the window takes its verified-phone token with it,
// in the settings file too, and leaves the other phones' tokens.
TEST_F(QuickCommands, UnlinkDeviceTakesItsVerifiedPhoneToken) {
    EXPECT_TRUE(t.state->settings().change([](Settings& s) {
        s.devices = {Device{"v1", "Pixel", "hash-1", 1, 2, "p1"}, Device{"v2", "Tablet", "hash-2", 1, 2, "p2"}};
    }));
    ASSERT_TRUE(t.state->devices().update([](devices::Store& store) {
        store.devices = {{"p1", "Pixel", 1, 2}, {"p2", "Tablet", 1, 2}};
        return true;
    }));
    ASSERT_TRUE(call("unlink_device", {{"id", "p1"}}));
    const std::vector<Device> left{Device{"v2", "Tablet", "hash-2", 1, 2, "p2"}};
    EXPECT_EQ(t.state->settings().snapshot().devices, left);
    auto saved = parse_settings(settings_file(), *t.state->secrets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->devices, left);
    EXPECT_EQ(t.state->devices().read().blocked, (std::vector<std::string>{"p1"}));
}

// A phone unlinked while devices.json can't be written is still linked, and
// the window hears that, not that the phone was gone already.
TEST_F(QuickCommands, UnlinkDeviceOnAFullDiskKeepsTheDeviceAndSaysWhy) {
    ASSERT_TRUE(t.state->devices().update([](devices::Store& store) {
        store.devices = {{"p1", "Pixel", 1, 2}};
        return true;
    }));
    const auto before = t.state->devices().read();
    {
        test::FileSizeLimit full(16);
        auto answer = call("unlink_device", {{"id", "p1"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), k_device_not_unlinked);
    }
    EXPECT_EQ(t.state->devices().read(), before);
    EXPECT_TRUE(t.lines("info").empty());
    ASSERT_TRUE(call("unlink_device", {{"id", "p1"}}));
    EXPECT_EQ(t.state->devices().read().blocked, (std::vector<std::string>{"p1"}));
}

TEST(ListPictures, ListsPicturesNewestFirst) {
    test::TempDir dir;
    EXPECT_TRUE(list_pictures(dir.path() / "missing").empty());
    auto make = [&](const std::string& name, int minutes_ago, std::string bytes = "x") {
        std::ofstream(dir.path() / name) << bytes;
        std::filesystem::last_write_time(dir.path() / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    };
    make("old.jpg", 30);
    make("NEW.PNG", 1, "12345");
    make("note.jpeg.txt", 0);
    make("anim.gif", 10);
    make("noext", 0);
    std::filesystem::create_directories(dir.path() / "folder.webp");
    std::filesystem::last_write_time(dir.path() / "folder.webp",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(20));
    auto pictures = list_pictures(dir.path());
    std::vector<std::string> names;
    for (const auto& p : pictures) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"NEW.PNG", "anim.gif", "folder.webp", "old.jpg"}));
    EXPECT_EQ(pictures[0].size, 5u);
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(double(pictures[0].when), double(now_ms - 60'000), 5'000.0);
}

// The start at login on a disk that takes no more: the switch answers why in
// plain words and the log keeps the system's text, no entry is left, and the
// window's state shows the switch off.
TEST_F(QuickCommands, SetAutostartOnAFullDiskLeavesNoEntryAndSaysWhy) {
    test::TempDir config;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().c_str());
    ShellParts parts{app_context()};
    parts.autostart = std::make_shared<platform::Autostart>("orvel-test", "Orvel Desktop",
                                                            std::vector<std::string>{"--minimized"});
    HeadlessShell with_autostart{std::move(parts)};
    CommandContext switching{context.deps, runtime, with_autostart, context.services};
    auto set = [&](bool on) {
        test::Answers answers;
        invoke_handler(commands, switching, "set_autostart", {{"on", on}}, answers.reply());
        EXPECT_EQ(answers.count(), 1u);
        return answers.got.empty() ? fail("no answer") : answers.got.front();
    };
    auto shown_on = [&] {
        test::Answers answers;
        invoke_handler(commands, switching, "get_state", Json::object(), answers.reply());
        return answers.count() == 1 && answers.got.front() && (*answers.got.front())["autostart"] == true;
    };
    {
        test::FileSizeLimit full(16);
        auto answer = set(true);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Couldn't set Orvel to start at login: the disk is full.");
    }
    EXPECT_FALSE(shown_on());
    EXPECT_TRUE(std::filesystem::is_empty(config.path() / "autostart"));
    ASSERT_EQ(t.lines("err").size(), 1u);
    EXPECT_NE(t.lines("err")[0].find("File too large"), std::string::npos) << t.lines("err")[0];

    ASSERT_TRUE(set(true));
    EXPECT_TRUE(shown_on());
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(shown_on());
}

TEST_F(QuickCommands, SetAutostartSaysSoWhenThereIsNone) {
    auto answer = call("set_autostart", {{"on", true}});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
}

}  // namespace
}  // namespace orvel
