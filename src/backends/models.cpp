#include "backends/models.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "api/guard.hpp"
#include "app/state.hpp"
#include "backends/chatgpt/sign_in.hpp"
#include "backends/chatgpt/token.hpp"
#include "backends/chatgpt/upstream.hpp"
#include "backends/model_list.hpp"
#include "backends/ollama.hpp"

namespace orvel {
namespace {

using nlohmann::json;

struct Fetched {
    int status = 0;
    std::string body;
};

bool is_success(int status) { return status >= 200 && status <= 299; }

// One GET with its body read up to the bound; the client's text when the
// request or the body fails.
Task<Result<Fetched>> fetch(std::shared_ptr<AppState> state, http::ClientRequest request) {
    auto opened = co_await state->client->open(std::move(request));
    if (!opened) co_return fail(opened.error());
    Fetched fetched;
    fetched.status = (*opened)->status();
    auto body = co_await read_answer_body(std::move(*opened), k_model_list_body_limit);
    if (!body) co_return fail(body.error());
    fetched.body = std::move(*body);
    co_return fetched;
}

Task<BackendAnswer> ask_claude_desktop(std::shared_ptr<AppState> state, bool on) {
    auto probe = state->claude_probes.desktop_chats;
    if (!on || !probe) co_return BackendAnswer::left_out(k_backend_off);
    auto read = [probe = std::move(probe), state] { return probe(*state); };
    Result<std::size_t> chats = 0;
    try {
        chats = co_await run_blocking(std::move(read));
    } catch (const std::exception& e) {
        chats = fail(e.what());
    }
    if (!chats) co_return BackendAnswer::failed(chats.error());
    // Claude Desktop's chats are reached by title, not listed as models.
    co_return BackendAnswer{BackendAnswer::Kind::listed, {}, claude_desktop_chats_text(*chats)};
}

Task<BackendAnswer> ask_claude_code(std::shared_ptr<AppState> state) {
    auto probe = state->claude_probes.code_answers;
    bool answers = false;
    if (probe) {
        try {
            answers = co_await run_blocking(std::move(probe));
        } catch (const std::exception&) {
            // A probe that couldn't run found no program.
        }
    }
    if (!answers) co_return BackendAnswer::left_out(k_backend_off);
    std::vector<std::string> names(k_claude_code_models.begin(), k_claude_code_models.end());
    co_return BackendAnswer::listed(std::move(names));
}

Task<BackendAnswer> ask_chatgpt(std::shared_ptr<AppState> state, std::shared_ptr<const Settings> settings) {
    if (!settings->use_chatgpt) co_return BackendAnswer::left_out(k_backend_off);
    if (!settings->chatgpt) co_return BackendAnswer::left_out(k_not_signed_in);
    auto tokens = co_await chatgpt_access_token(state);
    if (!tokens) co_return BackendAnswer::failed(tokens.error());
    http::ClientRequest request;
    request.url = state->endpoints.chatgpt_backend + std::string(k_codex_models_path);
    request.headers.add("authorization", "Bearer " + tokens->access);
    request.headers.add("chatgpt-account-id", tokens->account_id);
    request.headers.add("originator", std::string(k_originator));
    request.timeout = k_chatgpt_models_limit;
    // The access token never travels in the clear.
    request.https_only = !state->endpoints.allow_loopback_http;
    auto got = co_await fetch(state, std::move(request));
    if (!got) co_return BackendAnswer::failed(got.error());
    if (!is_success(got->status)) co_return BackendAnswer::failed(fmt::format("HTTP {}", got->status));
    auto answer = http::parse_json_text(got->body);
    if (!answer) co_return BackendAnswer::failed(answer.error());
    // The server's order is the order it recommends its models in.
    co_return BackendAnswer::listed(kept_names(*answer, "models", keep_codex_model));
}

// The OpenAI API's own text of a refusal, when it sent one.
std::string openai_refusal(const json& answer) {
    if (answer.is_object()) {
        auto error = answer.find("error");
        if (error != answer.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return std::string(k_openai_list_refused);
}

Task<BackendAnswer> ask_openai(std::shared_ptr<AppState> state, std::shared_ptr<const Settings> settings) {
    if (!settings->use_openai) co_return BackendAnswer::left_out(k_backend_off);
    if (settings->openai_key.empty()) co_return BackendAnswer::left_out(k_no_api_key);
    http::ClientRequest request;
    request.url = state->endpoints.openai_api + "/v1/models";
    request.headers.add("authorization", "Bearer " + settings->openai_key);
    request.timeout = k_openai_models_limit;
    request.https_only = !state->endpoints.allow_loopback_http;
    auto got = co_await fetch(state, std::move(request));
    if (!got) co_return BackendAnswer::failed(got.error());
    auto answer = http::parse_json_text(got->body);
    if (!answer) co_return BackendAnswer::failed(answer.error());
    if (!is_success(got->status)) co_return BackendAnswer::failed(openai_refusal(*answer));
    auto names = kept_names(*answer, "data", keep_openai_model);
    std::sort(names.begin(), names.end());
    co_return BackendAnswer::listed(std::move(names));
}

Task<BackendAnswer> ask_ollama(std::shared_ptr<AppState> state, std::shared_ptr<const Settings> settings) {
    if (!settings->use_ollama) co_return BackendAnswer::left_out(k_backend_off);
    http::ClientRequest request;
    request.url = ollama_base(settings->ollama_url) + "/api/tags";
    request.timeout = k_ollama_tags_limit;
    auto got = co_await fetch(state, std::move(request));
    if (!got) co_return BackendAnswer::failed(fmt::format("Not running at {}", settings->ollama_url));
    // Whatever the status, a list in the body is Ollama's list.
    auto answer = http::parse_json_text(got->body);
    if (!answer) co_return BackendAnswer::failed(answer.error());
    auto names = kept_names(*answer, "models", keep_ollama_model);
    if (names.empty()) co_return BackendAnswer::failed(std::string(k_no_ollama_models));
    std::sort(names.begin(), names.end());
    co_return BackendAnswer::listed(std::move(names));
}

Task<BackendAnswer> ask_backend(std::shared_ptr<AppState> state, std::shared_ptr<const Settings> settings,
                                std::string_view backend) {
    if (backend == "claude-desktop") co_return co_await ask_claude_desktop(state, settings->use_claude_desktop);
    if (backend == "claude-cli") co_return co_await ask_claude_code(state);
    if (backend == "chatgpt") co_return co_await ask_chatgpt(state, settings);
    if (backend == "openai") co_return co_await ask_openai(state, settings);
    co_return co_await ask_ollama(state, settings);
}

}  // namespace

Task<void> refresh_model_list(std::shared_ptr<AppState> state) {
    auto held = co_await state->models().hold_refresh();
    // Settings saved while this refresh runs count from the next one.
    auto settings = std::make_shared<const Settings>(state->settings().snapshot());
    const std::vector<ModelEntry> previous = state->models().list();

    // Strictly one after the other, in the table's order.
    ModelListDraft draft;
    for (std::string_view backend : k_model_backends) {
        BackendAnswer answer = co_await ask_backend(state, settings, backend);
        add_backend_answer(draft, backend, answer, previous);
    }

    // Saved and told to the window on every refresh, whether or not anything
    // new was seen.
    // The list goes in under the settings lock, switched as `disabled` is
    // now: a model switched on or off meanwhile is not undone.
    (void)state->settings().change([&](Settings& live) {
        record_seen_models(live, draft.entries);
        apply_switches(draft.entries, live.disabled);
        state->models().set_list(std::move(draft.entries));
    });
    state->models().set_backend_statuses(std::move(draft.statuses));
    state->events().state_changed();
}

Task<http::Reply> get_models(std::shared_ptr<AppState> state, http::Request) {
    co_await refresh_model_list(state);
    json data = json::array();
    for (const auto& entry : state->models().list()) {
        if (entry.enabled) data.push_back({{"id", entry.id}, {"object", "model"}, {"owned_by", entry.backend}});
    }
    state->log().info(fmt::format("Phone fetched the model list ({} models)", data.size()));
    co_return http::json_response(200, json{{"data", std::move(data)}, {"object", "list"}});
}

}  // namespace orvel
