/*
 * Runs the Google Drive sign-in from a stored client id to saved tokens. gdrive_sign_in wraps
 * sign_in_steps and logs its failure; the steps read the store, open the listener, send the
 * browser to Google, wait for the callback, trade the code for tokens and write them last. One
 * Pkce value ties the flow together: its challenge and state go into the address, the state is
 * compared in the callback, and the verifier goes with the code. Store access and the browser
 * launch go through run_blocking.
 */
#include "links/drive_sign_in.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"
#include "http/client.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "links/drive_store.hpp"
#include "links/drive_token.hpp"

namespace orvel::gdrive {
namespace {

using nlohmann::json;

// One text serves twice: as the page the browser shows, with status 400, and as the failure that
// ends the wait.
CallbackDecision refused(std::string text) {
    return {400, text, CallbackDecision::Outcome::failed, text};
}

// The account's address, or empty: a sign-in without it still works.
Task<std::string> account_email(DriveDeps deps, std::string access) {
    http::ClientRequest request;
    request.url = deps.endpoints->google_userinfo;
    request.headers.add("authorization", fmt::format("Bearer {}", access));
    request.timeout = k_google_request_limit;
    // Plain http is let through only when the endpoints allow it for loopback; otherwise the
    // access token travels over https alone.
    request.https_only = !deps.endpoints->allow_loopback_http;
    auto answer = co_await deps.client->send(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::string();
    // With exceptions off, a body that isn't JSON becomes a discarded value instead of throwing
    // out of the sign-in.
    json body = json::parse(decode_lossy(answer->body), nullptr, false);
    co_return json_text_or(body, "email");
}

Task<Result<std::string>> sign_in_steps(DriveDeps deps, DriveSignInOptions options) {
    const auto& drive = deps.drive;
    auto read = [drive]() { return drive->read(); };
    Store store = co_await run_blocking(std::move(read));
    if (store.client_id.empty()) co_return fail(std::string(k_no_client));

    Pkce pkce = make_pkce();
    // The listener has to be open before the address is built: port 0 lets the system choose, and
    // the redirect must name the port it chose. Being open before the browser starts, it can't
    // miss a quick answer.
    auto listeners = open_callback_listeners(co_await asio::this_coro::executor, 0);
    if (!listeners) co_return fail(fmt::format("Couldn't listen for the sign-in: {}", listeners.error()));
    std::string redirect = drive_redirect_uri((*listeners)->port);
    std::string url = drive_authorize_url(*deps.endpoints, store.client_id, redirect, pkce);

    // Starting the browser is a short child process: off the runtime's threads.
    auto open = [opener = std::move(options.open_browser), url]() -> Result<void> {
        return opener ? opener(url) : platform::open_url(url);
    };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return fail(fmt::format("Couldn't open the browser: {}", opened.error()));
    deps.log->info("Opened the Google sign-in page in your browser");

    CallbackDecider decide = [expected = pkce.state](std::string_view request) {
        return decide_drive_callback(request, expected);
    };
    auto code = co_await wait_for_code(std::move(*listeners), std::move(decide), deps.clock);
    if (!code) co_return fail(code.error());

    // The redirect must be the same text as in the authorization address, or Google refuses the
    // code.
    FormPairs pairs = {
        {"grant_type", "authorization_code"},
        {"code", *code},
        {"redirect_uri", redirect},
        {"client_id", store.client_id},
        {"client_secret", store.client_secret},
        {"code_verifier", pkce.verifier},
    };
    auto answer = co_await google_token_request(deps, std::move(pairs));
    if (!answer) co_return fail(answer.error());
    // On JSON that isn't an object, find gives end(), so looking before the is_object test doesn't
    // throw.
    auto refresh = answer->find("refresh_token");
    if (!answer->is_object() || refresh == answer->end() || !refresh->is_string()) {
        co_return fail(fmt::format("Google gave no refresh token. Remove Orvel at {} and try again.",
                                   deps.endpoints->google_permissions_page));
    }
    Store signed_in;
    signed_in.refresh = refresh->get<std::string>();
    signed_in.access = json_text_or(*answer, "access_token");
    // The clock is read before the e-mail request, so the time that request takes doesn't push the
    // stored expiry later.
    signed_in.expires_at = token_expiry(*answer, deps.clock->now_ms());
    signed_in.email = co_await account_email(deps, signed_in.access);

    auto keep = [drive, signed_in]() {
        // Only the four sign-in fields are set on the store as it is now, so a client id or secret
        // edited while the browser was open isn't overwritten by the earlier read.
        return drive->change([&signed_in](Store& now) {
            now.refresh = signed_in.refresh;
            now.access = signed_in.access;
            now.expires_at = signed_in.expires_at;
            now.email = signed_in.email;
            return true;
        });
    };
    auto kept = co_await run_blocking(std::move(keep));
    if (!kept) co_return fail(kept.error());
    deps.log->info(fmt::format("Signed in to Google Drive{}",
                               signed_in.email.empty() ? std::string() : " as " + signed_in.email));
    co_return signed_in.email;
}

}  // namespace

std::string drive_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Offline access with forced consent makes Google send a refresh token even to an account that
// agreed before; without one sign_in_steps fails.
std::string drive_authorize_url(const Endpoints& endpoints, std::string_view client_id, std::string_view redirect,
                                const Pkce& pkce) {
    return endpoints.google_authorize + "?" + percent_encode_pairs({
        {"response_type", "code"},
        {"client_id", client_id},
        {"redirect_uri", redirect},
        {"scope", k_drive_scope},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"access_type", "offline"},
        {"prompt", "consent"},
        {"state", pkce.state},
    });
}

CallbackDecision decide_drive_callback(std::string_view request, std::string_view expected_state) {
    std::string target = callback_target(request);
    auto question = target.find('?');
    auto query = decode_query_lossy(question == std::string::npos ? std::string_view()
                                                                            : std::string_view(target).substr(question + 1));
    auto error = query.find("error");
    auto code = query.find("code");
    // A browser may also ask for something like /favicon.ico; that gets a 404 and the wait goes
    // on.
    if (error == query.end() && code == query.end())
        return {404, "Not found", CallbackDecision::Outcome::keep_waiting, {}};
    if (error != query.end()) return refused(fmt::format("Sign-in failed: {}", error->second));
    auto state = query.find("state");
    // With expected state "s1", "/?code=abc&state=s1" yields "abc", while a missing or different
    // state ends the sign-in before the code is used.
    if (state == query.end() || state->second != expected_state) {
        return {400, "Sign-in state mismatch. Try again from Orvel Desktop.", CallbackDecision::Outcome::failed,
                "Sign-in state mismatch"};
    }
    return {200, std::string(k_connected_page), CallbackDecision::Outcome::code, code->second};
}

Task<Result<std::string>> gdrive_sign_in(DriveDeps deps, DriveSignInOptions options) {
    // The log is copied out first because deps is moved into the steps on the next line.
    auto log = deps.log;
    auto steps = sign_in_steps(std::move(deps), std::move(options));
    auto outcome = co_await std::move(steps);
    if (!outcome) log->add("err", outcome.error());
    co_return outcome;
}

}  // namespace orvel::gdrive
