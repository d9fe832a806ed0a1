/*
 * Sends HTTP requests over loopback to the app's route table and checks the answers together with
 * what they leave behind in the settings and the log. The fixture stores an access code, serves
 * the routes over a state with a fake clock, and points a client at the port it was given. The
 * tests and the routes share that one state, so a test can change a setting or move the clock and
 * see the next request answered differently. The last tests cover the caps on JSON values and on
 * body length, one of them over a raw socket.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "app/orvel_folders.hpp"
#include "core/crypto.hpp"
#include "platform/atomic_file.hpp"
#include "app/devices.hpp"
#include "program/routes.hpp"
#include "support/fake_program.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"
#include "app/twofa.hpp"
#include "http/server.hpp"

namespace orvel {
namespace {

using nlohmann::json;
const std::string k_routes_code = "orvel-abcd-efgh-jkmn";
const std::string k_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The whole route table served on 127.0.0.1 over a state in a temporary folder.
class RoutesTest : public ::testing::Test {
protected:
    // The server is made before the client because its port is known only once it is up. The check
    // is an EXPECT because gtest's ASSERT macros return from the function, which a constructor
    // doesn't allow.
    RoutesTest() {
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.access_code = k_routes_code; }));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, server_routes(t.state)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
    }

    // Switch and secret are set in one change because the switch without a secret still counts as
    // off.
    void turn_on_2fa() {
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) {
            s.require_2fa = true;
            s.totp_secret = k_secret;
        }));
    }
    // The code's counter is the number of whole 30-second steps on the fake clock: at 95,000 ms it
    // is 3, and steps_off = -1 gives 2. With -1 the clock must stand at 30,000 ms or later, or the
    // cast to unsigned wraps to a huge counter.
    std::string current_code(std::int64_t steps_off = 0) {
        // The decoded value is used without a check, so k_secret has to stay valid Base32.
        auto key = *base32_decode(k_secret);
        return hotp_code(key, static_cast<std::uint64_t>(clock->now_ms() / 30'000 + steps_off));
    }
    // By default it sends the access code alone, without a phone's token, which is all a phone has
    // before it is paired.
    httplib::Result pair(const json& body, std::string authorization = "Bearer " + k_routes_code) {
        return client->Post("/v1/orvel/pair", {{"Authorization", authorization}}, body.dump(), "application/json");
    }
    // The device header is left out entirely when device is empty, so a test can also ask as a
    // caller that names no device.
    httplib::Result get(const std::string& path, std::string authorization = "Bearer " + k_routes_code,
                        std::string device = "") {
        httplib::Headers h{{"Authorization", authorization}};
        if (!device.empty()) h.emplace("X-Orvel-Device", device);
        return client->Get(path, h);
    }
    // A failed ASSERT here leaves only this helper, and the calling test goes on. Bodies are
    // compared as parsed JSON, so key order doesn't matter but an extra field fails.
    static void expect_2fa_refusal(const httplib::Result& r, const std::string& message) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(json::parse(r->body), (json{{"error", {{"message", message}, {"type", "orvel_2fa"}}}}));
    }

    // The order of these members matters: t is built from clock, and destruction runs backwards,
    // so the client and the server go before the state they work on.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t{Settings{}, clock};
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(RoutesTest, PairingAPhoneEndToEnd) {
    expect_2fa_refusal(pair({{"code", "123456"}}),
                       "Two-step verification is off in Orvel Desktop, so there's nothing to verify.");
    // On, but without a secret: still off.
    EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.require_2fa = true; }));
    expect_2fa_refusal(pair({{"code", "123456"}}),
                       "Two-step verification is off in Orvel Desktop, so there's nothing to verify.");
    // Refusals given while two-step verification is off leave no error line, so the single line
    // checked below comes from the wrong access code.
    EXPECT_TRUE(t.lines("err").empty());
    auto wrong_access = pair({{"code", "123456"}}, "Bearer nope");
    ASSERT_TRUE(wrong_access);
    EXPECT_EQ(wrong_access->status, 401);
    EXPECT_EQ(t.lines("err"), std::vector<std::string>{"My Devices: wrong access code. Copy it from Orvel Desktop "
                                                       "into the phone's Orvel Desktop settings."});

    turn_on_2fa();
    // A name of nothing but spaces counts as no name, and the phone is stored as "Phone".
    auto paired = pair({{"code", current_code()}, {"name", "  "}});
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200) << paired->body;
    std::string token = json::parse(paired->body)["token"];
    EXPECT_EQ(token.size(), 32u);
    auto phones = t.state->settings().snapshot().devices;
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].name, "Phone");
    // The settings keep only the token's SHA-256 in this field; the token itself is read from the
    // pairing answer.
    EXPECT_EQ(phones[0].token_hash, sha256_hex(token));
    EXPECT_EQ(phones[0].id.size(), 8u);
    EXPECT_EQ(t.lines("info").back(), "Verified a new phone: Phone");

    // The phone now passes the guard with "{code}.{token}" and its device id;
    // without the token it doesn't.
    auto with_token = get("/v1/orvel/devices", "Bearer " + k_routes_code + "." + token, "phone-1");
    ASSERT_TRUE(with_token);
    EXPECT_EQ(with_token->status, 200);
    // The same access code that was enough for pairing gets a 401 here, because two-step
    // verification is now on and no token follows it.
    auto without = get("/v1/orvel/devices");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);

    // A long name keeps its first 40 characters; the previous step's code still counts.
    auto second = pair({{"code", current_code(-1)}, {"name", std::string(50, 'n')}});
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 200);
    EXPECT_EQ(t.state->settings().snapshot().devices.back().name, std::string(40, 'n'));
}

TEST_F(RoutesTest, WrongCodesAreCountedAndLimited) {
    turn_on_2fa();
    ASSERT_EQ(pair({{"code", current_code()}})->status, 200);  // clears whatever the counter held
    const std::string wrong = "Wrong code. Use the current 6-digit code for Orvel Desktop in your authenticator app.";
    // The fifth try sends a JSON number instead of a string, which is refused and counted like any
    // wrong code. It still gets the ordinary message; the limit shows from the sixth try on.
    for (int i = 1; i <= 5; ++i) expect_2fa_refusal(pair({{"code", i == 5 ? json(123456) : json("000000")}}), wrong);
    std::vector<std::string> counted;
    for (int i = 1; i <= 5; ++i) counted.push_back("A phone entered a wrong verification code (" + std::to_string(i) + " of 5)");
    EXPECT_EQ(t.lines("err"), counted);
    // This code already paired a phone above and the clock hasn't moved, so it would be refused
    // anyway. The message is what shows that the limit answers before the code is looked at.
    expect_2fa_refusal(pair({{"code", current_code()}}), "Too many wrong codes. Wait 10 minutes and try again.");
    // One millisecond past the 10 minutes, after which counting starts again at 1 of 5.
    clock->advance(600'001);
    expect_2fa_refusal(pair({{"code", "000000"}}), wrong);
    EXPECT_EQ(t.lines("err").back(), "A phone entered a wrong verification code (1 of 5)");
    // The clock is now 20 steps further on, so this is a new code and not the one spent at the
    // start.
    EXPECT_EQ(pair({{"code", current_code()}})->status, 200);
}

TEST_F(RoutesTest, ACodePairsOnePhoneAndNamesLoseControlCharacters) {
    turn_on_2fa();
    const std::string code = current_code();
    // The length 15 is passed because the text holds a NUL, where a plain literal would end after
    // "Ann\n's". Control characters are dropped, not replaced: the newline leaves no gap, and the
    // space in the result is the one that was typed.
    ASSERT_EQ(pair({{"code", code}, {"name", std::string("Ann\n's\0 phone\x7f\t", 15)}})->status, 200);
    EXPECT_EQ(t.state->settings().snapshot().devices.back().name, "Ann's phone");
    // Whoever saw the code typed can't pair with it while it would still match.
    expect_2fa_refusal(pair({{"code", code}}),
                       "Wrong code. Use the current 6-digit code for Orvel Desktop in your authenticator app.");
    EXPECT_EQ(t.lines("err").back(), "A phone entered a wrong verification code (1 of 5)");
    // Exactly one 30-second step, which is enough for a fresh code to pair a second phone.
    clock->advance(30'000);
    EXPECT_EQ(pair({{"code", current_code()}})->status, 200);
    // Two entries for three requests: the refused reuse of the code stored nothing.
    EXPECT_EQ(t.state->settings().snapshot().devices.size(), 2u);
}

TEST_F(RoutesTest, VerifiedPhonesAreCappedTheLongestUnusedGoesFirst) {
    turn_on_2fa();
    EXPECT_TRUE(t.state->settings().change([](Settings& s) {
        // The last value falls from 5,000 for p0 to 4,951 for p49, so p49 is the phone unused the
        // longest although it was added last.
        for (int i = 0; i < 50; ++i)
            s.devices.push_back({"id" + std::to_string(i), "p" + std::to_string(i), "hash", 0, 5'000 - i});
    }));
    ASSERT_EQ(pair({{"code", current_code()}, {"name", "new"}})->status, 200);
    auto phones = t.state->settings().snapshot().devices;
    // The 51st phone pushes one out and the count stays at 50. The others keep their order, with
    // p0 still in front and the new phone at the back.
    ASSERT_EQ(phones.size(), 50u);
    EXPECT_TRUE(std::none_of(phones.begin(), phones.end(), [](const Device& d) { return d.name == "p49"; }));
    EXPECT_EQ(phones.front().name, "p0");
    EXPECT_EQ(phones.back().name, "new");
}

TEST_F(RoutesTest, ListingAndForgettingDevices) {
    auto empty = get("/v1/orvel/devices");
    ASSERT_TRUE(empty);
    // A request without a device header is answered but adds no device to the list.
    EXPECT_EQ(empty->body, R"({"devices":[]})");

    // With two-step verification off, a request that names a device is enough to put that device
    // on the list.
    ASSERT_EQ(get("/v1/orvel/devices", "Bearer " + k_routes_code, "phone-1")->status, 200);
    // Gives the two devices different times, so that newest first has one possible order.
    clock->advance(1000);
    auto mine = get("/v1/orvel/devices", "Bearer " + k_routes_code, "phone-2");
    ASSERT_TRUE(mine);
    auto list = json::parse(mine->body)["devices"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "phone-2");  // newest first
    // "this" marks the entry of the device that is asking, so the same list reads differently for
    // each phone.
    EXPECT_EQ(list[0]["this"], true);
    EXPECT_EQ(list[1]["this"], false);
    EXPECT_EQ(list[0]["name"], "A device");
    EXPECT_EQ(list[0]["last_seen"], clock->now_ms());

    // A device unlinks itself, then is refused; a second unlink finds nothing.
    httplib::Headers as_phone2{{"Authorization", "Bearer " + k_routes_code}, {"X-Orvel-Device", "phone-2"}};
    auto forgot = client->Post("/v1/orvel/devices/forget", as_phone2, R"({"id":"phone-2"})", "application/json");
    ASSERT_TRUE(forgot);
    EXPECT_EQ(forgot->status, 200);
    // Compared as text, so the order of the keys counts here too.
    EXPECT_EQ(forgot->body, R"({"name":"A device","ok":true})");
    auto refused = get("/v1/orvel/devices", "Bearer " + k_routes_code, "phone-2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // The repeats are sent as phone-1, because phone-2 has just been unlinked and would get a 401
    // before its body mattered.
    httplib::Headers as_phone1{{"Authorization", "Bearer " + k_routes_code}, {"X-Orvel-Device", "phone-1"}};
    // An id already gone, an id that isn't a string and a body that isn't an object all get the
    // same 404.
    for (const char* body : {R"({"id":"phone-2"})", R"({"id":7})", "[]"}) {
        auto again = client->Post("/v1/orvel/devices/forget", as_phone1, body, "application/json");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 404) << body;
        EXPECT_EQ(json::parse(again->body)["error"]["message"], "That device isn't linked to this PC.");
    }
}

TEST_F(RoutesTest, Statistics) {
    {
        // Two lines stand for two graphics cards, whose figures are added and divided by 1,024:
        // 1024 + 512 = 1536 gives 1.5 used, and 8192 + 4096 = 12288 gives 12 in total.
        test::FakeProgram smi("nvidia-smi", "1024, 8192\n512, 4096\n");
        auto r = get("/v1/orvel/stats");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        auto stats = json::parse(r->body);
        EXPECT_EQ(stats["vram_used"], 1.5);
        EXPECT_EQ(stats["vram_total"], 12.0);
        EXPECT_TRUE(stats["ram_total"].is_number());
    }
    // With nothing to be found on PATH, graphics memory is reported as null instead of 0, while
    // the RAM figures still come.
    test::ScopedEnv no_programs("PATH", "/nonexistent");
    auto r = get("/v1/orvel/stats");
    ASSERT_TRUE(r);
    auto stats = json::parse(r->body);
    EXPECT_TRUE(stats["vram_used"].is_null());
    EXPECT_TRUE(stats["ram_used"].is_number());
    EXPECT_EQ(get("/v1/orvel/stats", "Bearer wrong")->status, 401);
}

TEST_F(RoutesTest, CreatedPictures) {
    // Set before the first request and before created_dir(), so that the pictures folder lies
    // inside the test's temporary folder.
    test::ScopedEnv profile("USERPROFILE", t.dir.path().c_str());
    auto none = get("/v1/orvel/created");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, R"({"pictures":[]})");

    auto dir = created_dir();
    ASSERT_TRUE(platform::write_file_atomic(dir / "a.png", "first"));
    ASSERT_TRUE(platform::write_file_atomic(dir / "B.PNG", "second"));
    ASSERT_TRUE(platform::write_file_atomic(dir / "notes.txt", "text"));
    // Fixed times five seconds apart keep the order from depending on how fast the files were
    // written. The list gives them in milliseconds, so the later file shows 1735689605000.
    auto base = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'735'689'600)));
    std::filesystem::last_write_time(dir / "a.png", base);
    std::filesystem::last_write_time(dir / "B.PNG", base + std::chrono::seconds(5));
    auto list = get("/v1/orvel/created");
    ASSERT_TRUE(list);
    // The newer picture comes first, the ending matches in upper case too, and notes.txt is left
    // out.
    EXPECT_EQ(list->body, R"({"pictures":[{"name":"B.PNG","time":1735689605000},{"name":"a.png","time":1735689600000}]})");

    auto file = get("/v1/orvel/created/file?name=B.PNG");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "second");
    EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");
    // Only pictures that are themselves in the folder: not another kind of
    // file, not a link to a file elsewhere, not a folder.
    ASSERT_TRUE(platform::write_file_atomic(t.dir.path() / "secret.txt", "not for the phone"));
    // The link and the folder both have acceptable picture names, so the refusal has to come from
    // looking at what is on disk.
    std::filesystem::create_symlink(t.dir.path() / "secret.txt", dir / "link.png");
    std::filesystem::create_directory(dir / "folder.png");
    for (const char* refused : {"notes.txt", "link.png", "folder.png"}) {
        auto r = get(std::string("/v1/orvel/created/file?name=") + refused);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << refused;
        EXPECT_EQ(json::parse(r->body)["error"]["message"], "That picture isn't on the PC any more.") << refused;
    }
    // These fail on the name alone and get a 400, unlike a well-formed name with no picture behind
    // it, which gets a 404. %2F and %5C are an encoded slash and backslash, and two dots in a row
    // are refused even inside a name.
    for (const char* bad : {"", "?name=", "?name=..", "?name=a%2Fb.png", "?name=a%5Cb.png", "?name=C:a.png", "?name=x..png"}) {
        auto r = get(std::string("/v1/orvel/created/file") + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(json::parse(r->body)["error"]["message"], "Not a picture name.");
    }
    auto gone = get("/v1/orvel/created/file?name=gone.png");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(json::parse(gone->body)["error"]["message"], "That picture isn't on the PC any more.");
}

// `[0,0,…]` with `count` values.
std::string zeros(std::size_t count) {
    std::string text = "[0";
    // Room for count digits, count - 1 commas and two brackets: three values make "[0,0,0]", 7
    // characters.
    text.reserve(2 * count + 1);
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
}

TEST_F(RoutesTest, JsonBodiesAreCappedByWhoIsCalling) {
    const httplib::Headers with_code{{"Authorization", "Bearer " + k_routes_code}};
    // Reading millions of values takes seconds in a debug build on a busy machine.
    client->set_read_timeout(60, 0);
    // A phone's long chat syncs: 100,000 messages, some 900,000 values.
    json chat = {{"id", "long-chat"}, {"title", "Long"}, {"updatedAt", 5}, {"messages", json::array()}};
    // Each message is one object with four keys and four values, 9 items in all, which gives the
    // 900,000 for 100,000 messages.
    for (int i = 0; i < 100'000; ++i)
        chat["messages"].push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                                    {"text", "hello"}, {"time", i}});
    auto synced = client->Post("/v1/orvel/chats", with_code, chat.dump(), "application/json");
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->status, 200) << synced->body.substr(0, 300);
    EXPECT_EQ(json::parse(synced->body)["messages"].size(), 100'000u);

    auto refusal = [](std::size_t limit) {
        return json{{"error",
                     {{"message", "Failed to parse the request body as JSON: more than " + std::to_string(limit) +
                                      " values and keys"},
                      {"type", "orvel_desktop"}}}};
    };
    struct Case {
        std::string name, path;
        std::size_t values;
        std::size_t limit;  // 0: taken
    };
    const Case cases[] = {
        {"past the cap of the chats route", "/v1/orvel/chats", http::k_json_item_limit_long + 1,
         http::k_json_item_limit_long},
        {"an open route past its cap", "/v1/orvel/peer/ask", http::k_json_item_limit + 1, http::k_json_item_limit},
        {"another route of the phone's past the usual cap", "/v1/orvel/machines", http::k_json_item_limit + 1,
         http::k_json_item_limit},
    };
    for (const auto& c : cases) {
        // One zero more than the limit is too many whether or not the array itself is counted.
        auto r = client->Post(c.path, with_code, zeros(c.values), "application/json");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 400) << c.name;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(json::parse(r->body), refusal(c.limit)) << c.name;
    }

    // The agents' JSON-RPC servers read a message only within the open routes' cap.
    const std::pair<std::string, int> servers[] = {{"/v1/orvel/tools/mcp", 202}, {"/v1/orvel/approvals/mcp", 204}};
    for (const auto& [path, unanswered] : servers) {
        json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}, {"params", {{"pad", json::array()}}}};
        // No access code is sent to these two routes, and the small call is answered all the same.
        auto small = client->Post(path, call.dump(), "application/json");
        ASSERT_TRUE(small) << path;
        EXPECT_EQ(small->status, 200) << path << ": " << small->body;
        std::string flood = call.dump();
        // The empty pad array is the only "[]" in the call. It alone is filled up to the limit,
        // and the call's own keys and values take the message past it.
        flood.replace(flood.find("[]"), 2, zeros(http::k_json_item_limit));
        auto refused = client->Post(path, flood, "application/json");
        ASSERT_TRUE(refused) << path;
        // A message past the cap gets no JSON-RPC error, only the route's status for "no answer"
        // and an empty body.
        EXPECT_EQ(refused->status, unanswered) << path << ": " << refused->body.substr(0, 200);
        EXPECT_EQ(refused->body, "") << path;
    }
}

// A body longer than its route takes is refused from its announced length,
// before any of it is read, in the API's own error form with the limit in words.
TEST_F(RoutesTest, BodiesPastTheirLengthSayTheLimitInTheApisForm) {
    struct Case {
        std::string name, target, type;
        std::size_t limit;
        std::string words;
    };
    const Case cases[] = {
        {"a route of the phone's", "/v1/orvel/machines", "application/json", http::k_body_limit, "64 MB"},
        {"the OpenAI-style chat route", "/v1/chat/completions", "application/json", http::k_body_limit, "64 MB"},
        {"an upload", "/v1/orvel/files/put?folder=%2Ftmp&name=big.bin", "application/octet-stream",
         http::k_body_limit, "64 MB"},
        {"an open route, with its smaller share", "/v1/orvel/peer/ask", "application/json",
         http::ServerLimits{}.open_body_per_peer, "1 MB"},
    };
    for (const auto& c : cases) {
        // A raw connection lets the test announce one length and send another.
        testing::RawClient raw(served->port());
        // Announces one byte more than the limit but sends a single "{", which is what the doubled
        // brace becomes in fmt. A server that waited for the rest of the body would not answer.
        ASSERT_TRUE(raw.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                         "Content-Type: {}\r\nContent-Length: {}\r\n\r\n{{",
                                         c.target, k_routes_code, c.type, c.limit + 1)))
            << c.name;
        // The two braces close the nested error object, so the whole answer has arrived by then.
        ASSERT_TRUE(raw.read_until("}}")) << c.name << ": " << raw.received();
        const std::string& answer = raw.received();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << c.name << ": " << answer;
        EXPECT_NE(answer.find("content-type: application/json\r\n"), std::string::npos) << c.name << ": " << answer;
        auto body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(json::parse(body),
                  (json{{"error",
                         {{"message", "That request is larger than " + c.words + ", the most this PC takes at once."},
                          {"type", "orvel_desktop"}}}}))
            << c.name;
    }
}

}  // namespace
}  // namespace orvel
