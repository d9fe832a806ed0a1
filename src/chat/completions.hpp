#pragma once
// The OpenAI-format chat completions endpoint: access, the model text turned
// into a backend and a model name, the incoming log line, the guard against
// typing one phone message twice, and the hand-over to the backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "chat/deps.hpp"

namespace orvel {

struct ModelEntry;

inline constexpr std::size_t k_request_log_chars = 160;
// An unknown model's name is shown back (and logged) cut to this many
// characters: it is whatever the caller sent.
inline constexpr std::size_t k_unknown_model_chars = 200;

struct ResolvedModel {
    std::string backend;
    std::string name;  // the model's own name, or the chat id of "claude-desktop-id"

    bool operator==(const ResolvedModel&) const = default;
};

// The backends the core answers itself: "openai" and "ollama".
BackendTable core_backends(PassthroughDeps deps);
// Those two backends: the chat passed on to the OpenAI API or to Ollama.
Task<http::Reply> answer_with_openai(PassthroughDeps deps, ChatCall call);
Task<http::Reply> answer_with_ollama(PassthroughDeps deps, ChatCall call);

// True when `backends` has a row for `backend`.
bool is_chat_backend(const BackendTable& backends, std::string_view backend);

// "backend/name" when the backend is known and the name isn't empty; else the
// first entry of `models` whose id, past its first "/", is the whole text
// (entries of backends this program can't answer with are passed over).
// Nothing when neither finds the model.
std::optional<ResolvedModel> resolve_model(std::string_view model, const std::vector<ModelEntry>& models,
                                           const BackendTable& backends);

// True when `models` holds "backend/name" switched off. A model that isn't in
// the list at all is not switched off.
bool is_switched_off(const ResolvedModel& model, const std::vector<ModelEntry>& models);

// Who sent the request, for the log: "{name} (via bridge)" for a request the
// relay bridge replayed (loopback peer, a readable `x-orvel-bridge-client`),
// else the peer's address.
std::string caller_name(const std::string& peer, const http::Headers& headers);

// The "in" line: "{caller} → {backend}/{name}: {text}" with the text of the
// last user message shortened and " (+N photo[s])" when it brought pictures.
std::string incoming_line(std::string_view caller, const ResolvedModel& model, const nlohmann::json& messages);

// The answer to a phone message that was typed in already: an empty reply
// marked `orvel_repeat`.
http::Response repeat_answer();

// The chat core, after whatever let the caller in: the model looked up, the
// "in" line logged under `caller`, a phone message typed in already caught,
// and the hand-over to the backend. `body` any JSON document; `text` the text
// it was read from, when it came as text. A `body` that is `skimmed` holds
// only the last message from the person (see the route's options): a backend
// that reads the document gets it whole, read from `text`.
Task<http::Reply> answer_chat_completion(ChatDeps deps, std::string caller, nlohmann::json body,
                                         std::string text = {}, bool skimmed = false);

// POST /v1/chat/completions and /chat/completions, past the route's access
// check: the chat core, logged under the caller's IP address (without the
// port); the request's body any JSON document.
Task<http::Reply> post_chat_completions(ChatDeps deps, http::Request request);
// The same, for the route table.
http::Handler chat_completions_handler(ChatDeps deps);

// How this program's own window asks its models: straight into the chat core,
// in-process. The window is this program, not a caller on the network, so no
// access guard stands in between and two-step verification never refuses it.
// The answer is the one the HTTP route would give, a stray exception included.
using WindowChat = std::function<Task<http::Reply>(nlohmann::json body)>;

// Logged as the caller of the window's questions.
inline constexpr std::string_view k_window_caller = "this PC's window";

WindowChat window_chat(ChatDeps deps);

}  // namespace orvel
