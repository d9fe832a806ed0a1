#pragma once
// The ChatGPT chat backend: one OpenAI-format chat request answered with the
// person's own ChatGPT account through the Codex responses endpoint (with web
// search and picture making), streamed back as chat completion chunks or
// collected into one chat completion.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "http/client.hpp"
#include "app/settings.hpp"
#include "app/endpoints.hpp"
#include "chat/completions.hpp"
#include "backends/deps.hpp"

namespace orvel {

inline constexpr std::string_view k_codex_responses_path = "/backend-api/codex/responses";
inline constexpr std::string_view k_default_instructions = "You are Orvel, a helpful assistant. Be clear and direct.";
inline constexpr std::string_view k_search_instructions =
    " Search the web yourself when a question needs current information. Don't include links or source citations "
    "unless the user asks for them.";
inline constexpr std::string_view k_picture_instructions =
    " When the user asks for a picture, drawing, logo or any image, create it with the image generation tool.";
inline constexpr std::size_t k_upstream_error_text_chars = 300;
inline constexpr std::string_view k_done_event = "data: [DONE]\n\n";

// The Codex request's "input" items and the texts of the system and
// developer messages, in the order of the messages.
struct CodexInput {
    nlohmann::json items = nlohmann::json::array();
    std::vector<std::string> instruction_texts;
};
CodexInput codex_input(const nlohmann::json& messages);

// The instructions: the texts joined by blank lines (the default text when
// that is only white space), then the search and picture additions.
std::string codex_instructions(const std::vector<std::string>& texts);

// The whole request body; its keys come out sorted.
nlohmann::json codex_request_body(const std::string& model, nlohmann::json items, const std::string& instructions,
                                  const std::string& cache_key);

// The POST of `body` to the Codex responses endpoint with the sign-in's
// headers in their fixed order; no time limit of its own.
http::ClientRequest codex_request(const Endpoints& endpoints, const Tokens& tokens, const nlohmann::json& body,
                                  const std::string& cache_key);

// One "chat.completion.chunk" event, "data: {json}\n\n", with `created` the
// whole seconds of `now_ms`.
std::string chat_chunk(const std::string& id, const std::string& model, nlohmann::json delta,
                       nlohmann::json finish_reason, std::int64_t now_ms);

// What an error answer of the backend says: its error's message, its
// "detail", or else the start of the body itself.
std::string codex_error_message(std::string_view body);

// Answers one chat: a stream of events that starts at once, or one chat
// completion. Never fails: every failure is an error answer (also logged).
Task<http::Reply> chatgpt_chat(BackendDeps deps, std::string model, nlohmann::json body, bool stream);

// The chat core's row for models named "chatgpt/…".
BackendRow chatgpt_backend_row(BackendDeps deps);

}  // namespace orvel
