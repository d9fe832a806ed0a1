/*
 * Carries out four commands of the window: refreshing the models, asking a chat for one whole
 * answer, signing in to an account and saving a text as a file. add_ask_commands enters the
 * handlers in the table; a handler reads the arguments it needs, stops at the first that fails,
 * and passes plain values to the function that does the work. Failures travel back as Result
 * texts. Saving settings and texts goes through run_blocking, and both account requests share
 * post_to_account.
 */
#include "commands/ask_commands.hpp"

#include <exception>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "http/client.hpp"
#include "platform/file_access.hpp"
#include "platform/plain_file.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/settings_store.hpp"
#include "history/text_copies.hpp"
#include "core/json_io.hpp"
#include "commands/quick_commands.hpp"
#include "commands/slow_commands.hpp"

namespace orvel {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// `value[key]` when `value` is an object that has a text there.
std::optional<std::string> text_at(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Gives a shared null when there is nothing at the key, so lookups can be chained without a check
// at each level. Otherwise the reference points into `value`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
    static const nlohmann::json none;
    if (!value.is_object()) return none;
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

// The replace handler keeps text that isn't valid UTF-8, such as a typed password, from making
// dump() throw.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// No folder is sent as an empty text, so the key is there either way.
nlohmann::json desktop_ask_body(const std::string& model, const nlohmann::json& messages,
                                const std::optional<std::string>& folder) {
    return {
        {"messages", messages},
        {"model", model},
        {"orvel_folder", folder.value_or("")},
        {"stream", false},
    };
}

// Missing parts aren't failures: without choices the text is empty, and without pictures the
// images are null. A body of {"choices":[{"message":{"content":"Hi"}}]} gives images null and text
// "Hi". Only unreadable JSON or an error object with a message fails.
Result<OrderedJson> desktop_ask_answer(std::string_view body) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return fail(fmt::format("That answer made no sense: {}", e.what()));
    }
    // An error answer of the endpoint reaches the window in its own words.
    if (auto message = text_at(member(answer, "error"), "message")) return fail(*message);
    std::string text;
    const auto& choices = member(answer, "choices");
    if (choices.is_array() && !choices.empty()) text = text_at(member(choices[0], "message"), "content").value_or("");
    OrderedJson out;
    out["images"] = OrderedJson(member(answer, "orvel_images"));
    out["text"] = text;
    return out;
}

Task<Result<OrderedJson>> desktop_ask(std::shared_ptr<Clock> clock, WindowChat chat, std::string model,
                                      nlohmann::json messages, std::optional<std::string> folder) {
    if (!chat) co_return fail(std::string(k_no_window_chat));
    using namespace asio::experimental::awaitable_operators;
    // Named first: g++ 12 destroys a temporary argument of a coroutine call twice.
    auto asked = chat(desktop_ask_body(model, messages, folder));
    // The wait runs on the clock passed in and yields no value, which is why its win shows up as
    // monostate below. Whichever side finishes first cancels the other, so a chat that runs past
    // the limit is stopped too.
    auto limit = clock->wait_ms(std::chrono::milliseconds(k_desktop_ask_limit).count());
    // The race flattens the answer's own alternatives: a whole answer, a
    // streamed one, or the time limit.
    auto first = co_await (std::move(asked) || std::move(limit));
    if (std::holds_alternative<std::monostate>(first))
        co_return fail(fmt::format("Orvel's own server didn't answer: no answer within {} minutes",
                                   k_desktop_ask_limit.count()));
    const auto* whole = std::get_if<http::Response>(&first);
    // The window asks for one whole answer; a backend that streams anyway
    // gave nothing the window could read.
    if (!whole) co_return fail(std::string("That answer made no sense: it came as a stream"));
    // The status isn't consulted; an error object in the body is what marks a failure.
    co_return desktop_ask_answer(whole->body);
}

namespace {

// A POST of `body` to the relay's account path at `url`, carrying a secret.
Task<Result<http::ClientResponse>> post_to_account(std::shared_ptr<http::Client> client,
                                                   std::shared_ptr<const Endpoints> endpoints, std::string url,
                                                   nlohmann::json body, std::string token) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // The sign-in request has no token yet and carries its secret in the body, so it goes out
    // without this header.
    if (!token.empty()) request.headers.add("authorization", "Bearer " + token);
    request.headers.add("content-type", "application/json");
    request.body = json_text(body);
    request.timeout = k_account_call_limit;
    // This comes after the address, headers and body are filled in and before the send, so a
    // request it refuses never leaves the PC. A refusal and a failed send both begin with the same
    // words for the user.
    if (auto safe = keep_secret_on_https(*endpoints, request); !safe)
        co_return fail(fmt::format("Couldn't reach Orvel: {}", safe.error()));
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return fail(fmt::format("Couldn't reach Orvel: {}", answer.error()));
    // An answer with an error status still counts as a success here; the caller must check the
    // status itself.
    co_return std::move(*answer);
}

Task<Result<void>> keep_account(std::shared_ptr<SettingsStore> settings, std::string token, std::string email) {
    // The save is a file write: off the runtime's threads. A sign-in that
    // isn't saved isn't made: a restart would sign the PC out unasked.
    auto keep = [settings, token, email] {
        // Token and email are set in the same commit, so a saved token goes with the account it
        // belongs to. The outer lambda has its own copies because it runs on another thread.
        return settings->commit([&](Settings& s) {
            s.account_token = token;
            s.account_email = email;
        });
    };
    co_return co_await run_blocking(std::move(keep));
}

}  // namespace

// The order matters: the credentials buy a token, the token is saved, and only then is this PC
// registered with it. A failure in the last step is reported, but the saved token stays.
Task<Result<std::string>> account_sign_in(CommandDeps deps, std::string email, std::string password) {
    // Read once, so both requests go to the same relay even if the setting changes in between.
    const std::string bridge_url = deps.settings->snapshot().bridge_url;
    // Only the email is trimmed; white space in a password may be part of it.
    const std::string typed = trim(email);
    nlohmann::json credentials = {{"email", typed}, {"password", password}};
    std::string sign_in_url = relay_address(bridge_url, "/account/signin");
    auto signed_in = co_await post_to_account(deps.client, deps.endpoints, std::move(sign_in_url),
                                              std::move(credentials), std::string());
    if (!signed_in) co_return tl::unexpected(signed_in.error());
    // With exceptions off, an unreadable body becomes a discarded value. That is no object, so the
    // lookups below find nothing and the fixed texts are used.
    const auto body = nlohmann::json::parse(signed_in->body, nullptr, false);
    if (!is_success(signed_in->status))
        co_return fail(text_at(member(body, "error"), "message").value_or(std::string(k_sign_in_refused)));
    const std::string token = text_at(body, "token").value_or("");
    // A success status without a token is no sign-in, and nothing has been saved yet.
    if (token.empty()) co_return fail(std::string(k_no_sign_in));
    // The relay's own spelling of the email wins; the typed one stands in when the answer has
    // none.
    const std::string account = text_at(member(body, "account"), "email").value_or(typed);
    auto kept = co_await keep_account(deps.settings, token, account);
    if (!kept)
        co_return fail(settings_not_saved_text("this PC isn't signed in to your Orvel account"));

    // Registered with the token as stored now, so a sign-out meanwhile
    // registers nothing.
    const Settings settings = deps.settings->snapshot();
    if (!settings.account_token.empty()) {
        nlohmann::json pc = {{"code", settings.access_code}, {"pc", settings.pc_id}};
        std::string pc_url = relay_address(bridge_url, "/account/pc");
        auto registered = co_await post_to_account(deps.client, deps.endpoints, std::move(pc_url), std::move(pc),
                                                   settings.account_token);
        if (!registered) co_return tl::unexpected(registered.error());
        if (!is_success(registered->status)) co_return fail(std::string(k_pc_refused));
    }
    deps.log->info(fmt::format("Signed in to Orvel as {}; devices on this account can reach this PC", account));
    co_return account;
}

// Keeps letters, numbers, spaces, hyphens and underscores and drops the rest, so separators and
// dots can't lead the path out of its folder: "Plan: v2/final?" becomes "Plan v2final". The limit
// counts characters kept, not bytes or characters dropped. Trimming comes after the cut, which may
// fall just behind a space; a name with nothing left gets the default.
std::string saved_text_stem(std::string_view name) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size() && count < k_text_stem_chars;) {
        char32_t c = next_char(name, i);
        if (c != U' ' && c != U'-' && c != U'_' && !is_letter_or_number(c)) continue;
        append_utf8(kept, c);
        ++count;
    }
    std::string stem = trim(kept);
    return stem.empty() ? std::string("Orvel chat") : stem;
}

Result<std::filesystem::path> save_text(const std::filesystem::path& folder, std::string_view name,
                                        std::string_view text) {
    std::error_code ec;
    // A folder that exists already is no error here.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Couldn't make that folder: {}", ec.message()));
    const std::string stem = saved_text_stem(name);
    // The first try has no number, so the names run "Plan.txt", "Plan (2).txt", "Plan (3).txt". If
    // the first holds other text and the second holds this one, the second path is returned and
    // nothing is written. A file that can't be read counts as taken, while a failed write ends the
    // search at once.
    for (int n = 1; n <= k_text_name_tries; ++n) {
        auto path = folder / (n == 1 ? stem + ".txt" : fmt::format("{} ({}).txt", stem, n));
        auto written = platform::write_new_file(path, text);
        if (written.state == platform::NewFileState::created) return path;
        if (written.state == platform::NewFileState::failed)
            return fail(fmt::format("Couldn't write that file: {}", written.error));
        // The same text saved again needs no second file.
        auto there = platform::read_plain_file(path, text.size());
        if (there && *there == text) return path;
    }
    return fail(fmt::format("Couldn't write that file: {} files named \"{}\" are there already", k_text_name_tries, stem));
}

namespace {

Task<Result<OrderedJson>> refresh_models_command(CommandContext c, CommandCall) {
    // Awaited, so the window gets its null answer only after the refresh has ended.
    co_await c.services.refresh_models(c.deps.backends);
    co_return nullptr;
}

Task<Result<OrderedJson>> desktop_ask_command(CommandContext c, CommandCall call) {
    auto model = arg_text(call, "model");
    if (!model) co_return tl::unexpected(model.error());
    // Taken as any JSON value and put into the request unchecked; its shape is left to the chat.
    auto messages = arg_value(call, "messages");
    if (!messages) co_return tl::unexpected(messages.error());
    auto folder = arg_optional_text(call, "folder");
    if (!folder) co_return tl::unexpected(folder.error());
    co_return co_await desktop_ask(c.deps.clock, c.services.ask_chat, std::move(*model), std::move(*messages),
                                   std::move(*folder));
}

Task<Result<OrderedJson>> account_sign_in_command(CommandContext c, CommandCall call) {
    auto email = arg_text(call, "email");
    if (!email) co_return tl::unexpected(email.error());
    auto password = arg_text(call, "password");
    if (!password) co_return tl::unexpected(password.error());
    auto account = co_await account_sign_in(c.deps, std::move(*email), std::move(*password));
    if (!account) co_return tl::unexpected(account.error());
    co_return OrderedJson(*account);
}

Task<Result<OrderedJson>> save_text_command(CommandContext c, CommandCall call) {
    auto name = arg_text(call, "name");
    if (!name) co_return tl::unexpected(name.error());
    auto text = arg_text(call, "text");
    if (!text) co_return tl::unexpected(text.error());
    // The folder is worked out before the work moves to another thread, and the lambda owns all it
    // uses.
    auto write = [folder = chats_dir(*c.deps.settings), name = std::move(*name), text = std::move(*text)] {
        return save_text(folder, name, text);
    };
    auto saved = co_await run_blocking(std::move(write));
    if (!saved) co_return tl::unexpected(saved.error());
    // A path's bytes needn't be valid UTF-8, which JSON text must be.
    co_return OrderedJson(decode_lossy(saved->string()));
}

}  // namespace

// These names are what a call is matched by, so renaming one means changing the window too.
void add_ask_commands(CommandTable& table) {
    add_task(table, "refresh_models", refresh_models_command);
    add_task(table, "desktop_ask", desktop_ask_command);
    add_task(table, "account_sign_in", account_sign_in_command);
    add_task(table, "save_text", save_text_command);
}

}  // namespace orvel
