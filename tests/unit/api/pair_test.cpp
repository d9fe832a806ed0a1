// Pairing a phone and forgetting a device when their stores can't be written:
// the answer is an error, and nothing of the change is there afterwards.

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/core_routes.hpp"
#include "app/devices.hpp"
#include "app/twofa.hpp"
#include "core/files.hpp"
#include "support/file_size_limit.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

// A namespace of its own: the unity build batches this file with the
// guard's tests, whose names would meet these.
namespace orvel::pair_tests {
namespace {

using nlohmann::json;
const std::string k_code = "orvel-abcd-efgh-jkmn";
const std::string k_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class PairOnAFullDisk : public ::testing::Test {
protected:
    PairOnAFullDisk() {
        t.state->settings().change([&](Settings& s) {
            s.access_code = k_code;
            s.require_2fa = true;
            s.totp_secret = k_secret;
        });
        RouteTable routes;
        add_api_routes(routes, api_deps(t.state));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, std::move(routes)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
    }

    std::string code(std::int64_t steps_off) {
        return hotp_code(*base32_decode(k_secret), static_cast<std::uint64_t>(clock->now_ms() / 30'000 + steps_off));
    }
    httplib::Result pair(std::int64_t steps_off) {
        json body{{"code", code(steps_off)}, {"name", "Pixel"}};
        return client->Post("/v1/orvel/pair", {{"Authorization", "Bearer " + k_code}}, body.dump(), "application/json");
    }
    httplib::Headers as(const std::string& device) const {
        return {{"Authorization", "Bearer " + k_code + "." + token}, {"X-Orvel-Device", device}};
    }
    std::string settings_file() const { return read_file(t.state->settings_path).value_or("(none)"); }
    std::string devices_file() const { return read_file(devices_file_path(t.state->settings_path)).value_or("(none)"); }
    static void expect_not_saved(const httplib::Result& r, const std::string& message) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(json::parse(r->body), (json{{"error", {{"message", message}, {"type", "orvel_desktop"}}}}));
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t{Settings{}, clock};
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
    std::string token;
};

TEST_F(PairOnAFullDisk, NoTokenIsHandedOutThatARestartWouldForget) {
    const std::string before = settings_file();
    {
        test::FileSizeLimit full(before.size() / 2);
        expect_not_saved(pair(0), "Orvel Desktop couldn't save the new phone, so it isn't verified. Make room on the "
                                  "disk and pair again with the next code.");
    }
    EXPECT_TRUE(t.state->settings().snapshot().devices.empty());
    EXPECT_EQ(settings_file(), before);
    for (const auto& line : t.lines("info")) EXPECT_NE(line, "Verified a new phone: Pixel");

    auto paired = pair(1);
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200) << paired->body;
    EXPECT_EQ(t.state->settings().snapshot().devices.size(), 1u);
    EXPECT_NE(settings_file(), before);
}

TEST_F(PairOnAFullDisk, ADeviceWhoseForgettingCantBeSavedStaysLinked) {
    auto paired = pair(0);
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200) << paired->body;
    token = json::parse(paired->body)["token"];
    for (const char* device : {"phone-1", "phone-2"}) {
        auto seen = client->Get("/v1/orvel/devices", as(device));
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->status, 200) << seen->body;
    }
    const std::string before = devices_file();
    {
        test::FileSizeLimit full(before.size() / 2);
        auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
        expect_not_saved(forgot, "Orvel Desktop couldn't save the devices list, so the device is still linked. Make "
                                 "room on the disk and try again.");
    }
    EXPECT_EQ(devices_file(), before);
    auto still = client->Get("/v1/orvel/devices", as("phone-2"));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200) << still->body;
    EXPECT_NE(still->body.find(R"("id":"phone-2")"), std::string::npos) << still->body;

    auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
    ASSERT_TRUE(forgot);
    EXPECT_EQ(forgot->status, 200) << forgot->body;
    auto refused = client->Get("/v1/orvel/devices", as("phone-2"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace orvel::pair_tests
