#include "chat/completions.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/chat_text.hpp"
#include "core/json_io.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/local_caller.hpp"
#include "api/guard.hpp"
#include "api/route_rows.hpp"
#include "chat/passthrough.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/model_registry.hpp"
#include "app/settings.hpp"
#include "app/settings_store.hpp"
#include "app/typed_messages.hpp"

namespace orvel {

namespace {

using nlohmann::json;

// The body sent on, with "model" set to the backend's own name: the caller's
// own text with only that value changed, or else the document written anew
// (read whole from the text: the router's may hold only the last message).
std::string upstream_body(ChatCall& call) {
    if (!call.body.is_object()) return dump_compact(call.body);
    if (!call.text.empty()) {
        if (auto text = with_member_text(call.text, "model", dump_compact(json(call.name)))) return std::move(*text);
        if (auto whole = http::parse_json_text(call.text); whole && whole->is_object()) call.body = std::move(*whole);
    }
    call.body["model"] = call.name;
    return dump_compact(call.body);
}

// An answer known before anything is awaited.
Task<http::Reply> answered(http::Reply reply) { co_return reply; }

}  // namespace

// The backends and the chat core below are plain functions that give the
// upstream request's task: thousands of streams may be starting at once, and
// a frame of their own would be held by each through the wait for the
// upstream's answer.

Task<http::Reply> answer_with_openai(PassthroughDeps deps, ChatCall call) {
    std::string key = deps.settings->read([](const Settings& s) { return s.openai_key; });
    if (key.empty()) return answered(error_response(*deps.log, 401, "No OpenAI API key in Orvel Desktop."));
    ProxyRequest request;
    request.url = deps.endpoints->openai_api + "/v1/chat/completions";
    request.shown_name = "openai/" + call.name;
    request.bearer = std::move(key);
    request.body = upstream_body(call);
    request.display_name = "OpenAI";
    request.stream = call.stream;
    // The key never travels in the clear.
    request.https_only = !deps.endpoints->allow_loopback_http;
    return proxy_chat(std::move(deps), std::move(request));
}

Task<http::Reply> answer_with_ollama(PassthroughDeps deps, ChatCall call) {
    std::string base = deps.settings->read([](const Settings& s) { return s.ollama_url; });
    while (!base.empty() && base.back() == '/') base.pop_back();
    ProxyRequest request;
    request.url = base + "/v1/chat/completions";
    request.shown_name = "ollama/" + call.name;
    request.body = upstream_body(call);
    request.display_name = "Ollama";
    request.stream = call.stream;
    return proxy_chat(std::move(deps), std::move(request));
}

namespace {

const BackendRow* backend_row(const BackendTable& backends, std::string_view backend) {
    for (const auto& row : backends)
        if (row.name == backend) return &row;
    return nullptr;
}

bool asks_for_stream(const json& body) {
    if (!body.is_object()) return false;
    auto it = body.find("stream");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

const json& messages_of(const json& body) {
    static const json none = json::array();
    if (!body.is_object()) return none;
    auto it = body.find("messages");
    return it != body.end() && it->is_array() ? *it : none;
}

std::size_t photo_count(const json& content) {
    if (!content.is_array()) return 0;
    std::size_t count = 0;
    for (const auto& part : content)
        if (json_text_or(part, "type") == "image_url") ++count;
    return count;
}

// The message id that keeps Claude Desktop from typing one message twice;
// empty when the request isn't guarded.
std::string guarded_message_id(const ResolvedModel& model, const json& body) {
    if (!model.backend.starts_with("claude-desktop")) return {};
    return json_text_or(body, "orvel_msg_id");
}

int reply_status(const http::Reply& reply) {
    return std::visit([](const auto& answer) { return answer.status; }, reply);
}

}  // namespace

bool is_chat_backend(const BackendTable& backends, std::string_view backend) {
    return backend_row(backends, backend) != nullptr;
}

std::optional<ResolvedModel> resolve_model(std::string_view model, const std::vector<ModelEntry>& models,
                                           const BackendTable& backends) {
    auto slash = model.find('/');
    if (slash != std::string_view::npos) {
        std::string_view prefix = model.substr(0, slash);
        std::string_view rest = model.substr(slash + 1);
        if (is_chat_backend(backends, prefix) && !rest.empty())
            return ResolvedModel{std::string(prefix), std::string(rest)};
    }
    for (const auto& entry : models) {
        auto own = entry.id.find('/');
        if (own == std::string::npos || !is_chat_backend(backends, entry.backend)) continue;
        if (std::string_view(entry.id).substr(own + 1) == model)
            return ResolvedModel{entry.backend, std::string(model)};
    }
    return std::nullopt;
}

bool is_switched_off(const ResolvedModel& model, const std::vector<ModelEntry>& models) {
    // Compared in place: this runs under the list's lock on every request.
    const std::size_t slash = model.backend.size();
    for (const auto& entry : models) {
        std::string_view id = entry.id;
        if (!entry.enabled && id.size() == slash + 1 + model.name.size() && id.starts_with(model.backend) &&
            id[slash] == '/' && id.substr(slash + 1) == model.name)
            return true;
    }
    return false;
}

std::string caller_name(const std::string& peer, const http::Headers& headers) {
    auto bridged = headers.get("x-orvel-bridge-client");
    // `visible` gives the value back only when all of it is readable.
    bool readable = bridged && headers.visible("x-orvel-bridge-client") == *bridged;
    if (readable && http::is_loopback_address(peer)) return fmt::format("{} (via bridge)", *bridged);
    return peer;
}

std::string incoming_line(std::string_view caller, const ResolvedModel& model, const json& messages) {
    const json* last_user = nullptr;
    for (const auto& message : messages)
        if (json_text_or(message, "role") == "user") last_user = &message;
    std::string text;
    std::size_t photos = 0;
    if (last_user) {
        const json& content = last_user->contains("content") ? (*last_user)["content"] : json();
        text = message_text(content);
        photos = photo_count(content);
    }
    std::string suffix = photos == 0 ? "" : fmt::format(" (+{} photo{})", photos, photos == 1 ? "" : "s");
    return fmt::format("{} → {}/{}: {}{}", caller, model.backend, model.name, shorten(text, k_request_log_chars),
                       suffix);
}

http::Response repeat_answer() {
    json message = {{"role", "assistant"}, {"content", ""}};
    json choice = {{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
    json body = {{"object", "chat.completion"}, {"choices", json::array({std::move(choice)})}, {"orvel_repeat", true}};
    return http::json_response(200, body);
}

namespace {

// A message that didn't get through may be sent again.
Task<http::Reply> forget_unless_answered(std::shared_ptr<TypedMessages> typed_messages, std::string message_id,
                                         Task<http::Reply> answer) {
    auto reply = co_await std::move(answer);
    int status = reply_status(reply);
    if (status < 200 || status > 299) typed_messages->forget(message_id);
    co_return reply;
}

}  // namespace

Task<http::Reply> answer_chat_completion(ChatDeps deps, std::string caller, json body, std::string text,
                                         bool skimmed) {
    std::string model = json_text_or(body, "model");
    bool stream = asks_for_stream(body);
    // One look decides both: a refresh in between can't make them disagree.
    struct Choice {
        std::optional<ResolvedModel> model;
        bool switched_off = false;
    };
    Choice choice = deps.models->with_list([&](const std::vector<ModelEntry>& models) {
        Choice found{resolve_model(model, models, *deps.backends)};
        found.switched_off = found.model && is_switched_off(*found.model, models);
        return found;
    });
    std::optional<ResolvedModel>& resolved = choice.model;
    if (!resolved) {
        return answered(error_response(
            *deps.log, 404,
            fmt::format("Orvel Desktop doesn't know the model “{}”. Refresh the model list on the phone.",
                        shorten(cut_to_bytes(model, 4 * k_unknown_model_chars), k_unknown_model_chars))));
    }
    if (choice.switched_off) {
        return answered(error_response(
            *deps.log, 403, fmt::format("{}/{} is switched off in Orvel Desktop.", resolved->backend, resolved->name)));
    }
    deps.log->add("in", incoming_line(caller, *resolved, messages_of(body)));
    const BackendRow* row = backend_row(*deps.backends, resolved->backend);
    ORVEL_CHECK(row != nullptr);
    // A backend that takes the document gets all of it.
    if (!row->takes_text && skimmed) {
        auto whole = http::parse_json_text(text);
        if (!whole) {
            return answered(
                error_response(*deps.log, 400, "Failed to parse the request body as JSON: " + whole.error()));
        }
        body = std::move(*whole);
    }
    if (!row->takes_text) text = std::string();
    std::string message_id = guarded_message_id(*resolved, body);
    if (!message_id.empty() && !deps.typed_messages->accept(message_id, deps.clock->steady_ms())) {
        deps.log->info("Already typed in; not again");
        return answered(repeat_answer());
    }
    // Named first: g++ 12 destroys a temporary argument of a coroutine call twice.
    ChatCall call{std::move(resolved->name), std::move(body), stream, std::move(text)};
    auto answer = row->answer(std::move(call));
    if (message_id.empty()) return answer;
    return forget_unless_answered(std::move(deps.typed_messages), std::move(message_id), std::move(answer));
}

// The request itself (its head) is gone before the upstream is asked.
Task<http::Reply> post_chat_completions(ChatDeps deps, http::Request request) {
    return answer_chat_completion(std::move(deps), caller_name(request.peer_address, request.headers),
                                  std::move(request.json), std::move(request.body), request.json_skimmed);
}

http::Handler chat_completions_handler(ChatDeps deps) { return routes::with(std::move(deps), post_chat_completions); }

namespace {

// As the router's catch-all answers for the HTTP route: an exception that
// escapes a backend becomes an error answer (and its "err" line).
Task<http::Reply> ask_from_window(ChatDeps deps, json body) {
    std::string failure;
    try {
        co_return co_await answer_chat_completion(deps, std::string(k_window_caller), std::move(body));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    co_return error_response(*deps.log, 500, fmt::format("Orvel Desktop couldn't answer that: {}", failure));
}

}  // namespace

WindowChat window_chat(ChatDeps deps) {
    return [deps = std::move(deps)](json body) { return ask_from_window(deps, std::move(body)); };
}

}  // namespace orvel
