/*
 * Hands out a Drive access token: the stored one while it has time left, otherwise one traded for
 * the refresh token. drive_access_token reads the store, posts through google_token_request, dates
 * the answer with token_expiry and stores the result through DriveStore::change. File work runs on
 * the blocking pool, and no store lock is held during the network wait, so the record is compared
 * again before the new token goes in.
 */
#include "links/drive_token.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "links/drive_store.hpp"

namespace orvel::gdrive {
namespace {

using nlohmann::json;

// A sum overflows only when both numbers have the same sign, so the sign of `b` alone tells which
// end was passed: the maximum plus 1 stays the maximum, the minimum plus -1 the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturating_seconds_to_ms(std::int64_t seconds) {
    std::int64_t ms = 0;
    if (!__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return ms;
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A key whose value isn't a string is passed over for the next one, so an "error" text still
// serves when "error_description" is a number.
std::string refusal_reason(const json& answer) {
    if (answer.is_object()) {
        for (const char* key : {"error_description", "error"}) {
            auto it = answer.find(key);
            if (it != answer.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return "unknown";
}

}  // namespace

std::int64_t token_expiry(const json& answer, std::int64_t now_ms) {
    std::int64_t seconds = k_default_lifetime_s;
    if (answer.is_object()) {
        auto it = answer.find("expires_in");
        if (it != answer.end() && it->is_number_integer()) {
            // The JSON library keeps non-negative parsed integers as unsigned, up to 2^64 - 1.
            // Read straight into a signed number, 18446744073709551615 would become -1, a token
            // already expired; here it is held at the signed maximum. A value such as 3600.0 is no
            // integer and leaves the default.
            if (it->is_number_unsigned()) {
                auto value = it->get<std::uint64_t>();
                seconds = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(value);
            } else {
                seconds = it->get<std::int64_t>();
            }
        }
    }
    // With now_ms at 1'000'000 and 3600 seconds, the result is 1'000'000 + 3'600'000 = 4'600'000.
    return saturating_add(now_ms, saturating_seconds_to_ms(seconds));
}

Task<Result<json>> google_token_request(DriveDeps deps, FormPairs pairs) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = deps.endpoints->google_token;
    request.headers.add("content-type", "application/x-www-form-urlencoded");
    request.body = form_encode(pairs);
    request.timeout = k_google_request_limit;
    // Codes, secrets and refresh tokens never travel in the clear.
    request.https_only = !deps.endpoints->allow_loopback_http;
    auto answer = co_await deps.client->send(std::move(request));
    if (!answer) co_return fail(fmt::format("Couldn't reach Google: {}", answer.error()));
    json body = json::parse(decode_lossy(answer->body), nullptr, false);
    // An answer that isn't JSON becomes null, which refusal_reason turns into "unknown". With a
    // 2xx status that null is returned as a success, so callers must check for an object
    // themselves.
    if (body.is_discarded()) body = nullptr;
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("Google said no: {}", refusal_reason(body)));
    co_return body;
}

Task<Result<std::string>> drive_access_token(DriveDeps deps) {
    const auto& drive = deps.drive;
    auto read = [drive]() { return drive->read(); };
    Store store = co_await run_blocking(std::move(read));
    if (store.refresh.empty()) co_return fail(std::string(k_not_connected));
    // The comparison is strict: a token with 60'001 ms left is handed out, one with exactly 60'000
    // is renewed. The default expires_at of 0 leads to a renewal too.
    if (!store.access.empty() && store.expires_at > saturating_add(deps.clock->now_ms(), k_refresh_margin_ms))
        co_return store.access;

    FormPairs pairs = {
        {"grant_type", "refresh_token"},
        {"refresh_token", store.refresh},
        {"client_id", store.client_id},
        {"client_secret", store.client_secret},
    };
    auto answer = co_await google_token_request(deps, std::move(pairs));
    if (!answer) co_return fail(answer.error());
    // Calling find on a JSON value that isn't an object gives end(), so a null answer gets through
    // this line and fails the check below.
    auto access = answer->find("access_token");
    if (!answer->is_object() || access == answer->end() || !access->is_string())
        co_return fail("Google gave no access token");
    std::string token = access->get<std::string>();
    // The clock is read again because the exchange may have taken up to a minute; the lifetime
    // counts from the answer's arrival.
    std::int64_t expires_at = token_expiry(*answer, deps.clock->now_ms());

    // The store may have changed while Google answered: only the sign-in this
    // renewal belongs to gets the new token.
    bool signed_out = false;
    auto keep = [drive, &store, &token, expires_at, &signed_out]() {
        return drive->change([&](Store& now) {
            if (now.refresh.empty()) signed_out = true;
            // The client id is compared as well, since a refresh token belongs to the client it
            // was issued to. Returning false leaves the file untouched.
            if (now.refresh != store.refresh || now.client_id != store.client_id) return false;
            now.access = token;
            now.expires_at = expires_at;
            return true;
        });
    };
    auto kept = co_await run_blocking(std::move(keep));
    if (!kept) {
        // The token works, but the next call would renew it again: the
        // person needs to know that the settings folder refuses writes.
        deps.log->add("err", kept.error());
        co_return fail(kept.error());
    }
    // Only an emptied store fails the call here. When another sign-in has taken its place, the
    // renewed token is returned without being stored.
    if (signed_out) co_return fail(std::string(k_not_connected));
    co_return token;
}

}  // namespace orvel::gdrive
