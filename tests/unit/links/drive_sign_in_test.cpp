// The Google Drive sign-in with a stand-in browser, and access tokens with
// their renewal, against fake Google endpoints on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "http/sign_in_callback.hpp"
#include "links/drive_sign_in.hpp"
#include "links/drive_store.hpp"
#include "links/drive_token.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/stand_in_browser.hpp"
#include "support/link_stores.hpp"
#include "support/chatgpt_world.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using gdrive::Store;
using test::BrowserVisit;
using test::FakeAnswer;
using test::StandInBrowser;
using Outcome = CallbackDecision::Outcome;

// Milliseconds, as the expiry cases show: an expires_in of 3599 seconds ends up as k_now +
// 3'599'000. Clocks start here, so expected expiry times can be written out exactly.
constexpr std::int64_t k_now = 1'700'000'000'000;

// The target goes in verbatim, so escapes such as %73 and a plus sign reach the code under test
// undecoded.
std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target); }

// The inputs carry characters that need escaping: the space in the client id becomes %20, and the
// plus and slash in the challenge become %2B and %2F. Comparing the whole address also pins the
// parameter order and shows that the verifier "v" stays out of it.
TEST(DriveSignInParts, AuthorizeAddress) {
    Endpoints endpoints;
    endpoints.google_authorize = "https://auth.example/o/oauth2/v2/auth";
    const Pkce pkce{"v", "chal+/", "st"};
    EXPECT_EQ(gdrive::drive_redirect_uri(5123), "http://127.0.0.1:5123");
    EXPECT_EQ(gdrive::drive_authorize_url(endpoints, "id 1.apps", gdrive::drive_redirect_uri(5123), pkce),
              "https://auth.example/o/oauth2/v2/auth?response_type=code&client_id=id%201.apps"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123"
              "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly%20email"
              "&code_challenge=chal%2B%2F&code_challenge_method=S256&access_type=offline&prompt=consent&state=st");
}

// Each case is a raw request judged against the expected state "s1", with no listener or socket
// involved.
TEST(DriveSignInParts, WhatTheListenerDecides) {
    const std::string connected(gdrive::k_connected_page);
    const std::string mismatch = "Sign-in state mismatch. Try again from Orvel Desktop.";
    struct Case {
        std::string request;
        CallbackDecision expected;
    };
    // An error parameter wins even over a good code and state. With neither code nor error the
    // answer is 404 and the wait goes on, so a browser's icon request can't end an attempt. State
    // is compared after decoding, so %73%31 matches s1, but case counts and S1 doesn't. A
    // failure's value is the short error, while the page may add advice for the user.
    const Case cases[] = {
        {get("/?code=abc&state=s1"), {200, connected, Outcome::code, "abc"}},
        {get("/any/path?state=s1&code=a+b"), {200, connected, Outcome::code, "a b"}},
        {get("/?code=x&state=%73%31"), {200, connected, Outcome::code, "x"}},
        {get("/favicon.ico"), {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/?state=s1"), {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/?"), {404, "Not found", Outcome::keep_waiting, ""}},
        {"", {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/?error=access_denied"),
         {400, "Sign-in failed: access_denied", Outcome::failed, "Sign-in failed: access_denied"}},
        {get("/?code=x&state=s1&error=%3Cb%3E"), {400, "Sign-in failed: <b>", Outcome::failed, "Sign-in failed: <b>"}},
        {get("/?code=x&state=S1"), {400, mismatch, Outcome::failed, "Sign-in state mismatch"}},
        {get("/?code=x"), {400, mismatch, Outcome::failed, "Sign-in state mismatch"}},
    };
    for (const auto& c : cases) {
        auto d = gdrive::decide_drive_callback(c.request, "s1");
        EXPECT_EQ(d.status, c.expected.status) << c.request;
        EXPECT_EQ(d.page_text, c.expected.page_text) << c.request;
        EXPECT_EQ(d.outcome, c.expected.outcome) << c.request;
        EXPECT_EQ(d.value, c.expected.value) << c.request;
    }
}

// Whole seconds are turned into milliseconds and added to now, negative ones included: -10 gives
// k_now - 10'000. A string, a fraction, a missing field or a null answer falls back to one hour,
// and a count too large for the sum is capped at the int64 maximum instead of wrapping.
TEST(DriveSignInParts, TokenExpiry) {
    const std::pair<json, std::int64_t> cases[] = {
        {json{{"expires_in", 3599}}, k_now + 3'599'000},
        {json{{"expires_in", -10}}, k_now - 10'000},
        {json{{"expires_in", "3599"}}, k_now + 3'600'000},
        {json{{"expires_in", 12.5}}, k_now + 3'600'000},
        {json::object(), k_now + 3'600'000},
        {json(nullptr), k_now + 3'600'000},
        {json{{"expires_in", std::numeric_limits<std::uint64_t>::max()}}, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(gdrive::token_expiry(answer, k_now), expected) << answer;
}

// A state whose Google endpoints are the fakes, with a virtual clock.
struct GoogleWorld {
    GoogleWorld() {
        ts.state->client = test::loopback_client();
        auto& e = ts.state->endpoints;
        // The tests only take the redirect and the challenge out of this address as text; the fake
        // supplies the token and userinfo addresses below.
        e.google_authorize = "http://127.0.0.1:9/o/oauth2/v2/auth";
        e.google_token = google.token_url();
        e.google_userinfo = google.userinfo_url();
        e.allow_loopback_http = true;
    }
    // This body runs before any member is destroyed, so the client is let go and the sleepers are
    // dropped while the runtime, the clock and the fake server still exist.
    ~GoogleWorld() {
        ts.state->client.reset();
        clock->drop_sleepers();
    }

    // Replaces the whole record instead of merging, so whatever s leaves empty is emptied. The
    // assertion sits in a void helper because ASSERT macros can't be used in a constructor, and
    // the DriveSignIn constructor stores through here. A failure returns from this helper only,
    // not from the calling test.
    void store(Store s) {
        auto r = drive->change([&](Store& now) {
            now = s;
            return true;
        });
        ASSERT_TRUE(r);
    }
    Store stored() { return drive->read(); }
    // Reads the file itself, past the DriveStore object. An unreadable or absent file gives
    // nullopt, so two readings can also be compared when there is no file.
    std::optional<std::string> file_text() {
        auto text = read_file(gdrive::drive_store_path(ts.state->settings_path));
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }

    // Declaration order matters: ts is built from clock and drive from ts.state. Destruction runs
    // the other way, so drive and ts go before the runtime and the fake server.
    test::FakeGoogle google;
    Runtime runtime{2};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(k_now);
    test::TestState ts{Settings{}, clock};
    std::shared_ptr<DriveStore> drive = test::drive_store(*ts.state);
};

// Tests that follow one attempt use the inherited world directly. Table tests build a fresh
// GoogleWorld for each case, so that logs, recorded requests and stored tokens don't carry over.
class DriveSignIn : public ::testing::Test, public GoogleWorld {
protected:
    // Store fields run client id, client secret, refresh token, access token, expiry, email. This
    // is a configured client that hasn't signed in yet.
    DriveSignIn() { store(Store{"client-1", "secret 1", "", "", 0, ""}); }

    // Returns while the sign-in is still running, so the test thread can move the clock or watch
    // the browser. The opener holds browser by reference, so browser has to outlive the attempt.
    std::future<Result<std::string>> start(StandInBrowser& browser) {
        gdrive::DriveSignInOptions options;
        options.open_browser = [&browser](const std::string& url) { return browser.open(url); };
        auto task = gdrive::gdrive_sign_in(drive_deps(ts.state, drive), std::move(options));
        return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    }
    // The 20 seconds are real time, not the fake clock's, and turn a hang into an ordinary failed
    // result. Getting the result uses up the future, so call this once per attempt.
    static Result<std::string> outcome(std::future<Result<std::string>>& done) {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("(still waiting)");
        return done.get();
    }
    // Keys in extra replace the defaults of the same name.
    static std::string token_answer(json extra = json::object()) {
        json answer = {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"expires_in", 3599}};
        answer.update(extra);
        return answer.dump();
    }
};

TEST_F(DriveSignIn, CompletesAndStoresTheTokensAndAddress) {
    google.queue_token({200, token_answer()});
    // The icon request comes first and must not end the wait. The code holds a slash and a plus,
    // so a missed or doubled decoding on its way to the token request would change it.
    StandInBrowser browser(BrowserVisit::icon_then_sign_in, 0, "127.0.0.1", "4/c+de");
    auto done = start(browser);
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    EXPECT_EQ(*email, "person@example.com");

    auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    auto pages = browser.pages(2);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], callback_page(404, "Not found"));
    EXPECT_EQ(pages[1], callback_page(200, std::string(gdrive::k_connected_page)));

    auto forms = google.token_forms();
    ASSERT_EQ(forms.size(), 1u);
    auto port_at = opened[0].find("127.0.0.1%3A") + 12;
    std::string redirect = "http://127.0.0.1:" + opened[0].substr(port_at, opened[0].find('&', port_at) - port_at);
    EXPECT_EQ(forms[0]["grant_type"], "authorization_code");
    EXPECT_EQ(forms[0]["code"], "4/c+de");
    // OAuth requires the exchange to repeat the redirect address from the authorize step, so the
    // port must be the one the browser was sent to.
    EXPECT_EQ(forms[0]["redirect_uri"], redirect);
    EXPECT_EQ(forms[0]["client_id"], "client-1");
    EXPECT_EQ(forms[0]["client_secret"], "secret 1");
    // "code_challenge=" is 15 characters long, and the equals sign keeps the search from stopping
    // at code_challenge_method. A SHA-256 hash of 32 bytes is 43 characters in unpadded base64url.
    auto challenge = opened[0].substr(opened[0].find("code_challenge=") + 15, 43);
    EXPECT_EQ(base64url_encode(sha256(forms[0]["code_verifier"])), challenge);
    EXPECT_EQ(google.token_content_types(), std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(google.userinfo_authorizations(), std::vector<std::string>{"Bearer access-1"});

    // The client id and secret survive the sign-in. The clock hasn't moved, so 3599 seconds give
    // exactly k_now + 3'599'000.
    EXPECT_EQ(stored(), (Store{"client-1", "secret 1", "refresh-1", "access-1", k_now + 3'599'000, "person@example.com"}));
    EXPECT_EQ(ts.lines("info"), (std::vector<std::string>{"Opened the Google sign-in page in your browser",
                                                          "Signed in to Google Drive as person@example.com"}));
    EXPECT_TRUE(ts.lines("err").empty());
    // The listener is gone with the attempt, and while it waited it was a
    // sign-in's port.
    auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));
    EXPECT_FALSE(sign_in_listens_on(port));
}

TEST_F(DriveSignIn, WithoutTheAddressTheSignInStillHolds) {
    // Three ways to get no address: a server error, a body that isn't JSON, and an email that
    // isn't a string.
    const FakeAnswer userinfo_answers[] = {{500, "{}"}, {200, "not json"}, {200, R"({"email":5})"}};
    for (const auto& answer : userinfo_answers) {
        GoogleWorld w;
        w.store(Store{"client-1", "", "", "", 0, ""});
        w.google.set_userinfo(answer);
        w.google.queue_token({200, token_answer()});
        StandInBrowser browser(BrowserVisit::sign_in, 0);
        gdrive::DriveSignInOptions options;
        options.open_browser = [&browser](const std::string& url) { return browser.open(url); };
        auto email = test::run_task(w.runtime, gdrive::gdrive_sign_in(drive_deps(w.ts.state, w.drive), std::move(options)));
        ASSERT_TRUE(email) << email.error();
        // A missing address is a success with an empty string, not an error, so callers can't take
        // an empty result for a failed sign-in.
        EXPECT_EQ(*email, "") << answer.body;
        EXPECT_EQ(w.stored().refresh, "refresh-1") << answer.body;
        EXPECT_EQ(w.ts.lines("info").back(), "Signed in to Google Drive") << answer.body;
    }
}

// The same text must come back as the error and stand as the only error line in the log.
TEST_F(DriveSignIn, FailuresLeaveTheStoreAsItWasAndAreLogged) {
    const std::string no_refresh =
        "Google gave no refresh token. Remove Orvel at myaccount.google.com/permissions and try again.";
    struct Case {
        std::string name;
        BrowserVisit visit;
        std::optional<FakeAnswer> token;
        std::string failure;
        std::string page;  // the page the browser got last; empty: none
    };
    // The first three cases end at the callback, so no token answer is queued. In the others the
    // browser still sees the connected page, because it is told about the callback and not about
    // the exchange. In Google's refusals error_description is preferred over error, and a body
    // offering neither reads as "unknown".
    const Case cases[] = {
        {"access denied", BrowserVisit::access_denied, std::nullopt, "Sign-in failed: access_denied",
         callback_page(400, "Sign-in failed: access_denied")},
        {"markup in the error", BrowserVisit::markup_error, std::nullopt, "Sign-in failed: <b>no</b>",
         callback_page(400, "Sign-in failed: <b>no</b>")},
        {"wrong state", BrowserVisit::wrong_state, std::nullopt, "Sign-in state mismatch",
         callback_page(400, "Sign-in state mismatch. Try again from Orvel Desktop.")},
        {"no refresh token", BrowserVisit::sign_in, FakeAnswer{200, R"({"access_token":"a"})"}, no_refresh,
         callback_page(200, std::string(gdrive::k_connected_page))},
        {"refused with a description", BrowserVisit::sign_in,
         FakeAnswer{400, R"({"error":"invalid_grant","error_description":"Bad code."})"}, "Google said no: Bad code.",
         callback_page(200, std::string(gdrive::k_connected_page))},
        {"refused with an error only", BrowserVisit::sign_in, FakeAnswer{401, R"({"error":"invalid_client"})"},
         "Google said no: invalid_client", callback_page(200, std::string(gdrive::k_connected_page))},
        {"refused with nothing to say", BrowserVisit::sign_in, FakeAnswer{500, "<html>"}, "Google said no: unknown",
         callback_page(200, std::string(gdrive::k_connected_page))},
    };
    for (const auto& c : cases) {
        GoogleWorld w;
        // An earlier sign-in is already stored, so the test shows that a failed new attempt
        // doesn't cost the user the old tokens.
        const Store before{"client-1", "s", "old-refresh", "old-access", 5, "old@x"};
        w.store(before);
        auto file_before = w.file_text();
        if (c.token) w.google.queue_token(*c.token);
        StandInBrowser browser(c.visit, 0);
        gdrive::DriveSignInOptions options;
        options.open_browser = [&browser](const std::string& url) { return browser.open(url); };
        auto outcome = test::run_task(w.runtime, gdrive::gdrive_sign_in(drive_deps(w.ts.state, w.drive), std::move(options)));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.failure) << c.name;
        EXPECT_EQ(browser.pages(1).back(), c.page) << c.name;
        EXPECT_EQ(w.file_text(), file_before) << c.name;
        EXPECT_EQ(w.ts.lines("err"), std::vector<std::string>{c.failure}) << c.name;
    }
}

TEST_F(DriveSignIn, RefusedBeforeTheBrowserOpens) {
    struct Case {
        std::string name;
        Store store;
        OpenBrowser opener;
        std::string failure;
    };
    // The first case brings no opener, since the missing client id has to end the attempt before
    // one is needed. The second has a client id but an opener that fails, whose reason is added to
    // the message.
    const Case cases[] = {
        {"no client id", Store{"", "secret", "", "", 0, ""}, nullptr, std::string(gdrive::k_no_client)},
        {"no browser", Store{"c", "", "", "", 0, ""},
         [](const std::string&) -> Result<void> { return fail("no display"); }, "Couldn't open the browser: no display"},
    };
    for (const auto& c : cases) {
        GoogleWorld w;
        w.store(c.store);
        gdrive::DriveSignInOptions options;
        options.open_browser = c.opener;
        auto outcome = test::run_task(w.runtime, gdrive::gdrive_sign_in(drive_deps(w.ts.state, w.drive), std::move(options)));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.failure) << c.name;
        EXPECT_EQ(w.ts.lines("err"), std::vector<std::string>{c.failure}) << c.name;
        EXPECT_TRUE(w.google.token_forms().empty()) << c.name;
    }
}

TEST_F(DriveSignIn, TimesOutAfterFiveMinutes) {
    StandInBrowser browser(BrowserVisit::nothing, 0);
    auto done = start(browser);
    // Wait until the attempt is asleep on the clock. Advancing sooner would let it start its
    // timeout from the later time, and the five minutes would never run out.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // 300'000 ms is exactly five minutes, so the timeout has to fire at the limit and not only
    // past it.
    clock->advance(300'000);
    auto failed = outcome(done);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Sign-in timed out. Try again.");
}

class DriveToken : public ::testing::Test, public GoogleWorld {
protected:
    // Blocks until the token task ends, so it suits tests where nothing has to happen in the
    // meantime.
    Result<std::string> token() { return test::run_task(runtime, gdrive::drive_access_token(drive_deps(ts.state, drive))); }
};

TEST_F(DriveToken, GivesTheStoredTokenOrRenewsIt) {
    struct Case {
        std::string name;
        Store store;
        bool renews;
    };
    // The first two cases bracket the renewal margin: with 61 s left the stored token is still
    // handed out, with 59 s left it is renewed. An empty access token is renewed however far off
    // its expiry lies.
    const Case cases[] = {
        {"61 s left", Store{"c", "s", "r", "stored", k_now + 61'000, "e"}, false},
        {"59 s left", Store{"c", "s", "r", "stored", k_now + 59'000, "e"}, true},
        {"no access token", Store{"c", "s", "r", "", k_now + 3'600'000, "e"}, true},
    };
    for (const auto& c : cases) {
        GoogleWorld w;
        w.store(c.store);
        // Queued even for the case that shouldn't renew, so an unwanted renewal would succeed and
        // show up as "renewed".
        w.google.queue_token({200, R"({"access_token":"renewed","expires_in":100,"refresh_token":"ignored"})"});
        auto got = test::run_task(w.runtime, gdrive::drive_access_token(drive_deps(w.ts.state, w.drive)));
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.renews ? "renewed" : "stored") << c.name;
        // Only the access token and its expiry may change. The refresh token in the answer is
        // dropped, and "r" stays stored.
        Store expected = c.store;
        if (c.renews) {
            expected.access = "renewed";
            expected.expires_at = k_now + 100'000;
            auto forms = w.google.token_forms();
            ASSERT_EQ(forms.size(), 1u) << c.name;
            EXPECT_EQ(forms[0], (std::map<std::string, std::string>{
                                    {"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", "c"},
                                    {"client_secret", "s"}}))
                << c.name;
        } else {
            EXPECT_TRUE(w.google.token_forms().empty()) << c.name;
        }
        EXPECT_EQ(w.stored(), expected) << c.name;
        // Neither handing out a stored token nor renewing one writes to the log.
        EXPECT_TRUE(w.ts.state->log().entries().empty()) << c.name;
    }
}

TEST_F(DriveToken, FailuresKeepTheStore) {
    struct Case {
        std::string name;
        Store store;
        std::optional<FakeAnswer> answer;
        std::string failure;
    };
    // Being signed in is judged by the refresh token: without one, even an access token with an
    // hour left isn't given out. No answer is queued for that case, as it fails before asking
    // Google.
    const Case cases[] = {
        {"not signed in, though an access token is there", Store{"c", "s", "", "valid", k_now + 3'600'000, ""},
         std::nullopt, std::string(gdrive::k_not_connected)},
        {"no access token in the answer", Store{"c", "s", "r", "", 0, ""}, FakeAnswer{200, R"({"expires_in":5})"},
         "Google gave no access token"},
        {"refused", Store{"c", "s", "r", "", 0, ""}, FakeAnswer{400, R"({"error":"invalid_grant"})"},
         "Google said no: invalid_grant"},
    };
    for (const auto& c : cases) {
        GoogleWorld w;
        w.store(c.store);
        if (c.answer) w.google.queue_token(*c.answer);
        auto got = test::run_task(w.runtime, gdrive::drive_access_token(drive_deps(w.ts.state, w.drive)));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.failure) << c.name;
        EXPECT_EQ(w.stored(), c.store) << c.name;
    }
}

TEST_F(DriveToken, ASignOutDuringARenewalStands) {
    // An empty access token forces a renewal.
    store(Store{"c", "s", "r", "", 0, "e"});
    // Hold the answer before the task starts, or the renewal could finish ahead of the sign-out.
    google.hold_tokens();
    google.queue_token({200, R"({"access_token":"late"})"});
    auto pending = asio::co_spawn(runtime.executor(), gdrive::drive_access_token(drive_deps(ts.state, drive)), asio::use_future);
    // Once the request has arrived, the task has already read and sent "r", so the sign-out below
    // falls in the middle of the renewal.
    ASSERT_TRUE(google.wait_token_requests(1));
    // The window's sign-out empties the tokens while Google is still answering.
    auto signed_out = drive->change([](Store& s) {
        s.refresh.clear();
        s.access.clear();
        s.email.clear();
        return true;
    });
    ASSERT_TRUE(signed_out);
    google.release_tokens();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto got = pending.get();
    ASSERT_FALSE(got);
    // The late token is neither returned nor written back; otherwise a finished renewal would undo
    // the sign-out.
    EXPECT_EQ(got.error(), gdrive::k_not_connected);
    EXPECT_EQ(stored(), (Store{"c", "s", "", "", 0, ""}));
}

TEST_F(DriveToken, UnreachableGoogleSaysSo) {
    store(Store{"c", "s", "r", "", 0, ""});
    {
        // The server lives only within this block. Its address is taken while it runs, and once it
        // is destroyed nothing answers on that port, so the connection itself fails.
        test::FakeUpstream gone([](httplib::Server&) {});
        ts.state->endpoints.google_token = gone.url("/token");
    }
    auto got = token();
    ASSERT_FALSE(got);
    // Only the start is compared, leaving the rest of the message free to vary.
    EXPECT_TRUE(got.error().starts_with("Couldn't reach Google: could not connect")) << got.error();
}

}  // namespace
}  // namespace orvel
