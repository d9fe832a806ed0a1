#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "links/machines.hpp"
#include "platform/secrets.hpp"
#include "support/damaged_store.hpp"
#include "support/link_stores.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;

class MachinesTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return machines_path(t.state->settings_path); }
    void write_raw(const std::string& text) { std::ofstream(file()) << text; }
    std::string raw() const { return read_file(file()).value_or(""); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& m : machines->read()) out.push_back(m.name);
        return out;
    }

    LinksDeps deps() const { return links_deps(t.state, {.machines = machines}); }

    test::TestState t;
    std::shared_ptr<MachinesStore> machines = test::machines_store(*t.state);
};

TEST(MachineBaseUrl, PcIdsGoThroughTheRelayAddressesGetTheDefaults) {
    const std::string relay = "https://relay.test/";
    struct Case {
        std::string reach, url;
    };
    const Case cases[] = {
        {"abc12345", "https://relay.test/p/abc12345/v1"},
        {"office1", "https://relay.test/p/office1/v1"},
        {"  office1/ ", "https://relay.test/p/office1/v1"},
        {std::string(32, 'a'), "https://relay.test/p/" + std::string(32, 'a') + "/v1"},
        {std::string(33, 'a'), "http://" + std::string(33, 'a') + ":8787/v1"},
        {"abcde", "http://abcde:8787/v1"},
        {"Office1", "http://Office1:8787/v1"},
        {"office-1", "http://office-1:8787/v1"},
        {"192.168.1.20", "http://192.168.1.20:8787/v1"},
        {"192.168.1.20:9000", "http://192.168.1.20:9000/v1"},
        {"http://192.168.1.20", "http://192.168.1.20/v1"},
        {"https://10.0.0.7/v1/", "https://10.0.0.7/v1"},
        {"HTTPS://10.0.0.7", "http://HTTPS://10.0.0.7/v1"},
        {"ftp://host", "http://ftp://host/v1"},
        {"10.0.0.7/api", "http://10.0.0.7/api/v1"},
        {"10.0.0.7:9000/v1", "http://10.0.0.7:9000/v1"},
        {"pc.local", "http://pc.local:8787/v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(machine_base_url(c.reach, relay), c.url) << c.reach;
}

TEST_F(MachinesTest, CodesAreSealedInTheFileAndOpenInMemory) {
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Work PC", "192.168.1.5:8787", "orvel-aaaa-bbbb-cccc"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Laptop", "office1", "orvel-dddd-eeee-ffff"));
    const std::string text = raw();
    EXPECT_EQ(text.find("orvel-aaaa"), std::string::npos);
    EXPECT_EQ(text.find("orvel-dddd"), std::string::npos);
    auto doc = json::parse(text);
    ASSERT_EQ(doc.size(), 2u);
    // Written field by field: name, reach, code, one key a line.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "reach", "code"}));
    EXPECT_TRUE(platform::SecretProtector::is_protected(doc[0]["code"].get<std::string>()));
    EXPECT_NE(text.find("[\n  {\n    \"name\": \"Work PC\",\n    \"reach\": \"192.168.1.5:8787\",\n    \"code\": \""),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(machines->read(), (std::vector<Machine>{{"Work PC", "192.168.1.5:8787", "orvel-aaaa-bbbb-cccc"},
                                                             {"Laptop", "office1", "orvel-dddd-eeee-ffff"}}));
    // An empty list is written as "[]".
    ASSERT_TRUE(machines->write({}));
    EXPECT_EQ(raw(), "[]");
}

// A machine the phone added with its own credential keeps the phone's device
// id (its token counts only under that id); one without stays as it was.
TEST_F(MachinesTest, ThePhonesDeviceIdIsKeptBesideItsCredential) {
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Desk", "10.0.0.2", "orvel-c.token", "phone-1"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Linked", "10.0.0.3", "orvel-link"));
    EXPECT_EQ(machines->read(), (std::vector<Machine>{{"Desk", "10.0.0.2", "orvel-c.token", "phone-1"},
                                                             {"Linked", "10.0.0.3", "orvel-link", ""}}));
    auto doc = json::parse(raw());
    EXPECT_EQ(doc[0]["device"], "phone-1");
    EXPECT_FALSE(doc[1].contains("device"));

    write_raw(R"([{"name": "A", "reach": "10.0.0.2", "code": "c", "device": 7}])");
    EXPECT_TRUE(machines->read().empty());
}

TEST_F(MachinesTest, PlainFilesAreReadAndSealedAtTheNextSave) {
    write_raw(R"([{"name": "A", "reach": "10.0.0.2", "code": "plain-a", "extra": {"x": 1}},
                  ["B", "10.0.0.3:9000", "plain-b"]])");
    EXPECT_EQ(machines->read(),
              (std::vector<Machine>{{"A", "10.0.0.2", "plain-a"}, {"B", "10.0.0.3:9000", "plain-b"}}));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "C", "10.0.0.4", "plain-c"));
    EXPECT_EQ(raw().find("plain-"), std::string::npos);
    EXPECT_EQ(machines->read().size(), 3u);

    // A code sealed by another user's key reads as empty; the rest stays.
    platform::SecretProtector other(t.dir.path() / "other.key");
    write_raw(json::array({{{"name", "D"}, {"reach", "10.0.0.5"}, {"code", *other.protect("theirs")}}}).dump());
    EXPECT_EQ(machines->read(), (std::vector<Machine>{{"D", "10.0.0.5", ""}}));
}

TEST_F(MachinesTest, UnreadableFilesReadAsEmptyAndAreKeptAsideBeforeAChange) {
    const char* unreadable[] = {
        R"({"name": "A", "reach": "r", "code": "c"})",
        R"([{"name": "A", "name": "B", "reach": "r", "code": "c"}])",
        R"([{"name": "A", "reach": "r"}])",
        R"([{"name": "A", "reach": 5, "code": "c"}])",
        R"([["A", "r"]])",
        R"([["A", "r", 3]])",
        R"([7])",
        R"([] [])",
        R"([], )",
        "\xEF\xBB\xBF[]",
        "",
    };
    for (const char* text : unreadable) {
        write_raw(text);
        EXPECT_TRUE(machines->read().empty()) << text;
    }
    write_raw(R"([{"name": "A", "name": "B", "reach": "r", "code": "c"}])");
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "New", "10.0.0.9", "code"));
    EXPECT_EQ(names(), (std::vector<std::string>{"New"}));
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
        if (entry.path().filename().string().starts_with("machines.json.unreadable-")) ++kept;
    EXPECT_EQ(kept, 1);
}

TEST_F(MachinesTest, WhatIsNoFileIsPassedOverAtOnceAndKeptAsideBeforeAChange) {
    for (test::Damage damage : test::k_every_damage) {
        SCOPED_TRACE(test::damage_name(damage));
        for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
            if (entry.path().filename().string().starts_with("machines.json")) std::filesystem::remove_all(entry);
        test::damage_file(file(), damage, R"([{"name": "A", "reach": "r", "code": "c"}])",
                          R"([{"name": "A", "reach": 5, "code": "c"}])");
        auto read = test::within_seconds([this] { return machines->read(); }, file());
        ASSERT_TRUE(read) << "the read waited";
        EXPECT_TRUE(read->empty());
        auto added = test::within_seconds(
            [this] { return machines->add(*t.state->clock, t.state->log(), "New", "10.0.0.9", "code"); }, file());
        ASSERT_TRUE(added) << "the change waited";
        EXPECT_TRUE(*added);
        EXPECT_EQ(names(), (std::vector<std::string>{"New"}));
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
            kept += entry.path().filename().string().starts_with("machines.json.unreadable-");
        EXPECT_EQ(kept, 1);
    }
}

TEST_F(MachinesTest, AddingReplacesTheSameNameFoldingOnlyAsciiLetters) {
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "work pc", "10.0.0.1", "c1"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "BÜRO", "10.0.0.2", "c2"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "  Work PC\t", " 10.0.0.3 ", " c3 "));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Büro", "10.0.0.4", "c4"));
    EXPECT_EQ(machines->read(),
              (std::vector<Machine>{{"BÜRO", "10.0.0.2", "c2"}, {"Work PC", "10.0.0.3", "c3"}, {"Büro", "10.0.0.4", "c4"}}));
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                   "Replaced the machine Work PC (it was reached at 10.0.0.1, now at 10.0.0.3)"}));
    EXPECT_EQ(machines->names_text(), "BÜRO, Work PC, Büro");
    for (const std::string& log : t.lines("info")) EXPECT_EQ(log.find("c1"), std::string::npos);

    const std::string before = raw();
    for (auto [name, reach, code] : {std::tuple{" \u3000", "r", "c"}, {"n", "", "c"}, {"n", "r", "\t"}}) {
        auto refused = machines->add(*t.state->clock, t.state->log(), name, reach, code);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, MachineFailure::incomplete);
        EXPECT_EQ(refused.error().text, "A machine needs a name, where to reach it, and its access code.");
    }
    EXPECT_EQ(raw(), before);
}

TEST_F(MachinesTest, ForgettingByTrimmedNameAndTheNamesText) {
    EXPECT_EQ(machines->names_text(), "none yet");
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "A", "10.0.0.1", "c"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "B", "10.0.0.2", "c"));
    EXPECT_EQ(machines->names_text(), "A, B");
    EXPECT_EQ(machines->forget(*t.state->clock, t.state->log(), t.state->link_codes(), "  a "), true);
    EXPECT_EQ(machines->forget(*t.state->clock, t.state->log(), t.state->link_codes(), "a"), false);
    EXPECT_EQ(names(), (std::vector<std::string>{"B"}));
}

TEST_F(MachinesTest, ChangesAtOnceNeverUndoEachOther) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            for (int j = 0; j < 5; ++j) (void)machines->add(*t.state->clock, t.state->log(), fmt::format("pc-{}-{}", i, j), "10.0.0.1", "c");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(machines->read().size(), 40u);
}

TEST_F(MachinesTest, AFailedWriteIsReportedNotSwallowed) {
    std::filesystem::remove_all(t.dir.path());
    auto added = machines->add(*t.state->clock, t.state->log(), "A", "10.0.0.1", "c");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, MachineFailure::not_saved);
    EXPECT_TRUE(added.error().text.starts_with("Couldn't save the list of machines: ")) << added.error().text;
    EXPECT_FALSE(machines->forget(*t.state->clock, t.state->log(), t.state->link_codes(), "A"));
}

// The three routes served on loopback over a state in a temporary folder.
class MachineRoutesTest : public MachinesTest {
protected:
    MachineRoutesTest() {
        EXPECT_TRUE(t.state->settings().change([](Settings& s) { s.access_code = "orvel-abcd-efgh-jkmn"; }));
        std::vector<http::Route> routes{
            {"GET", "/v1/orvel/machines",
             [d = deps()](http::Request r) { return get_machines(d, std::move(r)); }},
            {"POST", "/v1/orvel/machines",
             [d = deps()](http::Request r) { return post_machines(d, std::move(r)); },
             http::k_json_body},
            {"POST", "/v1/orvel/machines/forget",
             [d = deps()](http::Request r) { return post_machines_forget(d, std::move(r)); },
             http::k_json_body},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_default_headers({{"Authorization", "Bearer orvel-abcd-efgh-jkmn"}});
    }
    std::pair<int, std::string> post(const std::string& path, const std::string& body) {
        auto r = client->Post(path, body, "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }

    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(MachineRoutesTest, ListAddAndForgetWithoutEverSendingACode) {
    EXPECT_EQ(post("/v1/orvel/machines", R"({"name":"Work PC","reach":"10.0.0.2","code":"secret-code"})"),
              (std::pair<int, std::string>{200, R"({"ok":true})"}));
    auto listed = client->Get("/v1/orvel/machines");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, R"({"machines":[{"name":"Work PC","reach":"10.0.0.2"}]})");

    const std::string incomplete =
        R"({"error":{"message":"A machine needs a name, where to reach it, and its access code.","type":"orvel_desktop"}})";
    for (const char* body : {R"({"name":"X","reach":"r"})", R"({"name":"X","reach":"r","code":5})", "[]", "\"x\""})
        EXPECT_EQ(post("/v1/orvel/machines", body), (std::pair<int, std::string>{400, incomplete})) << body;

    const std::string none = R"({"error":{"message":"No machine by that name.","type":"orvel_desktop"}})";
    EXPECT_EQ(post("/v1/orvel/machines/forget", R"({"name":"nobody"})"), (std::pair<int, std::string>{404, none}));
    EXPECT_EQ(post("/v1/orvel/machines/forget", R"({"name":" work pc "})"),
              (std::pair<int, std::string>{200, R"({"ok":true})"}));

    client->set_default_headers({{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(client->Get("/v1/orvel/machines")->status, 401);
    EXPECT_EQ(post("/v1/orvel/machines", R"({"name":"Y","reach":"r","code":"c"})").first, 401);
    EXPECT_TRUE(machines->read().empty());
    for (const std::string& line : t.lines("err")) EXPECT_EQ(line.find("secret-code"), std::string::npos);
}

TEST_F(MachineRoutesTest, AFailedSaveAnswers500WithTheReason) {
    std::filesystem::remove_all(t.dir.path());
    for (const char* path : {"/v1/orvel/machines", "/v1/orvel/machines/forget"}) {
        auto [status, body] = post(path, R"({"name":"A","reach":"10.0.0.1","code":"c"})");
        EXPECT_EQ(status, 500) << path;
        EXPECT_NE(body.find("Couldn't save the list of machines: "), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace orvel
