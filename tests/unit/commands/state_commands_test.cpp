// The window's state object and its settings form.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "app/orvel_folders.hpp"
#include "commands/state_commands.hpp"
#include "links/inbox.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

// Builds a complete save_settings patch as the form would send it, with blanks and trailing
// slashes left in the text fields. Its default port, use_bridge and bridge_url equal those of
// stored(), so saving it unchanged must restart nothing.
Json form(std::uint64_t port = 8787) {
    return {{"port", port},
            {"openai_key", " sk-1 "},
            {"ollama_url", "  http://box:11434///  "},
            {"use_openai", true},
            {"use_ollama", false},
            {"use_chatgpt", true},
            {"use_bridge", true},
            {"bridge_url", "https://relay.example/bridge"},
            {"use_claude_desktop", false},
            {"claude_reply_dir", " /tmp/replies "},
            {"claude_cli_dir", "\t/tmp/cli\n"},
            {"keep_text_copies", false}};
}

// The settings each test starts from. pc_id and access_code have no place in the form, so they
// show whether a save leaves other fields alone.
Settings stored() {
    Settings s;
    s.port = 8787;
    s.pc_id = "k3x9m2q7";
    s.access_code = "orvel-aaaa-bbbb-cccc";
    s.bridge_url = "https://relay.example/bridge";
    s.use_bridge = true;
    return s;
}

class StateCommands : public test::CommandFixture {
public:
    StateCommands() : CommandFixture(stored()) {}

    // The patch goes under its own argument name, which is also the name that reading errors quote
    // back.
    Result<nlohmann::ordered_json> save(Json patch) { return call("save_settings", {{"patch", std::move(patch)}}); }
    // Polls up to 500 times with 10 ms between, about 5 s in all, and returns early once n
    // refreshes are counted. Running out of time isn't reported here, so the caller must still
    // check the count.
    void wait_for_refreshes(int n) {
        for (int i = 0; i < 500 && model_refreshes < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(StateCommands, StateHasItsKeysInTheWindowsOrder) {
    t.state->models().set_list({{"ollama/llama3", "ollama", false}});
    t.state->models().set_backend_statuses({{"ollama", "1 model"}, {"chatgpt", "Not signed in"}});
    t.state->bridge().set_status("Connected");
    // Fixed adapters keep the result independent of the machine. The loopback one is there to be
    // left out of the addresses.
    context.services.adapters = [] {
        return Result<std::vector<platform::AdapterAddress>>(
            std::vector<platform::AdapterAddress>{{"lo", "127.0.0.1", false}, {"wlan0", "192.168.1.20", false}});
    };
    auto state = call("get_state");
    ASSERT_TRUE(state);
    // An ordered_json object iterates in insertion order, so this list catches a moved key as well
    // as an added or lost one.
    std::vector<std::string> keys;
    for (const auto& item : state->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "port", "access_code", "openai_key", "ollama_url", "use_openai", "use_ollama", "use_chatgpt",
                        "use_bridge", "bridge_url", "bridge_status", "pc_id", "email", "account_email",
                        "use_claude_desktop", "claude_reply_dir", "claude_cli_dir", "keep_text_copies", "chats_dir",
                        "require_2fa", "devices", "chatgpt_email", "addresses", "server", "models", "backends",
                        "autostart", "keep_running", "version", "system", "inbox_dir"}));
    EXPECT_EQ((*state)["bridge_status"], "Connected");
    // The URL joins the adapter's address, the stored port 8787 and "/v1". The raw string needs
    // the delimiter j because the label's closing bracket and quote would otherwise end it.
    EXPECT_EQ((*state)["addresses"].dump(), R"j([{"url":"http://192.168.1.20:8787/v1","label":"Home network (wlan0)"}])j");
    EXPECT_EQ((*state)["models"].dump(), R"([{"id":"ollama/llama3","backend":"ollama","enabled":false}])");
    // The statuses were set with ollama first and come out sorted by name.
    EXPECT_EQ((*state)["backends"].dump(), R"({"chatgpt":"Not signed in","ollama":"1 model"})");
    // stored() names no reply folder, and the state then shows the attachments folder in its
    // place.
    EXPECT_EQ((*state)["claude_reply_dir"], attachments_dir("").string());
    EXPECT_EQ((*state)["autostart"], false);
    EXPECT_EQ((*state)["system"], "linux");
    EXPECT_EQ((*state)["inbox_dir"], inbox_dir().string());
}

TEST_F(StateCommands, VerifiedPhonesLeaveOutTheirTokenHash) {
    (void)t.state->settings().change([](Settings& s) { s.devices = {{"d1", "Pixel", "secret-hash", 5, 9}}; });
    auto state = call("get_state");
    ASSERT_TRUE(state);
    // Comparing the whole text means that any further field of a device, not just the hash, fails
    // the test.
    EXPECT_EQ((*state)["devices"].dump(), R"([{"id":"d1","name":"Pixel","added":5,"last_used":9}])");
}

// The counter proves the short cut: two reads with the setting off make two queries. The third,
// with it on, gives true although task_exists is false, and the count stays at 2.
TEST_F(StateCommands, KeepRunningAsksTheSystemOnlyWhenTheSettingIsOff) {
    task_exists = true;
    EXPECT_EQ((*call("get_state"))["keep_running"], true);
    EXPECT_EQ(task_queries, 1);
    task_exists = false;
    EXPECT_EQ((*call("get_state"))["keep_running"], false);
    (void)t.state->settings().change([](Settings& s) { s.keep_running = true; });
    EXPECT_EQ((*call("get_state"))["keep_running"], true);
    EXPECT_EQ(task_queries, 2);
}

TEST_F(StateCommands, ChatgptEmailComesFromTheIdTokenWhenSignedIn) {
    // A token without an e-mail claim gives the empty text, never null.
    (void)t.state->settings().change([](Settings& s) { s.chatgpt = Tokens{"a", "r", "not-a-token", "acc", 0}; });
    EXPECT_EQ((*call("get_state"))["chatgpt_email"], "");
}

TEST_F(StateCommands, SaveNormalisesAndStoresTheForm) {
    ASSERT_TRUE(save(form()));
    auto s = t.state->settings().snapshot();
    EXPECT_EQ(s.openai_key, "sk-1");
    EXPECT_EQ(s.ollama_url, "http://box:11434");
    EXPECT_FALSE(s.use_ollama);
    EXPECT_FALSE(s.use_claude_desktop);
    EXPECT_EQ(s.claude_reply_dir, "/tmp/replies");
    EXPECT_EQ(s.claude_cli_dir, "/tmp/cli");
    EXPECT_FALSE(s.keep_text_copies);
    EXPECT_EQ(s.pc_id, "k3x9m2q7");  // fields outside the form stay
    EXPECT_EQ(s.access_code, "orvel-aaaa-bbbb-cccc");
    // The whole form counts as one change, however many fields differ.
    EXPECT_EQ(state_changes(), 1);
    EXPECT_TRUE(t.state->log().entries().empty());
    // The file holds it too.
    auto text = read_file(t.state->settings_path);
    ASSERT_TRUE(text);
    // The closing quote is part of the search, so the address must have lost its slashes in the
    // file too.
    EXPECT_NE(text->find("http://box:11434\""), std::string::npos);
}

TEST_F(StateCommands, AddressesLoseBlanksOnceThenTrailingSlashes) {
    struct Case {
        std::string given, ollama, bridge;
    };
    const std::vector<Case> cases = {
        {" /// ", "http://localhost:11434", Settings{}.bridge_url},
        {"  http://h:1/// ", "http://h:1", "http://h:1"},
        {"http://h:1 ///", "http://h:1 ", "http://h:1 "},
    };
    for (const auto& c : cases) {
        auto patch = form();
        patch["ollama_url"] = c.given;
        patch["bridge_url"] = c.given;
        ASSERT_TRUE(save(patch));
        EXPECT_EQ(t.state->settings().snapshot().ollama_url, c.ollama) << c.given;
        EXPECT_EQ(t.state->settings().snapshot().bridge_url, c.bridge) << c.given;
    }
}

// Two different checks refuse a port: 1023 fits a u16 and fails the range rule, while 70000
// already fails when the patch is read.
TEST_F(StateCommands, PortRuleAndReaderLimits) {
    auto before = t.state->settings().snapshot();
    auto refused = save(form(1023));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pick a port from 1024 to 65535.");
    auto too_big = save(form(70000));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(),
              "invalid args `patch` for command `save_settings`: invalid value: integer `70000`, expected u16");
    // A refused save must leave no trace: same settings, no change notice, no restart.
    EXPECT_EQ(t.state->settings().snapshot(), before);
    EXPECT_EQ(state_changes(), 0);
    EXPECT_EQ(server_restarts + bridge_restarts, 0);
    // Both ends of the range are allowed.
    for (std::uint64_t port : {1024u, 65535u}) {
        ASSERT_TRUE(save(form(port)));
        EXPECT_EQ(t.state->settings().snapshot().port, port);
    }
}

TEST_F(StateCommands, RestartsOnlyWhatChanged) {
    struct Step {
        // The counts are running totals since the start of the test, not the restarts of one step.
        Json patch;
        int servers, bridges;
    };
    auto same = form();
    auto slashes = form();
    // Normalises to the stored address, so the comparison must come after the clean-up or this
    // save would restart the bridge.
    slashes["bridge_url"] = "  https://relay.example/bridge// ";
    auto new_port = form(9000);
    auto bridge_off = form(9000);
    bridge_off["use_bridge"] = false;
    auto new_relay = form(9000);
    new_relay["use_bridge"] = false;
    new_relay["bridge_url"] = "https://other.example";
    // A new port restarts the server alone. Switching the bridge off restarts the bridge, and so
    // does a new address while it is off. Saving the same patch again adds nothing.
    const std::vector<Step> steps = {
        {same, 0, 0}, {slashes, 0, 0}, {new_port, 1, 0}, {bridge_off, 1, 1}, {new_relay, 1, 2}, {new_relay, 1, 2}};
    int n = 0;
    for (const auto& step : steps) {
        ASSERT_TRUE(save(step.patch));
        ++n;
        EXPECT_EQ(server_restarts, step.servers) << "after save " << n;
        EXPECT_EQ(bridge_restarts, step.bridges) << "after save " << n;
    }
    // The model list is refreshed after every save.
    wait_for_refreshes(n);
    EXPECT_EQ(model_refreshes, n);
}

TEST(PatchReader, TakesObjectsAndArraysInFieldOrder) {
    // Values are taken by position. The seventh, use_bridge, is false between two others that
    // would give a different answer if the order slipped by one place to the left.
    Json array = {8787, "k", "u", true, false, true, false, "b", true, "r", "c", true};
    auto from_array = read_patch(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->values.claude_cli_dir, "c");
    EXPECT_FALSE(from_array->values.use_bridge);
    EXPECT_EQ(read_patch(Json::array({8787})).error(), "invalid length 1, expected struct Patch with 12 elements");
    array.push_back(1);
    EXPECT_EQ(read_patch(array).error(), "invalid length 13, expected struct Patch with 12 elements");

    Json object = form();
    object.erase("claude_cli_dir");
    // For an object, a missing claude_cli_dir reads as empty text and an unknown key is ignored,
    // whereas an array must have exactly 12 elements.
    object["other"] = 1;
    auto from_object = read_patch(object);
    ASSERT_TRUE(from_object);
    EXPECT_EQ(from_object->values.claude_cli_dir, "");
    object["use_openai"] = "yes";
    EXPECT_EQ(read_patch(object).error(), "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(read_patch(nullptr).error(), "invalid type: null, expected struct Patch");
}

}  // namespace
}  // namespace orvel
