// The ChatGPT sign-in's tokens: what a token answer becomes, the claims read
// from JWTs, the Codex sign-in's e-mail, and the renewal of the access token
// against a fake token endpoint.

#include <future>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "backends/chatgpt/token.hpp"
#include "support/ports.hpp"
#include "support/chat_serving.hpp"
#include "support/chatgpt_world.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using test::unsigned_jwt;

// Checks how a token endpoint's answer turns into stored tokens, how claims are read out of JWTs,
// and when the access token is renewed. The first tests call the parsing functions directly with a
// fixed time, so an expiry can be compared to the millisecond. The fixture tests go through the
// whole path: a sign-in is put into the settings, the fake endpoint is told what to answer,
// `chatgpt_access_token` runs, and then its result, the stored sign-in and the requests seen are
// compared. The sign-in and the answer have to be set before the call starts, since the call reads
// both.
constexpr std::int64_t k_now = test::k_world_start_ms;

// The account ID sits one level down, inside the object under `k_auth_claims_key`. An empty
// `account` still writes the claim, which is how a case below tells an empty claim from a missing
// one.
json account_claims(const std::string& account) { return {{std::string(k_auth_claims_key), {{"chatgpt_account_id", account}}}}; }

TEST(ChatgptTokens, AnswersBecomeTokens) {
    // Each field has its own text and the expiry is 5, a value that no case expects, so anything
    // wrongly carried over from the earlier tokens shows in the comparison.
    const Tokens previous{"old-access", "old-refresh", "old-id", "old-account", 5};
    // `exp` counts seconds while `expires_at` counts milliseconds: 1'800'000'000 here has to come
    // out as 1'800'000'000'000.
    const std::string with_exp = unsigned_jwt({{"exp", 1'800'000'000}});
    struct Case {
        std::string name;
        json answer;
        std::optional<Tokens> previous;
        Tokens expected;
    };
    // The expiry comes from the access token's `exp`, else from `expires_in`, else it is one hour
    // from now. A number counts and a text doesn't: `expires_in` 90 gives `k_now` + 90'000, but
    // "90" gives `k_now` + 3'600'000. The account comes from the new tokens' claims and falls back
    // to the earlier account when they hold none. The earlier expiry is not a fallback, because it
    // belongs to the token being replaced.
    const Case cases[] = {
        {"every field, exp wins over expires_in",
         {{"access_token", with_exp}, {"refresh_token", "r"}, {"id_token", unsigned_jwt(account_claims("acc-id"))},
          {"expires_in", 60}},
         std::nullopt,
         {with_exp, "r", unsigned_jwt(account_claims("acc-id")), "acc-id", 1'800'000'000'000}},
        {"expires_in without exp", {{"access_token", "opaque"}, {"expires_in", 90}}, std::nullopt,
         {"opaque", "", "", "", k_now + 90'000}},
        {"neither: one hour", {{"access_token", "opaque"}}, std::nullopt, {"opaque", "", "", "", k_now + 3'600'000}},
        {"an empty access token is one", {{"access_token", ""}, {"expires_in", "90"}}, std::nullopt,
         {"", "", "", "", k_now + 3'600'000}},
        {"a renewal keeps what it leaves out", {{"access_token", "new"}, {"expires_in", 10}}, previous,
         {"new", "old-refresh", "old-id", "old-account", k_now + 10'000}},
        {"empty texts count as left out", {{"access_token", "new"}, {"refresh_token", ""}, {"id_token", ""}},
         previous, {"new", "old-refresh", "old-id", "old-account", k_now + 3'600'000}},
        {"the access token names the account when the ID token doesn't",
         {{"access_token", unsigned_jwt(account_claims("from-access"))}, {"id_token", unsigned_jwt({{"x", 1}})}},
         previous,
         {unsigned_jwt(account_claims("from-access")), "old-refresh", unsigned_jwt({{"x", 1}}), "from-access",
          k_now + 3'600'000}},
        {"an account claim that is empty is still found",
         {{"access_token", unsigned_jwt(account_claims(""))}}, previous,
         {unsigned_jwt(account_claims("")), "old-refresh", "old-id", "", k_now + 3'600'000}},
        {"an exp beyond 64 bits falls back",
         {{"access_token", unsigned_jwt({{"exp", 18'446'744'073'709'551'615ULL}})}, {"expires_in", 1}}, std::nullopt,
         {unsigned_jwt({{"exp", 18'446'744'073'709'551'615ULL}}), "", "", "", k_now + 1000}},
        {"a fractional exp is no integer", {{"access_token", unsigned_jwt({{"exp", 1.5}})}}, std::nullopt,
         {unsigned_jwt({{"exp", 1.5}}), "", "", "", k_now + 3'600'000}},
    };
    for (const auto& c : cases) {
        auto tokens = parse_token_response(c.answer, c.previous, k_now);
        ASSERT_TRUE(tokens) << c.name << ": " << tokens.error();
        // The whole struct is compared, so a case also proves that the fields it doesn't mention
        // stay empty or keep their earlier value.
        EXPECT_EQ(*tokens, c.expected) << c.name;
    }
    // An expiry too far out for milliseconds is held at the end of the range, not wrapped.
    auto far = parse_token_response({{"access_token", unsigned_jwt({{"exp", 9'000'000'000'000'000'000LL}})}},
                                    std::nullopt, k_now);
    ASSERT_TRUE(far);
    // 9'000'000'000'000'000'000 seconds still fits in 64 signed bits, whose top is about 9.22e18,
    // but a thousand times that doesn't. Signed overflow is undefined in C++, so the limit has to
    // be applied before the multiplication can overflow.
    EXPECT_EQ(far->expires_at, std::numeric_limits<std::int64_t>::max());

    for (const json& bad : {json{{"access_token", 5}}, json{{"token", "x"}}, json::array(), json("x")}) {
        auto tokens = parse_token_response(bad, previous, k_now);
        ASSERT_FALSE(tokens) << bad.dump();
        EXPECT_EQ(tokens.error(), "No access token came back");
    }
}

TEST(ChatgptTokens, ClaimsOfJwts) {
    // The payload is encoded by hand so that the cases can vary what stands around it: the
    // signature, the padding and the number of parts.
    std::string payload = base64url_encode(R"({"email":"a@b.c","exp":7})");
    struct Case {
        std::string token;
        std::optional<json> claims;
    };
    // The signature part may be missing and "=" padding is accepted, but there must be a dot
    // before the payload, and the payload must decode to JSON. Whatever fails gives no claims
    // instead of an error.
    const Case cases[] = {
        {"h." + payload + ".s", json{{"email", "a@b.c"}, {"exp", 7}}},
        {"h." + payload, json{{"email", "a@b.c"}, {"exp", 7}}},
        {"h." + payload + "==.s", json{{"email", "a@b.c"}, {"exp", 7}}},
        {payload, std::nullopt},
        {"", std::nullopt},
        {"h..s", std::nullopt},
        {"h.e30+.s", std::nullopt},  // "+" is not of the URL-safe alphabet
        {"h." + base64url_encode("not json") + ".s", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jwt_claims(c.token), c.claims) << c.token;

    // A found account is returned as text. One of the wrong type counts as absent, so
    // `parse_token_response` can go on to its next source.
    EXPECT_EQ(token_account_id(unsigned_jwt(account_claims("acc"))), "acc");
    EXPECT_EQ(token_account_id(unsigned_jwt({{std::string(k_auth_claims_key), {{"chatgpt_account_id", 5}}}})),
              std::nullopt);
    // The same key outside the nested object is not read.
    EXPECT_EQ(token_account_id(unsigned_jwt({{"chatgpt_account_id", "top-level"}})), std::nullopt);
    EXPECT_EQ(id_token_email(unsigned_jwt({{"email", "me@example.com"}})), "me@example.com");
    // The e-mail has no "absent" value: a claim of the wrong type and a token that can't be read
    // both give an empty text.
    EXPECT_EQ(id_token_email(unsigned_jwt({{"email", 5}})), "");
    EXPECT_EQ(id_token_email("unreadable"), "");
}

TEST(ChatgptTokens, CodexEmailFromItsAuthFile) {
    test::TempDir home;
    // The home folder is pointed at the temporary one, so the test doesn't read the sign-in of the
    // person running it.
    test::ScopedEnv profile("USERPROFILE", home.path().c_str());
    auto auth = home.path() / ".codex" / "auth.json";
    // This has to come before the loop, which creates the file.
    EXPECT_EQ(codex_email(), std::nullopt) << "no file";
    struct Case {
        std::string file;
        std::optional<std::string> email;
    };
    // Three outcomes are kept apart: the e-mail, an empty text when there is an ID token but no
    // e-mail can be read from it, and nothing when the file holds no ID token as text or isn't
    // JSON.
    const Case cases[] = {
        {json{{"tokens", {{"id_token", unsigned_jwt({{"email", "dev@example.com"}})}}}}.dump(), "dev@example.com"},
        {json{{"tokens", {{"id_token", unsigned_jwt({{"sub", "x"}})}}}}.dump(), ""},
        {json{{"tokens", {{"id_token", "garbage"}}}}.dump(), ""},
        {json{{"tokens", {{"access_token", "x"}}}}.dump(), std::nullopt},
        {json{{"tokens", {{"id_token", 5}}}}.dump(), std::nullopt},
        {"{not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Nothing here creates the ".codex" folder, so the first write has to do it. Later turns
        // replace the file.
        ASSERT_TRUE(platform::write_file_atomic(auth, c.file));
        EXPECT_EQ(codex_email(), c.email) << c.file;
    }
    // With both variables taken away there is no home folder to look in, and that too gives
    // nothing instead of an error.
    test::ScopedEnv no_profile("USERPROFILE", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(codex_email(), std::nullopt);
}

// The state, clock, runtime and fake endpoint come from `ChatgptWorld`. The helpers here sign in
// with a chosen time left and start calls that overlap.
class AccessToken : public ::testing::Test, public test::ChatgptWorld {
protected:
    // An expiry of 0 lies far before the fake clock's time, so signing in with these tokens as
    // they stand makes a renewal due. "stored-id" is no JWT, so it names no account and
    // "stored-account" has to survive a renewal by being carried over.
    const Tokens stored_tokens{"stored-access", "stored-refresh", "stored-id", "stored-account", 0};

    // Signs in with an access token that has `left_ms` to live.
    void expiring_in(std::int64_t left_ms) {
        Tokens t = stored_tokens;
        t.expires_at = clock->now_ms() + left_ms;
        sign_in_as(t);
    }

    // Made anew for each call, so calls that share a renewal can't owe it to sharing one account
    // object.
    ChatGptAccount account() { return chatgpt_account(backend_deps(ts.state)); }

    // Starts a call on `strand`; calls started on one strand run in turn up
    // to their first wait.
    std::future<Result<Tokens>> start_call(const asio::strand<asio::any_io_executor>& strand) {
        // Returns at once. The coroutine runs on the runtime, and its result, or an exception it
        // throws, reaches the test through the future.
        return asio::co_spawn(strand, chatgpt_access_token(account()), asio::use_future);
    }
    // Returns once what was queued on `strand` before it has run.
    static void drain(const asio::strand<asio::any_io_executor>& strand) {
        // A strand runs its work in order, so once this empty coroutine has ended, a call queued
        // earlier has run up to its first wait.
        auto done = asio::co_spawn(strand, []() -> Task<void> { co_return; }, asio::use_future);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    static Result<Tokens> outcome(std::future<Result<Tokens>>& call) {
        // The time limit turns a call that is never resumed into a failed check instead of a test
        // that hangs. `get` empties the future, so a call's outcome can be read once.
        if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer in time");
        return call.get();
    }
};

TEST_F(AccessToken, RenewedOnlyWithinFiveMinutesOfExpiry) {
    // One millisecond above the limit of 300'000, while the loop below starts exactly on it.
    // Together they pin the comparison: 300'001 is kept, 300'000 is renewed.
    expiring_in(300'001);
    auto kept = run(chatgpt_access_token(account()));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->access, "stored-access");
    EXPECT_TRUE(tokens.requests().empty()) << "no renewal while more than five minutes are left";

    // The answer leaves out the refresh and ID tokens, so the expected result takes those from the
    // stored sign-in. The second value in the loop is a token that ran out a day ago.
    tokens.answer(200, json{{"access_token", "renewed"}, {"expires_in", 3600}}.dump());
    for (std::int64_t left : {300'000LL, -86'400'000LL}) {
        expiring_in(left);
        // Drops what signing in told the window, so that the last event read below belongs to the
        // renewal.
        ts.sink->clear();
        auto renewed = run(chatgpt_access_token(account()));
        ASSERT_TRUE(renewed) << renewed.error();
        const Tokens expected{"renewed", "stored-refresh", "stored-id", "stored-account", clock->now_ms() + 3'600'000};
        EXPECT_EQ(*renewed, expected) << left;
        EXPECT_EQ(stored(), expected);
        EXPECT_EQ(ts.sink->events().back().first, "state-changed");
        // Saved, with the tokens protected like every other secret.
        auto file = read_file(ts.dir.path() / "settings.json");
        ASSERT_TRUE(file);
        // The account ID is saved readable, which also proves that this is the right file before
        // the two checks that the token texts are not in it.
        EXPECT_NE(file->find("\"account_id\": \"stored-account\""), std::string::npos);
        EXPECT_EQ(file->find("renewed"), std::string::npos);
        EXPECT_EQ(file->find("stored-refresh"), std::string::npos);
    }
    auto seen = tokens.requests();
    // One request for each turn of the loop, and none from the call that kept its token.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].content_type, "application/json");
    // Compared as a whole text, so an added, missing or renamed field fails the test.
    EXPECT_EQ(seen[0].body, R"({"client_id":"test-client","grant_type":"refresh_token",)"
                            R"("refresh_token":"stored-refresh","scope":"openid profile email"})");
    EXPECT_TRUE(ts.state->log().entries().empty()) << "the token writes no log line";
}

TEST_F(AccessToken, FailuresAndTheirTexts) {
    // Nobody is signed in yet. The call has to fail before it sends anything, since there is
    // nothing to renew with.
    EXPECT_EQ(run(chatgpt_access_token(account())).error(), "Not signed in to ChatGPT. Open Orvel Desktop and sign in.");
    EXPECT_TRUE(tokens.requests().empty());

    const std::string long_body(500, 'e');
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Refusals carry the status and at most 200 characters of the body: of the 500 sent, 200 and
    // an ellipsis remain. An empty `error` marks the case whose inner text comes from the JSON
    // parser, so just the sentence around it is checked. JSON without an access token gives the
    // bare text with no sentence around it.
    const Case cases[] = {
        {400, long_body,
         "ChatGPT sign-in expired (token request failed (400): " + std::string(200, 'e') +
             "…). Sign in again in Orvel Desktop."},
        {401, "{\"error\":\"invalid_grant\"}",
         "ChatGPT sign-in expired (token request failed (401): {\"error\":\"invalid_grant\"}). Sign in again in "
         "Orvel Desktop."},
        {200, "not json", ""},
        {200, "{\"refresh_token\":\"r\"}", "No access token came back"},
    };
    Tokens empty_refresh = stored_tokens;
    empty_refresh.refresh = "";
    for (const auto& c : cases) {
        // Signing in again on each turn gives every case the same starting point, with an expiry
        // of 0 so that a renewal is due.
        sign_in_as(empty_refresh);
        tokens.answer(c.status, c.body);
        auto result = run(chatgpt_access_token(account()));
        ASSERT_FALSE(result) << c.body;
        if (c.error.empty()) {
            EXPECT_TRUE(result.error().starts_with("ChatGPT sign-in expired (")) << result.error();
            EXPECT_TRUE(result.error().ends_with("). Sign in again in Orvel Desktop.")) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(stored(), empty_refresh) << "a failed renewal changes nothing";
    }
    // The renewal goes out even with no refresh token stored.
    EXPECT_NE(tokens.requests().back().body.find(R"("refresh_token":"")"), std::string::npos);

    // An endpoint that can't be reached: the client's text inside the same sentence.
    ts.state->endpoints.chatgpt_issuer = test::refusing_url();
    // The failed renewals left the sign-in in place and still expired, so this call tries to renew
    // as well.
    auto unreachable = run(chatgpt_access_token(account()));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("ChatGPT sign-in expired (")) << unreachable.error();
}

TEST_F(AccessToken, CallsTogetherShareOneRenewal) {
    const std::string expired_text =
        "ChatGPT sign-in expired (token request failed (400): {\"error\":\"invalid_grant\"}). Sign in again in "
        "Orvel Desktop.";
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::optional<std::string> access;  // none: each call gets `expired_text`
    };
    // The refused case must come last: the checks after the loop need a sign-in that is still
    // expiring and an endpoint that still refuses.
    const Case cases[] = {
        {"renewed", 200, json{{"access_token", "renewed"}, {"refresh_token", "next"}, {"expires_in", 3600}}.dump(),
         "renewed"},
        {"refused", 400, R"({"error":"invalid_grant"})", std::nullopt},
    };
    auto strand = asio::make_strand(runtime.executor());
    // The endpoint's list of requests isn't cleared between turns, so this running count is what
    // it is compared with: 1 and 2 in the loop, then 3 and 4 after it.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        expiring_in(1000);
        tokens.answer(c.status, c.body);
        // Each of the three reads the expiring sign-in before any renewal can end.
        std::vector<std::future<Result<Tokens>>> calls;
        // The calls are queued without waiting for one another. Waiting for a call here would let
        // it finish its renewal, and the next would simply find fresh tokens.
        for (int i = 0; i < 3; ++i) calls.push_back(start_call(strand));
        for (auto& call : calls) {
            auto got = outcome(call);
            if (c.access) {
                ASSERT_TRUE(got) << c.name << ": " << got.error();
                EXPECT_EQ(got->access, *c.access) << c.name;
                // The callers that waited get the complete renewed sign-in, with the new refresh
                // token too.
                EXPECT_EQ(got->refresh, "next") << c.name;
            } else {
                ASSERT_FALSE(got) << c.name;
                EXPECT_EQ(got.error(), expired_text) << c.name;
            }
        }
        EXPECT_EQ(tokens.requests().size(), ++sent) << c.name << ": one renewal for the three calls";
    }
    // A failed renewal is tried again by the next call, on its own.
    auto again = run(chatgpt_access_token(account()));
    EXPECT_FALSE(again);
    EXPECT_EQ(tokens.requests().size(), ++sent);
    // A renewed sign-in is used as stored, with no request.
    tokens.answer(200, cases[0].body);
    ASSERT_TRUE(run(chatgpt_access_token(account())));
    ASSERT_TRUE(run(chatgpt_access_token(account())));
    // Two calls but one more request: the first renews for an hour, and the second finds more than
    // five minutes left.
    EXPECT_EQ(tokens.requests().size(), ++sent);
}

TEST_F(AccessToken, SignInChangesDuringARenewalStay) {
    // Valid for another hour, so the waiting calls can return it without a renewal of its own.
    const Tokens signed_in_again{"other-access", "other-refresh", "other-id", "other-account",
                                 clock->now_ms() + 3'600'000};
    struct Case {
        std::string name;
        std::optional<Tokens> meanwhile;
    };
    const Case cases[] = {{"signed out", std::nullopt}, {"signed in again", signed_in_again}};
    auto strand = asio::make_strand(runtime.executor());
    for (const auto& c : cases) {
        expiring_in(1000);
        tokens.answer(200, json{{"access_token", "renewed"}, {"expires_in", 3600}}.dump());
        // Holds the answer back, so that the sign-in can be changed while the renewal is under
        // way.
        tokens.hold();
        const std::size_t sent = tokens.requests().size();
        auto first = start_call(strand);
        // Once the request has arrived, the first call has read the old sign-in and waits for the
        // endpoint.
        ASSERT_TRUE(tokens.wait_requests(sent + 1)) << c.name;
        auto second = start_call(strand);
        // Makes sure the second call has also read the old sign-in before it changes. Otherwise it
        // could start late, read the new one and never join the renewal.
        drain(strand);
        EXPECT_TRUE(ts.state->settings().change([&](Settings& s) { s.chatgpt = c.meanwhile; }));
        tokens.release();
        // Both calls answer with what is stored when the renewal ends, not with what it brought:
        // the new sign-in, or the text for being signed out.
        for (auto* call : {&first, &second}) {
            auto got = outcome(*call);
            if (c.meanwhile) {
                ASSERT_TRUE(got) << c.name << ": " << got.error();
                EXPECT_EQ(*got, *c.meanwhile) << c.name;
            } else {
                ASSERT_FALSE(got) << c.name;
                EXPECT_EQ(got.error(), "Not signed in to ChatGPT. Open Orvel Desktop and sign in.") << c.name;
            }
        }
        EXPECT_EQ(stored(), c.meanwhile) << c.name << ": the renewal's result is not stored";
    }
    EXPECT_EQ(tokens.requests().size(), 2u) << "one renewal for each pair of calls";
}

// A renewal whose save fails: the old refresh token may be spent, so the
// renewed sign-in is used for this run, the log says why a restart may ask
// for a new sign-in, and the next save that goes through keeps it.
TEST_F(AccessToken, ARenewalThatCantBeSavedIsUsedAndSaidSo) {
    expiring_in(1000);
    // The ID token names another account, so the saved file can show later that the renewed
    // sign-in was written and not the old one.
    tokens.answer(200, json{{"access_token", "renewed"},
                            {"refresh_token", "next-refresh"},
                            {"id_token", unsigned_jwt(account_claims("renewed-account"))},
                            {"expires_in", 3600}}
                           .dump());
    const std::string file_before = *read_file(ts.dir.path() / "settings.json");
    Result<Tokens> renewed;
    {
        // The limit holds for this block, so the renewal's save fails while the saves further down
        // go through.
        test::FileSizeLimit full(16);
        renewed = run(chatgpt_access_token(account()));
    }
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->access, "renewed");
    EXPECT_EQ(renewed->refresh, "next-refresh");
    EXPECT_EQ(stored(), *renewed) << "the renewed sign-in is in force";
    // The failed save leaves the earlier file whole, not cut short or emptied.
    EXPECT_EQ(*read_file(ts.dir.path() / "settings.json"), file_before);
    auto errors = ts.lines("err");
    // Two lines in this order: the settings' own report of the failed save, then what it means for
    // the sign-in.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Couldn't save the settings: ")) << errors[0];
    EXPECT_EQ(errors[1],
              "The renewed ChatGPT sign-in couldn't be saved. It works until Orvel Desktop closes; make room on the "
              "disk so that it is kept, or sign in to ChatGPT again after a restart.");

    // It serves the next call with no second renewal, and the next save with
    // room writes it.
    ASSERT_TRUE(run(chatgpt_access_token(account())));
    EXPECT_EQ(tokens.requests().size(), 1u);
    // The change has nothing to do with the sign-in. Saving writes the settings as they are in
    // memory, and so the renewed sign-in goes along.
    ASSERT_TRUE(ts.state->settings().commit([](Settings& s) { s.use_chatgpt = true; }));
    auto file = read_file(ts.dir.path() / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("\"account_id\": \"renewed-account\""), std::string::npos);
}

TEST_F(AccessToken, PlainHttpIsRefusedOutsideTests) {
    // The other tests need this allowance because the fake endpoint speaks plain HTTP. Without it
    // the call must fail before the refresh token is sent.
    ts.state->endpoints.allow_loopback_http = false;
    sign_in_as(stored_tokens);
    auto result = run(chatgpt_access_token(account()));
    ASSERT_FALSE(result);
    EXPECT_TRUE(tokens.requests().empty()) << "the refresh token must not travel in the clear";
}

}  // namespace
}  // namespace orvel
