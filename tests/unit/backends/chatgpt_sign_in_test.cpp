// The ChatGPT sign-in: the authorize address and the exchange as the sign-in
// service reads them, the listener's decisions and page, and whole sign-ins
// with a stand-in browser against a fake token endpoint on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "http/sign_in_callback.hpp"
#include "backends/chatgpt/sign_in.hpp"
#include "backends/chatgpt/token.hpp"
#include "fakes/stand_in_browser.hpp"
#include "support/ports.hpp"
#include "support/chat_serving.hpp"
#include "support/chatgpt_world.hpp"
#include "support/file_size_limit.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using test::BrowserVisit;
using test::StandInBrowser;
using Outcome = CallbackDecision::Outcome;

// The two encodings differ, and this test pins both. The address percent-encodes, so the blank in
// "app_Client 1" becomes %20; the exchange is a form body, where the same blank becomes a plus.
// The address carries the challenge and the state but not the verifier, which goes out with the
// exchange.
TEST(ChatgptSignIn, AuthorizeAddressAndExchangeBody) {
    Endpoints endpoints;
    endpoints.chatgpt_issuer = "https://issuer.example";
    endpoints.chatgpt_client_id = "app_Client 1";
    const Pkce pkce{"verifier-~._", "challenge+/", "st ate"};
    EXPECT_EQ(authorize_url(endpoints, redirect_uri(1455), pkce),
              "https://issuer.example/oauth/authorize?response_type=code&client_id=app_Client%201"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
              "&scope=openid%20profile%20email%20offline_access&code_challenge=challenge%2B%2F"
              "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
              "&state=st%20ate&originator=codex_cli_rs");
    // The code "c o+d*e~" shows the form rules one by one: the blank turns into +, a real plus
    // into %2B, the star stays as it is and the tilde becomes %7E. A plus left bare would be read
    // back as a blank and change the code.
    EXPECT_EQ(code_exchange_body(endpoints, "c o+d*e~", redirect_uri(1455), "ver"),
              "grant_type=authorization_code&code=c+o%2Bd*e%7E"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&client_id=app_Client+1&code_verifier=ver");
}

TEST(ChatgptSignIn, FreshProofKeysEveryTime) {
    Pkce a = make_pkce();
    Pkce b = make_pkce();
    // Unpadded base64url holds six bits a character, so 32 bytes come to 43 characters and 16
    // bytes to 22. The verifier and the challenge are of the first size, the state of the second.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    // The hash runs over the verifier's text as it is sent, not over bytes decoded from it. The
    // sign-in service repeats this sum at the exchange, so hashing anything else would make it
    // refuse the code.
    EXPECT_EQ(a.challenge, base64url_encode(sha256(a.verifier)));
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
}

// Builds the smallest complete request for a target. The target goes in untouched, so each case
// has to bring its own percent encoding.
std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target); }

TEST(ChatgptSignIn, WhatTheListenerDecides) {
    const std::string state = "s1";
    const std::string signed_in = "Signed in. You can close this tab and go back to Orvel Desktop.";
    const std::string mismatch = "Sign-in state mismatch. Try again from Orvel Desktop.";
    struct Case {
        std::string request;
        CallbackDecision expected;
    };
    // Read together, the rows fix the order of the checks: the path first, then an error
    // parameter, then the state, then the code. A row with an error and no state therefore reports
    // the error, and one with neither state nor code reports the mismatch. The path is matched
    // case-sensitively as a prefix, so "/auth/callbackXYZ" passes. Of two codes the last wins, and
    // a code that is present but empty counts as a code, unlike one that is absent.
    const Case cases[] = {
        {get("/auth/callback?code=abc&state=s1"), {200, signed_in, Outcome::code, "abc"}},
        {get("/auth/callbackXYZ?state=s1&code=abc"), {200, signed_in, Outcome::code, "abc"}},
        {get("/auth/callback?code=&state=s1"), {200, signed_in, Outcome::code, ""}},
        {get("/auth/callback?code=a+b%20c&state=s1&code=last"), {200, signed_in, Outcome::code, "last"}},
        {get("/auth/callback?code=x&state=%73%31"), {200, signed_in, Outcome::code, "x"}},
        {get("/favicon.ico"), {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/auth/callbac"), {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/Auth/callback?code=x&state=s1"), {404, "Not found", Outcome::keep_waiting, ""}},
        {"", {404, "Not found", Outcome::keep_waiting, ""}},
        {"GET", {404, "Not found", Outcome::keep_waiting, ""}},
        {"GET  /auth/callback?code=x&state=s1 HTTP/1.1\r\n\r\n", {404, "Not found", Outcome::keep_waiting, ""}},
        {get("/auth/callback?code=x&state=s1&error=access_denied"),
         {400, "Sign-in failed: access_denied", Outcome::failed, "Sign-in failed: access_denied"}},
        {get("/auth/callback?error=e&error_description=Not+<b>you</b>"),
         {400, "Sign-in failed: Not <b>you</b>", Outcome::failed, "Sign-in failed: Not <b>you</b>"}},
        {get("/auth/callback?code=x&state=S1"), {400, mismatch, Outcome::failed, "Sign-in state mismatch"}},
        {get("/auth/callback?code=x"), {400, mismatch, Outcome::failed, "Sign-in state mismatch"}},
        {get("/auth/callback"), {400, mismatch, Outcome::failed, "Sign-in state mismatch"}},
        {get("/auth/callback?code=x&state=s1&junk=%G1"), {200, signed_in, Outcome::code, "x"}},
        {get("/auth/callback?state=s1"),
         {400, "No code came back. Try again.", Outcome::failed, "No code returned"}},
    };
    for (const auto& c : cases) {
        // The decision needs just the request text and the expected state, so these rows run
        // without a socket. The request is printed on a mismatch because it is what tells one row
        // from another.
        auto d = decide_callback(c.request, state);
        EXPECT_EQ(d.status, c.expected.status) << c.request;
        EXPECT_EQ(d.page_text, c.expected.page_text) << c.request;
        EXPECT_EQ(d.outcome, c.expected.outcome) << c.request;
        EXPECT_EQ(d.value, c.expected.value) << c.request;
    }
    // A state with a blank in it comes back as "+" or "%20"; both read as the blank.
    for (const char* sent : {"a+b", "a%20b"})
        EXPECT_EQ(decide_callback(get(fmt::format("/auth/callback?code=c&state={}", sent)), "a b").outcome,
                  Outcome::code)
            << sent;
}

TEST(ChatgptSignIn, CallbackPageBytes) {
    // The expected page spells out the escaping of <, >, &, and both kinds of quote. The text can
    // come from the callback's query, so unescaped markup in it would become part of the page. The
    // length in the header is body.size(), which counts bytes: the sign in the page takes several
    // bytes in UTF-8, and counting characters would cut the page short.
    const std::string body =
        "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Orvel Desktop</title></head><body style=\"font-family:system-ui,sans-serif;background:#16181D;"
        "color:#eee;padding:64px 24px;text-align:center;font-size:20px\"><div style=\"font-size:48px\">⚠️</div>"
        "<h2>Sign-in failed: &lt;script&gt;x&lt;/script&gt; &amp; &quot;&#39;</h2></body></html>";
    EXPECT_EQ(callback_page(400, "Sign-in failed: <script>x</script> & \"'"),
              fmt::format("HTTP/1.1 400 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          body.size(), body));
    // The status picks the sign above the text: the 400 page shows the warning, the 200 page the
    // tick.
    auto ok = callback_page(200, "Signed in.");
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
    EXPECT_NE(ok.find("<div style=\"font-size:48px\">✅</div><h2>Signed in.</h2>"), std::string::npos);
    EXPECT_TRUE(callback_page(404, "Not found").starts_with("HTTP/1.1 404 OK\r\n"));
}

// Waits (bounded) until the model refresh that a sign-in starts in the
// background has published its statuses; true when it did.
bool model_refresh_ended(AppState& state) {
    auto& models = state.models();
    // A thousand polls of 10 ms give about ten seconds of real time; the worlds' fake clock plays
    // no part here. Statuses that are not empty are the mark that a refresh has published.
    for (int i = 0; i < 1000 && models.backend_statuses().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reads the statuses afresh, so a result published during the last sleep still counts.
    return !models.backend_statuses().empty();
}

// True when something else can listen on 127.0.0.1:`port` right now (as a
// listener does: connections of ours lingering in TIME_WAIT don't count).
bool port_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    // One error code passes through the steps. If open fails, the option and the bind fail too on
    // the unopened socket, so testing it once after the bind is enough.
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    // Listening completes the probe, since a bind that is allowed to reuse the address doesn't by
    // itself prove that a listener could run there. The probe closes on return, which leaves the
    // port as it was found.
    if (!ec) probe.listen(1, ec);
    return !ec;
}

class SignIn : public ::testing::Test, public test::ChatgptWorld {
protected:
    // Sets a good token answer as the default; tests that need another one replace it before they
    // start. The expiry is read from the access token, the email and the account id from the id
    // token, with the account id nested under the auth claims key.
    SignIn() {
        tokens.answer(200, json{{"access_token", unsigned_jwt_with_exp()},
                                {"refresh_token", "the-refresh"},
                                {"id_token", test::unsigned_jwt({{"email", "me@example.com"},
                                                                 {std::string(k_auth_claims_key),
                                                                  {{"chatgpt_account_id", "acc-1"}}}})}}
                               .dump());
    }

    // Every sign-in the test started refreshes the model list in the
    // background, one after the other. Each task holds the state until it
    // ends, so once the fixture's copy is the only one left, no refresh is
    // still to use the client and the fakes that go next.
    ~SignIn() override {
        // Waits up to about 20 seconds of real time. It has to happen in this destructor's body,
        // because the members of ChatgptWorld are destroyed after it and a running refresh would
        // then use fakes that are gone.
        for (int i = 0; i < 2000 && ts.state.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ts.state.use_count(), 1) << "a background task still holds the state";
    }

    // The exp claim is in seconds, while the stored expiry is in milliseconds: 1,900,000,000 here
    // is expected back as 1,900,000,000,000.
    static std::string unsigned_jwt_with_exp() { return test::unsigned_jwt({{"exp", 1'900'000'000}}); }

    SignInOptions options_for(StandInBrowser& browser) {
        SignInOptions options;
        options.port = port;
        // The browser is captured by reference, so it must outlive the sign-in. Tests declare it
        // before calling start and wait for the outcome before it goes out of scope.
        options.open_browser = [&browser](const std::string& url) { return browser.open(url); };
        return options;
    }

    // Starts the sign-in; the test reads its outcome from the future.
    std::future<Result<std::string>> start(SignInOptions options) {
        auto task = chatgpt_sign_in(backend_deps(ts.state), std::move(options));
        return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    }

    // The limit of 20 real seconds turns a hung sign-in into an ordinary failure with its own text
    // instead of blocking the run. Reading the result empties the future, so call this once per
    // sign-in.
    static Result<std::string> outcome(std::future<Result<std::string>>& done) {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("(still waiting)");
        return done.get();
    }

    // Passed through the options so that these tests don't depend on the registered port being
    // free on the machine.
    std::uint16_t port = static_cast<std::uint16_t>(test::free_port());
};

TEST_F(SignIn, CompletesAndStoresTheSignIn) {
    // The code holds a plus and a blank on purpose. It has to survive the trip through the
    // callback's query and be encoded again for the form, arriving there as c%2Bde+f; a missed or
    // doubled decoding would show.
    StandInBrowser browser(BrowserVisit::sign_in, port, "127.0.0.1", "c+de f");
    auto done = start(options_for(browser));
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    EXPECT_EQ(*email, "me@example.com");

    auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(tokens.issuer() + "/oauth/authorize?response_type=code&client_id=test-client&"))
        << opened[0];
    auto pages = browser.pages(1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], callback_page(200, "Signed in. You can close this tab and go back to Orvel Desktop."));

    // The exchange: a form with the code as the browser brought it and this attempt's verifier.
    auto seen = tokens.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_TRUE(seen[0].body.starts_with(fmt::format(
        "grant_type=authorization_code&code=c%2Bde+f&redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fauth%2Fcallback"
        "&client_id=test-client&code_verifier=",
        port)))
        << seen[0].body;
    // "code_challenge=" is 15 characters long and the challenge 43. The equals sign in the search
    // text keeps it from matching code_challenge_method.
    auto challenge = opened[0].substr(opened[0].find("code_challenge=") + 15, 43);
    // The verifier is the last field of the form, so the rest of the body after the 14 characters
    // of "code_verifier=" is its value. Hashing it must give the challenge from the opened
    // address, which proves that both come from the same attempt.
    auto verifier = seen[0].body.substr(seen[0].body.find("code_verifier=") + 14);
    EXPECT_EQ(base64url_encode(sha256(verifier)), challenge);

    auto stored_now = stored();
    ASSERT_TRUE(stored_now);
    EXPECT_EQ(stored_now->access, unsigned_jwt_with_exp());
    EXPECT_EQ(stored_now->refresh, "the-refresh");
    EXPECT_EQ(stored_now->account_id, "acc-1");
    EXPECT_EQ(stored_now->expires_at, 1'900'000'000'000);
    EXPECT_EQ(ts.lines("info"), (std::vector<std::string>{"Opened the ChatGPT sign-in page in your browser",
                                                          "Signed in to ChatGPT as me@example.com"}));
    EXPECT_TRUE(ts.lines("err").empty());
    auto events = ts.sink->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == "state-changed"; }));
    // Saved at once, the tokens protected; no log line carries them.
    auto file = read_file(ts.dir.path() / "settings.json");
    ASSERT_TRUE(file);
    // The account id is stored as readable text. Finding it shows that the sign-in did reach the
    // file, so the absence of the refresh token below means protection and not a save that didn't
    // happen.
    EXPECT_NE(file->find("\"account_id\": \"acc-1\""), std::string::npos);
    EXPECT_EQ(file->find("the-refresh"), std::string::npos);
    for (const auto& entry : ts.state->log().entries()) EXPECT_EQ(entry.text.find("the-refresh"), std::string::npos);
    EXPECT_TRUE(port_free(port)) << "the listener is closed";
    // What ChatGPT offers is asked for at once with the new sign-in.
    ASSERT_TRUE(model_refresh_ended(*ts.state));
    EXPECT_TRUE(ts.state->models().backend_statuses().contains("chatgpt"));
    EXPECT_FALSE(backend.requests().empty());
}

TEST_F(SignIn, BrowsersThatDoNotBringACode) {
    struct Case {
        BrowserVisit visit;
        std::size_t pages;
        std::string last_page, failure;
    };
    const Case cases[] = {
        {BrowserVisit::wrong_state, 1, "Sign-in state mismatch. Try again from Orvel Desktop.",
         "Sign-in state mismatch"},
        {BrowserVisit::access_denied, 1, "Sign-in failed: access_denied", "Sign-in failed: access_denied"},
    };
    const Tokens before{"kept", "", "", "", 9};
    // The model refresh that follows each attempt would renew this expired
    // sign-in; with ChatGPT off it leaves it alone, so what shows is the
    // sign-in's own doing.
    EXPECT_TRUE(ts.state->settings().change([](Settings& s) { s.use_chatgpt = false; }));
    for (const auto& c : cases) {
        // Stored again for each row, so a row doesn't depend on what the one before it left
        // behind.
        sign_in_as(before);
        StandInBrowser browser(c.visit, port);
        auto done = start(options_for(browser));
        auto result = outcome(done);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        auto pages = browser.pages(c.pages);
        ASSERT_EQ(pages.size(), c.pages);
        EXPECT_EQ(pages.back(), callback_page(400, c.last_page));
        // Log lines pile up over the rows, so the newest one is compared.
        EXPECT_EQ(ts.lines("err").back(), c.failure);
        EXPECT_EQ(stored(), before) << "a failed sign-in keeps what was stored";
        EXPECT_TRUE(port_free(port));
    }
    // Both rows fail at the callback, before any exchange. An empty list also shows that no
    // refresh tried to renew the expired tokens.
    EXPECT_TRUE(tokens.requests().empty());
}

TEST_F(SignIn, TheIconRequestDoesNotEndTheWait) {
    StandInBrowser browser(BrowserVisit::icon_then_sign_in, port);
    auto done = start(options_for(browser));
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    auto pages = browser.pages(2);
    ASSERT_EQ(pages.size(), 2u);
    // The 404 answers the icon request and the listener goes on accepting, so the callback that
    // follows still finds it. The pages are compared in the order of the visits.
    EXPECT_EQ(pages[0], callback_page(404, "Not found"));
    EXPECT_EQ(pages[1], callback_page(200, "Signed in. You can close this tab and go back to Orvel Desktop."));
}

TEST_F(SignIn, TheIpv6ListenerWorksWhereTheSystemHasIt) {
    if (!asio::ip::make_address("::1").is_v6()) GTEST_SKIP();
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(asio::ip::tcp::v6(), ec);
        // Port 0 lets the system choose, so this tests for an IPv6 loopback and nothing else. The
        // block closes the probe before the sign-in starts.
        probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    }
    StandInBrowser browser(BrowserVisit::sign_in, port, "::1");
    auto done = start(options_for(browser));
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
}

TEST_F(SignIn, TimesOutAfterFiveMinutes) {
    StandInBrowser browser(BrowserVisit::nothing, port);
    auto done = start(options_for(browser));
    // The sign-in must already be sleeping on the fake clock before it is moved. Advancing earlier
    // would start the five minutes from the later time, and the steps below would miss the limit.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // One millisecond short of the limit the sign-in is still pending, and the last millisecond
    // ends it. The 100 ms wait between them is real time, to give a timeout that came too early
    // the chance to show.
    clock->advance(k_sign_in_wait_ms - 1);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock->advance(1);
    auto result = outcome(done);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in timed out. Try again.");
    EXPECT_EQ(ts.lines("err").back(), "Sign-in timed out. Try again.");
    EXPECT_TRUE(port_free(port)) << "the listener is closed";
}

TEST_F(SignIn, AStalledOrOversizedConnectionDoesNotHoldTheWait) {
    StandInBrowser browser(BrowserVisit::nothing, port);
    auto done = start(options_for(browser));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The test plays the browser itself, so it needs this attempt's state from the opened address.
    // It skips the 7 characters of "&state=" and cuts at the next ampersand; the value stays
    // encoded, ready for use in another query.
    std::string state = browser.opened().at(0);
    state = state.substr(state.find("&state=") + 7);
    state = state.substr(0, state.find('&'));

    // A request longer than the listener reads is closed unanswered.
    testing::RawClient oversized(port);
    // Apart from its 9000 characters of padding, this request would complete the sign-in, with the
    // right state and a code. The empty answer is therefore due to its length, and the wait goes
    // on after it.
    ASSERT_TRUE(oversized.send("GET /auth/callback?code=x&state=" + state + "&pad=" + std::string(9000, 'p') +
                               " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(oversized.read_to_close());
    EXPECT_EQ(oversized.received(), "");

    // A connection that sends nothing is closed after ten seconds; the one behind it is served.
    testing::RawClient silent(port);
    // The second sleeper is the time limit of the silent connection. Waiting for it makes sure
    // that connection is already being served when the good one arrives behind it, and that its
    // ten seconds count from the present clock time.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    testing::RawClient good(port);
    ASSERT_TRUE(good.send(get(fmt::format("/auth/callback?code=late&state={}", state))));
    // A millisecond before the limit the silent connection is still open, and the next step closes
    // it. The ten seconds are far less than the five minutes of the whole sign-in, so that timeout
    // doesn't interfere.
    clock->advance(k_callback_connection_ms - 1);
    EXPECT_FALSE(silent.read_to_close(std::chrono::milliseconds(100)));
    clock->advance(1);
    EXPECT_TRUE(silent.read_to_close());
    EXPECT_EQ(silent.received(), "");
    EXPECT_TRUE(good.read_to_close());
    EXPECT_TRUE(good.received().starts_with("HTTP/1.1 200 OK\r\n")) << good.received();
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    // The exchange carries the code of the late connection, not the "x" from the oversized
    // request.
    EXPECT_NE(tokens.requests().at(0).body.find("&code=late&"), std::string::npos);
}

// Four failures run in turn on the same port, each in its own block so that its sockets and
// browser are gone before the next. The err lines add up over the blocks and are compared as one
// list at the end.
TEST_F(SignIn, FailuresBeforeAndAfterTheBrowser) {
    // Something else listens on the port.
    {
        asio::io_context io;
        asio::ip::tcp::acceptor other(io, {asio::ip::address_v4::loopback(), port});
        StandInBrowser browser(BrowserVisit::sign_in, port);
        auto done = start(options_for(browser));
        auto result = outcome(done);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("Port {} is in use (is Codex signing in right now?): Address already in use",
                                              port));
        EXPECT_TRUE(browser.opened().empty()) << "no browser without a listener";
    }
    // The browser can't be opened.
    {
        SignInOptions options;
        options.port = port;
        options.open_browser = [](const std::string&) -> Result<void> { return fail("no browser here"); };
        auto done = start(std::move(options));
        auto result = outcome(done);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Couldn't open the browser: no browser here");
        // The listener is up before the browser is asked for, so a browser that fails to open must
        // also lead to the listener being closed.
        EXPECT_TRUE(port_free(port));
    }
    // The token endpoint refuses the code (an empty one, here).
    {
        tokens.answer(400, R"({"error":"invalid_grant"})");
        StandInBrowser browser(BrowserVisit::sign_in, port, "127.0.0.1", "");
        auto done = start(options_for(browser));
        auto result = outcome(done);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), R"(token request failed (400): {"error":"invalid_grant"})");
        // The browser still gets the success page, because the page follows from the callback
        // alone; the refusal by the token endpoint shows in the result and the log.
        EXPECT_EQ(browser.pages(1).at(0),
                  callback_page(200, "Signed in. You can close this tab and go back to Orvel Desktop."));
        EXPECT_NE(tokens.requests().back().body.find("&code=&"), std::string::npos);
    }
    // The answer has no access token.
    {
        tokens.answer(200, R"({"id_token":"x"})");
        StandInBrowser browser(BrowserVisit::sign_in, port);
        auto done = start(options_for(browser));
        EXPECT_EQ(outcome(done).error(), "No access token came back");
    }
    // None of the four attempts leaves even part of a sign-in behind.
    EXPECT_EQ(stored(), std::nullopt);
    // The exact list shows that each failure is logged once, in order, with the same text as the
    // returned error.
    EXPECT_EQ(ts.lines("err"),
              (std::vector<std::string>{
                  fmt::format("Port {} is in use (is Codex signing in right now?): Address already in use", port),
                  "Couldn't open the browser: no browser here",
                  R"(token request failed (400): {"error":"invalid_grant"})", "No access token came back"}));
}

// A sign-in whose save fails keeps the sign-in that was stored, says why, and
// logs no sign-in; with room again the next one is kept.
TEST_F(SignIn, ASignInThatCantBeSavedIsNotKept) {
    // With ChatGPT off the model refresh after each attempt leaves the
    // sign-in alone.
    ASSERT_TRUE(ts.state->settings().commit([](Settings& s) { s.use_chatgpt = false; }));
    // These tokens run for another hour, 3,600,000 ms from the world's start, so they count as
    // valid and any change to them would come from the failed sign-in.
    const Tokens before{"kept", "kept-refresh", "", "", test::k_world_start_ms + 3'600'000};
    sign_in_as(before);
    const std::string failure =
        "Orvel Desktop couldn't save its settings, so the ChatGPT sign-in isn't kept. Make room on the disk and sign "
        "in again.";
    {
        // The limit holds while this object lives, so the settings file can't be written during
        // the attempt. The closing brace lifts it, which gives the second attempt its room.
        test::FileSizeLimit full(16);
        StandInBrowser browser(BrowserVisit::sign_in, port);
        auto done = start(options_for(browser));
        auto result = outcome(done);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
    }
    EXPECT_EQ(stored(), before);
    auto errors = ts.lines("err");
    // Searched for anywhere in the list, since other errors may be logged while files can't grow.
    EXPECT_NE(std::find(errors.begin(), errors.end(), failure), errors.end());
    // The browser was opened and the exchange had its good answer, yet no "Signed in" line
    // follows: that line has to wait for the save.
    EXPECT_EQ(ts.lines("info"), (std::vector<std::string>{"Opened the ChatGPT sign-in page in your browser"}));

    StandInBrowser browser(BrowserVisit::sign_in, port);
    auto done = start(options_for(browser));
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    EXPECT_EQ(stored()->refresh, "the-refresh");
}

TEST_F(SignIn, WithoutAnEmailTheLogNamesAChatgptUser) {
    // This answer leaves out the email, the refresh token and a readable expiry, and the sign-in
    // still succeeds.
    tokens.answer(200, json{{"access_token", "a"}, {"id_token", test::unsigned_jwt({{"sub", "x"}})}}.dump());
    StandInBrowser browser(BrowserVisit::sign_in, port);
    auto done = start(options_for(browser));
    auto email = outcome(done);
    ASSERT_TRUE(email) << email.error();
    // The caller gets the empty email as it is; the words "ChatGPT user" are put in for the log
    // line alone.
    EXPECT_EQ(*email, "");
    EXPECT_EQ(ts.lines("info").back(), "Signed in to ChatGPT as ChatGPT user");
    // The access token "a" has no exp claim to read, so the expiry falls back to one hour after
    // the current time. The test doesn't move the clock, so that is the world's start plus
    // 3,600,000 ms.
    EXPECT_EQ(stored()->expires_at, test::k_world_start_ms + 3'600'000);
}

// The port the sign-in service redirects to, when something holds it.
TEST(ChatgptSignInPort, TheRegisteredPortBusy) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    boost::system::error_code ec;
    holder.open(asio::ip::tcp::v4(), ec);
    // The test needs to hold this fixed port itself. If another program already has it, the bind
    // or the listen fails and the test is skipped, as it could not tell whose listener caused the
    // error.
    holder.bind({asio::ip::address_v4::loopback(), k_callback_port}, ec);
    if (!ec) holder.listen(1, ec);
    if (ec) GTEST_SKIP() << "port 1455 is taken by something else here";
    test::ChatgptWorld world;
    // The port is left at its default, so the number in the expected message also shows that the
    // default is the registered port. The browser function reports success, which leaves the busy
    // port as the reason for the failure.
    SignInOptions options;
    options.open_browser = [](const std::string&) -> Result<void> { return {}; };
    auto result = world.run(chatgpt_sign_in(backend_deps(world.ts.state), std::move(options)));
    // A failed sign-in refreshes the list too.
    EXPECT_TRUE(model_refresh_ended(*world.ts.state));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Port 1455 is in use (is Codex signing in right now?): Address already in use");
}

}  // namespace
}  // namespace orvel
