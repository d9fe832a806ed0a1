#include "backends/chatgpt/token.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "http/api.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/settings_store.hpp"
#include "backends/chatgpt/upstream.hpp"

namespace orvel {

namespace {

using nlohmann::json;

constexpr std::string_view k_refresh_scope = "openid profile email";

// `a` times `b`, held at the ends of the range instead of overflowing: an
// absurd expiry still means "far away" or "long gone".
std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// An integer of the answer that fits a signed 64-bit number.
std::optional<std::int64_t> i64_at(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t expiry_of(const std::string& access, const json& answer, std::int64_t now_ms) {
    auto claims = jwt_claims(access);
    if (claims) {
        if (auto exp = i64_at(*claims, "exp")) return saturating_multiply(*exp, 1000);
    }
    if (auto expires_in = i64_at(answer, "expires_in")) return saturating_add(now_ms, saturating_multiply(*expires_in, 1000));
    return saturating_add(now_ms, k_default_token_life_ms);
}

}  // namespace

std::string token_endpoint(const Endpoints& endpoints) { return endpoints.chatgpt_issuer + "/oauth/token"; }

http::ClientRequest token_post(const Endpoints& endpoints, std::string content_type, std::string body) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = token_endpoint(endpoints);
    request.headers.add("content-type", std::move(content_type));
    request.body = std::move(body);
    request.timeout = k_token_request_limit;
    // Codes and refresh tokens never travel in the clear.
    request.https_only = !endpoints.allow_loopback_http;
    return request;
}

Task<Result<json>> token_request(std::shared_ptr<http::Client> client, http::ClientRequest request) {
    auto opened = co_await client->open(std::move(request));
    if (!opened) co_return fail(opened.error());
    int status = (*opened)->status();
    auto read = co_await read_answer_body(std::move(*opened));
    std::string body = decode_lossy(read.value_or(""));
    if (status < 200 || status > 299)
        co_return fail(fmt::format("token request failed ({}): {}", status, shorten(body, k_token_error_chars)));
    // A 2xx answer whose body broke off is read as what arrived: the JSON
    // reader then says what is wrong with it.
    co_return http::parse_json_text(body);
}

std::string token_field(const json& answer, std::string_view key, const std::optional<std::string>& previous) {
    auto value = text_at(answer, key);
    if (value && !value->empty()) return *value;
    return previous.value_or("");
}

Result<Tokens> parse_token_response(const json& answer, const std::optional<Tokens>& previous, std::int64_t now_ms) {
    auto access = text_at(answer, "access_token");
    if (!access) return fail("No access token came back");
    auto previous_field = [&](std::string Tokens::*field) -> std::optional<std::string> {
        if (!previous) return std::nullopt;
        return (*previous).*field;
    };
    Tokens tokens;
    tokens.access = *access;
    tokens.id_token = token_field(answer, "id_token", previous_field(&Tokens::id_token));
    tokens.refresh = token_field(answer, "refresh_token", previous_field(&Tokens::refresh));
    auto account = token_account_id(tokens.id_token);
    if (!account) account = token_account_id(tokens.access);
    if (!account) account = previous_field(&Tokens::account_id);
    tokens.account_id = account.value_or("");
    tokens.expires_at = expiry_of(tokens.access, answer, now_ms);
    return tokens;
}

std::optional<json> jwt_claims(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view segment = token.substr(first + 1);
    segment = segment.substr(0, segment.find('.'));
    while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
    auto bytes = base64_decode(segment, Base64Form::url);
    if (!bytes) return std::nullopt;
    auto claims = http::parse_json_text(*bytes);
    if (!claims) return std::nullopt;
    return std::move(*claims);
}

std::optional<std::string> token_account_id(std::string_view token) {
    auto claims = jwt_claims(token);
    if (!claims || !claims->is_object()) return std::nullopt;
    auto auth = claims->find(k_auth_claims_key);
    if (auth == claims->end()) return std::nullopt;
    return text_at(*auth, "chatgpt_account_id");
}

std::string id_token_email(std::string_view token) {
    auto claims = jwt_claims(token);
    if (!claims) return "";
    return text_at(*claims, "email").value_or("");
}

std::optional<std::string> codex_email() {
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    auto text = read_file(*home / ".codex" / "auth.json");
    if (!text) return std::nullopt;
    auto doc = http::parse_json_text(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto tokens = doc->find("tokens");
    if (tokens == doc->end()) return std::nullopt;
    auto id_token = text_at(*tokens, "id_token");
    if (!id_token) return std::nullopt;
    return id_token_email(*id_token);
}

std::string refresh_body(const Endpoints& endpoints, const std::string& refresh_token) {
    OrderedJson body = OrderedJson::object();
    body["client_id"] = endpoints.chatgpt_client_id;
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = refresh_token;
    body["scope"] = k_refresh_scope;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::string_view k_chatgpt_signed_out = "Not signed in to ChatGPT. Open Orvel Desktop and sign in.";
constexpr std::string_view k_renewal_not_saved =
    "The renewed ChatGPT sign-in couldn't be saved. It works until Orvel Desktop closes; make room on the disk so "
    "that it is kept, or sign in to ChatGPT again after a restart.";

bool fresh(const Tokens& tokens, std::int64_t now) {
    // Compared so that an expiry far in the past can't overflow the difference.
    return tokens.expires_at > now && tokens.expires_at - now > k_token_renew_margin_ms;
}

// One renewal of the stored sign-in. It starts from the sign-in as stored
// now (a renewal that ended a moment ago may have left fresh tokens), and its
// result replaces only that same record: a sign-out or a new sign-in that came
// in meanwhile stays.
Task<Result<Tokens>> renew_sign_in(ChatGptAccount account) {
    auto stored = stored_sign_in(*account.settings);
    if (!stored) co_return fail(std::string(k_chatgpt_signed_out));
    if (fresh(*stored, account.clock->now_ms())) co_return *stored;
    auto request =
        token_post(*account.endpoints, "application/json", refresh_body(*account.endpoints, stored->refresh));
    auto answer = co_await token_request(account.client, std::move(request));
    if (!answer)
        co_return fail(
            fmt::format("ChatGPT sign-in expired ({}). Sign in again in Orvel Desktop.", answer.error()));
    auto renewed = parse_token_response(*answer, stored, account.clock->now_ms());
    if (!renewed) co_return fail(renewed.error());
    // The renewal may have spent the old refresh token, so the new sign-in
    // stays in force for this run even when it can't be saved: keeping the old
    // one would only sign the person out once its access token ran out. The
    // next save of the settings that goes through takes it along; until then
    // the log says that a restart may ask for a new sign-in.
    bool replaced = false;
    auto saved = account.settings->change([&](Settings& settings) {
        if (settings.chatgpt != stored) return;
        settings.chatgpt = *renewed;
        replaced = true;
    });
    if (replaced && !saved && account.log) account.log->add("err", std::string(k_renewal_not_saved));
    if (replaced) co_return *renewed;
    auto now_stored = stored_sign_in(*account.settings);
    if (!now_stored) co_return fail(std::string(k_chatgpt_signed_out));
    co_return *now_stored;
}

}  // namespace

Task<Result<Tokens>> chatgpt_access_token(ChatGptAccount account) {
    auto stored = stored_sign_in(*account.settings);
    if (!stored) co_return fail(std::string(k_chatgpt_signed_out));
    if (fresh(*stored, account.clock->now_ms())) co_return *stored;
    // Refresh tokens may be good for one use only: calls that find the token
    // expiring at the same time share one renewal.
    std::function<Task<Result<Tokens>>()> renewal = [account] { return renew_sign_in(account); };
    co_return co_await account.renewal->join(std::move(renewal));
}

std::optional<Tokens> stored_sign_in(const SettingsStore& settings) { return settings.snapshot().chatgpt; }

Result<void> store_sign_in(SettingsStore& settings, Tokens tokens) {
    // `commit` runs the change twice: the tokens are copied, not moved.
    return settings.commit([&tokens](Settings& record) { record.chatgpt = tokens; });
}

}  // namespace orvel
