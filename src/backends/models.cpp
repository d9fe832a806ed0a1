#include "backends/models.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/model_registry.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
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
Task<Result<Fetched>> fetch(std::shared_ptr<http::Client> client, http::ClientRequest request) {
    auto opened = co_await client->open(std::move(request));
    if (!opened) co_return fail(opened.error());
    Fetched fetched;
    fetched.status = (*opened)->status();
    auto body = co_await read_answer_body(std::move(*opened), k_model_list_body_limit);
    if (!body) co_return fail(body.error());
    fetched.body = std::move(*body);
    co_return fetched;
}

Task<BackendAnswer> ask_claude_desktop(BackendDeps deps, bool on) {
    auto probe = deps.claude_probes->desktop_chats;
    if (!on || !probe) co_return BackendAnswer::left_out(k_backend_off);
    auto read = [probe = std::move(probe)] { return probe(); };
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

Task<BackendAnswer> ask_claude_code(std::shared_ptr<const ClaudeModelProbes> probes) {
    auto probe = probes->code_answers;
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

Task<BackendAnswer> ask_chatgpt(BackendDeps deps, std::shared_ptr<const Settings> settings) {
    if (!settings->use_chatgpt) co_return BackendAnswer::left_out(k_backend_off);
    if (!settings->chatgpt) co_return BackendAnswer::left_out(k_not_signed_in);
    // Named first: g++ 12 destroys a temporary argument of a coroutine call twice.
    ChatGptAccount account = chatgpt_account(deps);
    auto tokens = co_await chatgpt_access_token(std::move(account));
    if (!tokens) co_return BackendAnswer::failed(tokens.error());
    http::ClientRequest request;
    request.url = deps.endpoints->chatgpt_backend + std::string(k_codex_models_path);
    request.headers.add("authorization", "Bearer " + tokens->access);
    request.headers.add("chatgpt-account-id", tokens->account_id);
    request.headers.add("originator", std::string(k_originator));
    request.timeout = k_chatgpt_models_limit;
    // The access token never travels in the clear.
    request.https_only = !deps.endpoints->allow_loopback_http;
    auto got = co_await fetch(deps.client, std::move(request));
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

Task<BackendAnswer> ask_openai(BackendDeps deps, std::shared_ptr<const Settings> settings) {
    if (!settings->use_openai) co_return BackendAnswer::left_out(k_backend_off);
    if (settings->openai_key.empty()) co_return BackendAnswer::left_out(k_no_api_key);
    http::ClientRequest request;
    request.url = deps.endpoints->openai_api + "/v1/models";
    request.headers.add("authorization", "Bearer " + settings->openai_key);
    request.timeout = k_openai_models_limit;
    request.https_only = !deps.endpoints->allow_loopback_http;
    auto got = co_await fetch(deps.client, std::move(request));
    if (!got) co_return BackendAnswer::failed(got.error());
    auto answer = http::parse_json_text(got->body);
    if (!answer) co_return BackendAnswer::failed(answer.error());
    if (!is_success(got->status)) co_return BackendAnswer::failed(openai_refusal(*answer));
    auto names = kept_names(*answer, "data", keep_openai_model);
    std::sort(names.begin(), names.end());
    co_return BackendAnswer::listed(std::move(names));
}

Task<BackendAnswer> ask_ollama(std::shared_ptr<http::Client> client, std::shared_ptr<const Settings> settings) {
    if (!settings->use_ollama) co_return BackendAnswer::left_out(k_backend_off);
    http::ClientRequest request;
    request.url = ollama_base(settings->ollama_url) + "/api/tags";
    request.timeout = k_ollama_tags_limit;
    auto got = co_await fetch(std::move(client), std::move(request));
    if (!got) co_return BackendAnswer::failed(fmt::format("Not running at {}", settings->ollama_url));
    // Whatever the status, a list in the body is Ollama's list.
    auto answer = http::parse_json_text(got->body);
    if (!answer) co_return BackendAnswer::failed(answer.error());
    auto names = kept_names(*answer, "models", keep_ollama_model);
    if (names.empty()) co_return BackendAnswer::failed(std::string(k_no_ollama_models));
    std::sort(names.begin(), names.end());
    co_return BackendAnswer::listed(std::move(names));
}

Task<BackendAnswer> ask_backend(BackendDeps deps, std::shared_ptr<const Settings> settings, std::string_view backend) {
    if (backend == "claude-desktop") co_return co_await ask_claude_desktop(deps, settings->use_claude_desktop);
    if (backend == "claude-cli") co_return co_await ask_claude_code(deps.claude_probes);
    if (backend == "chatgpt") co_return co_await ask_chatgpt(deps, settings);
    if (backend == "openai") co_return co_await ask_openai(deps, settings);
    co_return co_await ask_ollama(deps.client, settings);
}

}  // namespace

Task<void> refresh_model_list(BackendDeps deps) {
    auto held = co_await deps.models->hold_refresh();
    // Settings saved while this refresh runs count from the next one.
    auto settings = std::make_shared<const Settings>(deps.settings->snapshot());
    const std::vector<ModelEntry> previous = deps.models->list();

    // Strictly one after the other, in the table's order.
    ModelListDraft draft;
    for (std::string_view backend : k_model_backends) {
        BackendAnswer answer = co_await ask_backend(deps, settings, backend);
        add_backend_answer(draft, backend, answer, previous);
    }

    // Saved and told to the window on every refresh, whether or not anything
    // new was seen. What was seen is kept only once it is on disk; a save
    // that fails keeps the record as it was, and the next refresh sees the
    // same models for the first time again.
    (void)deps.settings->commit([&](Settings& live) { record_seen_models(live, draft.entries); });
    // The list goes in under the settings lock, switched as `disabled` is
    // now: a model switched on or off meanwhile is not undone. A model seen
    // first and off at first sight is off whether or not that was saved.
    deps.settings->read([&](const Settings& live) {
        Settings seen;
        seen.known = live.known;
        seen.disabled = live.disabled;
        record_seen_models(seen, draft.entries);
        apply_switches(draft.entries, seen.disabled);
        deps.models->set_list(std::move(draft.entries));
    });
    deps.models->set_backend_statuses(std::move(draft.statuses));
    deps.events->state_changed();
}

Task<http::Reply> get_models(BackendDeps deps, http::Request) {
    co_await refresh_model_list(deps);
    json data = json::array();
    for (const auto& entry : deps.models->list()) {
        if (entry.enabled) data.push_back({{"id", entry.id}, {"object", "model"}, {"owned_by", entry.backend}});
    }
    deps.log->info(fmt::format("Phone fetched the model list ({} models)", data.size()));
    co_return http::json_response(200, json{{"data", std::move(data)}, {"object", "list"}});
}

}  // namespace orvel
