// Pairing a phone and forgetting a device: a forgotten device's verified-phone
// token goes with it, and when a store can't be written the answer is an
// error and nothing of the change is there afterwards.

#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/core_routes.hpp"
#include "app/devices.hpp"
#include "app/settings.hpp"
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
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) {
            s.access_code = k_code;
            s.require_2fa = true;
            s.totp_secret = k_secret;
        }));
        RouteTable routes;
        add_api_routes(routes, api_deps(t.state));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, std::move(routes)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
    }

    std::string code(std::int64_t steps_off) {
        return hotp_code(*base32_decode(k_secret), static_cast<std::uint64_t>(clock->now_ms() / 30'000 + steps_off));
    }
    httplib::Result pair(std::int64_t steps_off, const std::string& device = "") {
        json body{{"code", code(steps_off)}, {"name", "Pixel"}};
        httplib::Headers headers{{"Authorization", "Bearer " + k_code}};
        if (!device.empty()) headers.emplace("X-Orvel-Device", device);
        return client->Post("/v1/orvel/pair", headers, body.dump(), "application/json");
    }
    // Pairs `device` with the code `steps_off` steps away and keeps its token.
    void pair_as(std::int64_t steps_off, const std::string& device) {
        auto paired = pair(steps_off, device);
        ASSERT_TRUE(paired);
        ASSERT_EQ(paired->status, 200) << paired->body;
        tokens[device] = json::parse(paired->body)["token"];
    }
    // A request of `device` with the token of `owner` (its own by default).
    httplib::Headers as(const std::string& device, std::optional<std::string> owner = std::nullopt) const {
        auto token = tokens.find(owner.value_or(device));
        httplib::Headers headers{
            {"Authorization", "Bearer " + k_code + "." + (token == tokens.end() ? "" : token->second)}};
        if (!device.empty()) headers.emplace("X-Orvel-Device", device);
        return headers;
    }
    int status_of_devices_list(const httplib::Headers& headers) {
        auto listed = client->Get("/v1/orvel/devices", headers);
        return listed ? listed->status : -1;
    }
    std::vector<std::string> verified_devices() const {
        std::vector<std::string> owners;
        for (const auto& phone : t.state->settings().snapshot().devices) owners.push_back(phone.device);
        return owners;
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
    std::map<std::string, std::string> tokens;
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
    pair_as(0, "phone-1");
    pair_as(1, "phone-2");
    for (const char* device : {"phone-1", "phone-2"}) ASSERT_EQ(status_of_devices_list(as(device)), 200);
    const std::string devices_before = devices_file();
    const std::string settings_before = settings_file();
    {
        test::FileSizeLimit full(devices_before.size() / 2);
        auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
        expect_not_saved(forgot, "Orvel Desktop couldn't save the devices list, so the device is still linked. Make "
                                 "room on the disk and try again.");
    }
    EXPECT_EQ(devices_file(), devices_before);
    EXPECT_EQ(settings_file(), settings_before);
    auto still = client->Get("/v1/orvel/devices", as("phone-2"));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200) << still->body;
    EXPECT_NE(still->body.find(R"("id":"phone-2")"), std::string::npos) << still->body;

    auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
    ASSERT_TRUE(forgot);
    EXPECT_EQ(forgot->status, 200) << forgot->body;
    EXPECT_EQ(status_of_devices_list(as("phone-2")), 401);
}

// The settings were written without the device's token, and then the devices
// list couldn't be: the token comes back, and the device stays as it was.
TEST_F(PairOnAFullDisk, ATokenTakenForADeviceThatStaysLinkedComesBack) {
    pair_as(0, "phone-1");
    pair_as(1, "phone-2");
    for (const char* device : {"phone-1", "phone-2"}) ASSERT_EQ(status_of_devices_list(as(device)), 200);
    const std::string devices_before = devices_file();
    // A folder where the new devices list is written first: only its write fails.
    const auto in_the_way = devices_file_path(t.state->settings_path).string() + ".tmp";
    ASSERT_TRUE(std::filesystem::create_directory(in_the_way));
    auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
    expect_not_saved(forgot, "Orvel Desktop couldn't save the devices list, so the device is still linked. Make "
                             "room on the disk and try again.");
    EXPECT_EQ(devices_file(), devices_before);
    EXPECT_EQ(verified_devices(), (std::vector<std::string>{"phone-1", "phone-2"}));
    auto saved = parse_settings(settings_file(), *t.state->secrets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->devices, t.state->settings().snapshot().devices);
    EXPECT_EQ(status_of_devices_list(as("phone-2")), 200);
    std::filesystem::remove(in_the_way);
}

// A forgotten device is refused whatever id it gives with its token, and
// the other phones are left as they were.
TEST_F(PairOnAFullDisk, AForgottenDevicesTokenOpensNothing) {
    pair_as(0, "phone-1");
    pair_as(1, "phone-2");
    for (const char* device : {"phone-1", "phone-2"}) ASSERT_EQ(status_of_devices_list(as(device)), 200);
    EXPECT_EQ(status_of_devices_list(as("phone-3", "phone-2")), 401) << "a token lent to another device";
    auto forgot = client->Post("/v1/orvel/devices/forget", as("phone-1"), R"({"id":"phone-2"})", "application/json");
    ASSERT_TRUE(forgot);
    ASSERT_EQ(forgot->status, 200) << forgot->body;
    EXPECT_EQ(verified_devices(), std::vector<std::string>{"phone-1"});
    auto saved = parse_settings(settings_file(), *t.state->secrets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->devices, t.state->settings().snapshot().devices);
    for (const char* device : {"phone-2", "phone-3", ""})
        EXPECT_EQ(status_of_devices_list(as(device, "phone-2")), 401) << "from '" << device << "'";
    EXPECT_EQ(status_of_devices_list(as("phone-1")), 200);
}

// A phone that paired without naming its device gets a token that the
// first device to present it keeps.
TEST_F(PairOnAFullDisk, ATokenPairedWithoutADeviceIsTheFirstPresentersOwn) {
    pair_as(0, "");
    EXPECT_EQ(verified_devices(), std::vector<std::string>{""});
    EXPECT_EQ(status_of_devices_list(as("phone-1", "")), 200);
    EXPECT_EQ(status_of_devices_list(as("phone-2", "")), 401);
    EXPECT_EQ(verified_devices(), std::vector<std::string>{"phone-1"});
}

}  // namespace
}  // namespace orvel::pair_tests
