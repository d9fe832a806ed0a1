/*
 * Has the relay send a mail over HTTP and records the address once the relay has accepted.
 * email_setup builds the whole request from one snapshot of the settings, so the URL, PC secret
 * and access code belong together. Failures up to the relay's answer return before the commit, so
 * the saved address and the log line follow only a 2xx status.
 */
#include "links/email.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/client.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/settings_store.hpp"

namespace orvel {

std::string relay_mail_url(std::string_view bridge_url) {
    // Trimming comes first, since a space at the end would hide the slashes from the loop:
    // "host/b// " becomes "host/b/mail". A blank address would give just "/mail", which
    // email_setup rules out beforehand.
    std::string base = trim(bridge_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/mail";
}

std::string relay_mail_body(const Settings& settings, std::string_view to) {
    nlohmann::json body = {
        {"accessCode", settings.access_code},
        {"id", settings.pc_id},
        {"pcId", settings.pc_id},
        {"to", trim(to)},
    };
    // By default dump throws on text that isn't valid UTF-8; with `replace` such bytes go out as
    // U+FFFD.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string relay_refusal_text(std::string_view body) {
    std::string text = decode_lossy(body);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    // A body that didn't parse is a discarded value, not an object, and falls through to the plain
    // text. So does {"error":"No"}, shown as it stands, while {"error":{"message":"No"}} gives
    // "No".
    if (parsed.is_object()) {
        auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return take_chars(text, k_email_error_chars);
}

Task<Result<void>> email_setup(LinksDeps deps, std::string to) {
    std::string address = trim(to);
    Settings settings = deps.settings->snapshot();
    if (!settings.use_bridge || trim(settings.bridge_url).empty()) co_return fail(std::string(k_email_needs_bridge));

    http::ClientRequest request;
    request.method = "POST";
    request.url = relay_mail_url(settings.bridge_url);
    request.headers.add("content-type", "application/json");
    request.headers.add("x-orvel-secret", settings.pc_secret);
    request.body = relay_mail_body(settings, address);
    request.timeout = k_email_limit;
    // The body carries the access code: like the account calls, https only.
    if (auto safe = http::keep_on_https(request, deps.endpoints->allow_loopback_http); !safe)
        co_return fail(fmt::format("Couldn't reach the bridge: {}", safe.error()));
    auto answer = co_await deps.client->send(std::move(request));
    if (!answer) co_return fail(fmt::format("Couldn't reach the bridge: {}", answer.error()));
    if (answer->status < 200 || answer->status > 299) co_return fail(relay_refusal_text(answer->body));

    // The save is a file write: off the runtime's threads. The address is
    // in force only once saved.
    auto keep = [settings = deps.settings, address]() {
        // Sets one field in the record it is handed instead of storing the snapshot, which may be
        // a minute old by now and would undo other changes.
        return settings->commit([&address](Settings& s) { s.email = address; });
    };
    auto saved = co_await run_blocking(std::move(keep));
    // The mail can't be called back, so the text reports both halves; calling again sends a second
    // one.
    if (!saved) co_return fail(fmt::format("The email went out, but the address couldn't be saved: {}", saved.error()));
    deps.log->info(fmt::format("Emailed the setup details to {}", address));
    co_return Result<void>();
}

}  // namespace orvel
