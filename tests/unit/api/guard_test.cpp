// The access guard and the error answer: header rules, the three refusals
// over real sockets, two-step verification and the devices store.

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "app/devices.hpp"
#include "platform/secrets.hpp"
#include "api/server.hpp"
#include "api/guard.hpp"
#include "app/state.hpp"
#include "support/file_size_limit.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;

constexpr const char* k_code = "ABC123";
const std::string k_wrong_code =
    "Stats: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop settings.";
const std::string k_unlinked =
    "This device was unlinked from this PC. Scan the square in Orvel Desktop again to link it.";
const std::string k_unverified =
    "This phone isn't verified yet. In Orvel: Settings → Orvel Desktop (your PC), enter the 6-digit code from "
    "your authenticator app and tap Verify.";

http::Headers auth(std::string value) { return http::Headers{{"Authorization", std::move(value)}}; }

TEST(ParseBearer, WordCodeAndToken) {
    struct Case {
        http::Headers headers;
        std::string code, token;
    };
    const Case cases[] = {
        {auth("Bearer  ABC123 "), "ABC123", ""},
        {auth("bearer ABC123"), "bearer ABC123", ""},
        {auth("BearerBearer ABC123.tok.more"), "ABC123", "tok.more"},
        {auth("Bearer Bearer X"), "Bearer X", ""},
        {auth("\tBearer\tABC123.t"), "ABC123", "t"},
        {auth("ABC123"), "ABC123", ""},
        {auth("Bearer .tok"), "", "tok"},
        {auth("Bearer ABC123\x01"), "", ""},
        {auth("Bearer ABC\xc3\xa9"), "", ""},
        {http::Headers{}, "", ""},
        {http::Headers{{"authorization", "Bearer first"}, {"Authorization", "Bearer second"}}, "first", ""},
    };
    for (const auto& c : cases) {
        auto bearer = parse_bearer(c.headers);
        auto shown = c.headers.get("authorization").value_or("(none)");
        EXPECT_EQ(bearer.code, c.code) << shown;
        EXPECT_EQ(bearer.token, c.token) << shown;
    }
}

TEST(DeviceHeaders, TrimmedFoldedAndShortened) {
    std::string long_id(70, 'd');
    auto seen = device_headers(http::Headers{{"X-Orvel-Device", " " + long_id + " "},
                                             {"x-orvel-device-name", "  Zad's \t  phone  "}});
    EXPECT_EQ(seen.id, std::string(64, 'd') + "…");
    EXPECT_EQ(seen.name, "Zad's phone");
    auto name = device_headers(http::Headers{{"x-orvel-device-name", std::string(60, 'n')}}).name;
    EXPECT_EQ(name, std::string(48, 'n') + "…");
    auto unreadable = device_headers(http::Headers{{"x-orvel-device", "id\x7f"}, {"x-orvel-device-name", "n\n"}});
    EXPECT_EQ(unreadable.id, "");
    EXPECT_EQ(unreadable.name, "");
}

TEST(ErrorBody, StatusAndExactBody) {
    for (auto [given, sent] : {std::pair{404, 404}, {401, 401}, {100, 100}, {999, 999}, {1000, 502}, {42, 502},
                               {-1, 502}}) {
        EXPECT_EQ(error_body(given, "x").status, sent) << given;
    }
    auto answer = error_body(401, "Say \"hi\"");
    EXPECT_EQ(answer.body, R"({"error":{"message":"Say \"hi\"","type":"orvel_desktop"}})");
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(error_body(400, "m", "orvel_2fa").body, R"({"error":{"message":"m","type":"orvel_2fa"}})");
}

// A served route that runs the guard with the label "Stats", over a state in
// a temporary folder with a fake clock.
class GuardTest : public ::testing::Test {
protected:
    GuardTest() {
        Settings settings;
        settings.access_code = k_code;
        state = make_app_state(sink, dir.path() / "settings.json", nullptr, settings,
                               std::make_shared<platform::SecretProtector>(dir.path() / "secret.key"), clock);
        std::vector<http::Route> routes = {
            {"GET", "/guarded",
             [](http::Request) -> Task<http::Reply> { co_return http::text_response(200, "ok"); }, {},
             http::Access{http::Caller::phone, "Stats"}},
        };
        served = std::make_unique<testing::ServedRouter>(make_server_router(guard_deps(state), std::move(routes)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
    }

    // Sends `authorization` (when given) and the device headers.
    httplib::Result call(std::optional<std::string> authorization, std::string id = "", std::string name = "") {
        httplib::Headers headers;
        if (authorization) headers.emplace("Authorization", *authorization);
        if (!id.empty()) headers.emplace("X-Orvel-Device", id);
        if (!name.empty()) headers.emplace("X-Orvel-Device-Name", name);
        return client->Get("/guarded", headers);
    }

    // The status of a call, and for a refusal its message, which must also be logged.
    void expect_answer(const httplib::Result& result, int status, const std::string& message = "") {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, status) << result->body;
        if (status == 200) return;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(result->body), (json{{"error", {{"message", message}, {"type", "orvel_desktop"}}}}));
        auto log = state->log().entries();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().kind, "err");
        // After a few refusals from one address, the latest line counts them.
        EXPECT_TRUE(log.back().text == message || log.back().text.starts_with(message + " (")) << log.back().text;
    }

    void set_store(const devices::Store& store) {
        ASSERT_TRUE(platform::write_file_atomic(devices_file_path(state->settings_path), devices_file_text(store)));
    }
    devices::Store store() { return read_devices_file(state->settings_path); }

    test::TempDir dir;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(GuardTest, AccessCodeRules) {
    expect_answer(call(std::nullopt), 401, k_wrong_code);
    expect_answer(call("Bearer ABC12"), 401, k_wrong_code);
    expect_answer(call("Bearer ABC1234"), 401, k_wrong_code);
    expect_answer(call("bearer ABC123"), 401, k_wrong_code);
    expect_answer(call("Bearer  ABC123 "), 200);
    expect_answer(call("ABC123"), 200);
    // With two-step verification off the token part is never looked at.
    expect_answer(call("Bearer ABC123.anything at all"), 200);
    EXPECT_FALSE(std::filesystem::exists(devices_file_path(state->settings_path)))
        << "a caller without a device id touched the devices store";
}

// A stranger guessing codes gets a line or two in the log, never the whole of it.
TEST_F(GuardTest, RefusalsFromOneAddressFoldIntoOneLineWithACount) {
    state->log().info("Pixel wants to link");
    for (int i = 0; i < 2 * static_cast<int>(k_log_limit); ++i) expect_answer(call("Bearer guess-" + std::to_string(i)), 401, k_wrong_code);
    expect_answer(call("Bearer ABC123", "gone", "Old"), 200);
    set_store({{}, {"gone"}});
    expect_answer(call("Bearer ABC123", "gone"), 401, k_unlinked);
    auto log = state->log().entries();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].text, "Pixel wants to link");
    EXPECT_EQ(log[1].text, k_wrong_code);
    EXPECT_EQ(log[2].text, k_wrong_code);
    EXPECT_EQ(log[3].text, "Old linked to this PC");
    EXPECT_EQ(log[4].text, k_unlinked + " (" + std::to_string(2 * k_log_limit - 1) + " times from 127.0.0.1)");

    // Refusals the relay brings count apart from this PC's own address.
    httplib::Headers relayed{{"X-Orvel-Bridge-Client", "phone"}};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(client->Get("/guarded", relayed)->status, 401);
    EXPECT_EQ(state->log().entries().back().text, k_wrong_code + " (2 times from the relay)");
}

TEST_F(GuardTest, EmptyStoredCodeLetsNobodyIn) {
    EXPECT_TRUE(state->settings().change([&](Settings& s) { s.access_code.clear(); }));
    for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("Bearer "),
                                             std::optional<std::string>("Bearer .tok")}) {
        expect_answer(call(given), 401, k_wrong_code);
    }
}

TEST_F(GuardTest, UnlinkedDeviceIsRefusedAfterTheCode) {
    std::string long_id(70, 'q');
    set_store({{}, {"gone-1", std::string(64, 'q') + "…"}});
    expect_answer(call("Bearer ABC123", "gone-1", "Old phone"), 401, k_unlinked);
    expect_answer(call("Bearer ABC123", long_id), 401, k_unlinked);
    // A wrong code is named first, whoever the device is.
    expect_answer(call("Bearer nope", "gone-1"), 401, k_wrong_code);
    expect_answer(call("Bearer ABC123", "other"), 200);
}

// A phone seen lately is judged on the store kept in memory; an unlink, by
// this program or written into the file, counts from the next request on.
TEST_F(GuardTest, AnUnlinkCountsAtOnceForAPhoneSeenLately) {
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    EXPECT_TRUE(state->devices().forget("d1"));
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 401, k_unlinked);

    expect_answer(call("Bearer ABC123", "d2"), 200);
    expect_answer(call("Bearer ABC123", "d2"), 200);
    auto blocked = store();
    blocked.blocked.push_back("d2");
    set_store(blocked);
    expect_answer(call("Bearer ABC123", "d2"), 401, k_unlinked);
    expect_answer(call("Bearer nope", "d2"), 401, k_wrong_code);
}

TEST_F(GuardTest, TwoStepVerificationNeedsAKnownTokenAndSavesItsUseHourly) {
    std::int64_t start = clock->now_ms();
    EXPECT_TRUE(state->settings().change([&](Settings& s) {
        s.require_2fa = true;
        s.devices = {{"v1", "Phone", sha256_hex("tok-1"), start - 1000, start - 600'000, "p1"}};
    }));
    set_store({{{"p1", "Phone", start, start}}, {}});
    // The phone's last use as settings.json holds it.
    auto saved_last_use = [&]() -> std::int64_t {
        auto saved = parse_settings(read_file(state->settings_path).value_or(""), *state->secrets);
        return saved && saved->devices.size() == 1 ? saved->devices[0].last_used : -1;
    };
    auto told = [&] {
        int changes = 0;
        for (const auto& [event, payload] : sink->events()) changes += event == "state-changed";
        return changes;
    };
    ASSERT_EQ(saved_last_use(), start - 600'000);
    sink->clear();

    expect_answer(call("Bearer ABC123", "p1", "Phone"), 401, k_unverified);
    expect_answer(call("Bearer ABC123.", "p1"), 401, k_unverified);
    expect_answer(call("Bearer ABC123.tok-2", "p1"), 401, k_unverified);
    // The same without a device, where no file need be read.
    expect_answer(call("Bearer ABC123"), 401, k_unverified);
    expect_answer(call("Bearer ABC123.tok-2"), 401, k_unverified);
    EXPECT_EQ(state->settings().snapshot().devices[0].last_used, start - 600'000);

    expect_answer(call("Bearer ABC123.tok-1", "p1"), 200);
    EXPECT_EQ(state->settings().snapshot().devices[0].last_used, start);
    EXPECT_EQ(saved_last_use(), start - 600'000) << "a use within the hour was saved";

    clock->advance(k_last_used_save_ms);
    expect_answer(call("Bearer ABC123.tok-1", "p1"), 200);
    EXPECT_EQ(saved_last_use(), start - 600'000) << "exactly an hour is not more than an hour";
    EXPECT_EQ(told(), 0);

    clock->advance(k_last_used_save_ms + 1);
    expect_answer(call("Bearer ABC123.tok-1", "p1"), 200);
    EXPECT_EQ(saved_last_use(), clock->now_ms());
    EXPECT_EQ(told(), 1);
}

// A verified-phone token opens the door only for the device it belongs to:
// not for another device id, nor for a request that names none. A token
// that knows no device yet (an earlier version saved it) becomes the first
// presenter's, on disk before that request is let in.
TEST_F(GuardTest, ATokenBelongsToTheDeviceItWasGivenTo) {
    std::int64_t now = clock->now_ms();
    EXPECT_TRUE(state->settings().change([&](Settings& s) {
        s.require_2fa = true;
        s.devices = {{"v1", "Phone", sha256_hex("tok-1"), now, now, "p1"}, {"v2", "Old", sha256_hex("tok-2"), now, now}};
    }));
    auto saved_owner = [&](std::size_t phone) {
        auto saved = parse_settings(read_file(state->settings_path).value_or(""), *state->secrets);
        return saved && saved->devices.size() == 2 ? saved->devices[phone].device : std::string("(unreadable)");
    };
    ASSERT_EQ(saved_owner(1), "");

    struct Case {
        const char* token;
        const char* device;
        int status;
    };
    // Twice over: the second round meets the devices seen lately, judged in place.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : std::vector<Case>{{"tok-1", "p1", 200},
                                               {"tok-1", "p2", 401},
                                               {"tok-1", "", 401},
                                               {"tok-2", "", 401},
                                               {"tok-2", "q1", 200},
                                               {"tok-2", "q2", 401},
                                               {"tok-2", "", 401},
                                               {"tok-2", "q1", 200},
                                               {"tok-1", "q1", 401}}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.token << " from '" << c.device << "'");
            expect_answer(call(std::string("Bearer ABC123.") + c.token, c.device), c.status,
                          c.status == 200 ? "" : k_unverified);
        }
        EXPECT_EQ(saved_owner(1), "q1");
        EXPECT_EQ(saved_owner(0), "p1");
    }
}

TEST_F(GuardTest, DevicesStoreFollowsTheCallers) {
    std::int64_t t0 = clock->now_ms();
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    EXPECT_EQ(store().devices, (std::vector<devices::Device>{{"d1", "Pixel", t0, t0}}));
    EXPECT_EQ(state->log().entries().back().text, "Pixel linked to this PC");

    // Seen again within 30 s under the same name: not written.
    clock->advance(k_last_seen_write_ms - 1);
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    expect_answer(call("Bearer ABC123", "d1"), 200);
    EXPECT_EQ(store().devices[0].last_seen, t0);

    // A new name is written at once; 30 s after the last write the time is too.
    expect_answer(call("Bearer ABC123", "d1", "Pixel 8"), 200);
    std::int64_t t1 = clock->now_ms();
    EXPECT_EQ(store().devices, (std::vector<devices::Device>{{"d1", "Pixel 8", t0, t1}}));
    clock->advance(k_last_seen_write_ms);
    expect_answer(call("Bearer ABC123", "d1"), 200);
    EXPECT_EQ(store().devices, (std::vector<devices::Device>{{"d1", "Pixel 8", t0, t1 + k_last_seen_write_ms}}));

    // A nameless newcomer, renamed later; a newcomer under a known name replaces that entry.
    clock->advance(1);
    std::int64_t t2 = clock->now_ms();
    expect_answer(call("Bearer ABC123", "d2"), 200);
    EXPECT_EQ(state->log().entries().back().text, "A device linked to this PC");
    expect_answer(call("Bearer ABC123", "d3", "Pixel 8"), 200);
    EXPECT_EQ(store().devices,
              (std::vector<devices::Device>{{"d2", "A device", t2, t2}, {"d3", "Pixel 8", t2, t2}}));
    expect_answer(call("Bearer ABC123", "d2", "Tablet"), 200);
    EXPECT_EQ(store().devices[0].name, "Tablet");
}

// A newcomer whose list can't be saved is let in (it holds the code), but
// nothing says it was linked: the log says what failed, and the next request
// links it once there is room.
TEST_F(GuardTest, ANewcomerIsLinkedOnlyOnceTheListIsSaved) {
    {
        test::FileSizeLimit full(1);
        expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    }
    EXPECT_TRUE(store().devices.empty());
    ASSERT_FALSE(state->log().entries().empty());
    EXPECT_TRUE(state->log().entries().back().text.starts_with("Couldn't save the devices list: "))
        << state->log().entries().back().text;
    expect_answer(call("Bearer ABC123", "d1", "Pixel"), 200);
    EXPECT_EQ(store().devices.size(), 1u);
    EXPECT_EQ(state->log().entries().back().text, "Pixel linked to this PC");
}

TEST_F(GuardTest, DevicesStoreKeepsTheFiftySeenLast) {
    std::int64_t now = clock->now_ms();
    devices::Store full;
    for (int i = 0; i < 50; ++i)
        full.devices.push_back({"old" + std::to_string(i), "n" + std::to_string(i), now - 1000 + i, now - 1000 + i});
    full.blocked = {"x"};
    set_store(full);
    expect_answer(call("Bearer ABC123", "new", "Newest"), 200);
    auto kept = store();
    ASSERT_EQ(kept.devices.size(), 50u);
    EXPECT_EQ(kept.devices.front().id, "new");
    EXPECT_EQ(kept.devices[1].id, "old49");
    EXPECT_EQ(kept.devices.back().id, "old1") << "the one seen longest ago goes";
    EXPECT_EQ(kept.blocked, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace orvel
