#pragma once
// The rules of the model list: which names each backend's answer keeps, the
// status text of each backend, how one refresh's answers become the new list
// (a backend that couldn't be asked keeps its earlier entries), and which new
// models come in switched off.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model_registry.hpp"
#include "app/settings.hpp"

namespace orvel {

// The backends, in the order a refresh asks them and the list shows them.
inline constexpr std::array<std::string_view, 5> k_model_backends = {"claude-desktop", "claude-cli", "chatgpt",
                                                                     "openai", "ollama"};

// Claude Code's model names, offered whenever the program answers.
inline constexpr std::array<std::string_view, 4> k_claude_code_models = {"fable", "opus", "sonnet", "haiku"};

inline constexpr std::string_view k_backend_off = "Off";
inline constexpr std::string_view k_no_api_key = "No API key";
inline constexpr std::string_view k_not_signed_in = "Not signed in";
inline constexpr std::string_view k_openai_list_refused = "Couldn't load models";
inline constexpr std::string_view k_no_ollama_models = "Running, but no models yet (try: ollama pull llama3.2)";

// The name a Codex model list element offers: its "slug", unless its
// "visibility" is a text other than "list". Nothing for anything else.
std::optional<std::string> keep_codex_model(const nlohmann::json& element);
// An OpenAI model id that chats: a chat family, and no audio, picture,
// search, embedding or other special-purpose model.
std::optional<std::string> keep_openai_model(const nlohmann::json& element);
// An Ollama model name, unless it is an embedding model.
std::optional<std::string> keep_ollama_model(const nlohmann::json& element);

using ModelFilter = std::optional<std::string> (*)(const nlohmann::json&);

// `keep` over the elements of the array under `key` of `answer`, in order;
// none when `answer` is no object or holds no such array.
std::vector<std::string> kept_names(const nlohmann::json& answer, std::string_view key, ModelFilter keep);

// "1 model", "4 models", "0 models".
std::string model_count_text(std::size_t count);
// The Claude Desktop status: "N chats (shown in the phone's Zerezi Rideri)".
std::string claude_desktop_chats_text(std::size_t count);

// True when an OpenAI model (its name without "openai/") seen for the first
// time comes in switched off: dated snapshots, the older families, o1 and
// previews, which the person rarely wants in the phone's list.
bool off_at_first_sight(std::string_view openai_name);

// What one backend gave a refresh.
struct BackendAnswer {
    enum class Kind {
        listed,    // these names replace the backend's earlier entries
        left_out,  // switched off, no key, no sign-in, not installed: its entries go
        failed,    // asked, but no list came: its earlier entries stay
    };
    Kind kind = Kind::failed;
    std::vector<std::string> names;
    std::string status;

    // The names, with their count as the status.
    static BackendAnswer listed(std::vector<std::string> names);
    static BackendAnswer left_out(std::string_view status);
    static BackendAnswer failed(std::string status);
};

// The list and the status texts one refresh builds.
struct ModelListDraft {
    std::vector<ModelEntry> entries;
    std::map<std::string, std::string> statuses;
};

// Adds what `backend` answered; `previous` is the list before this refresh.
void add_backend_answer(ModelListDraft& draft, std::string_view backend, const BackendAnswer& answer,
                        const std::vector<ModelEntry>& previous);

// Appends the ids of `entries` that `known` lacks to it, and the OpenAI ones
// the first-sight rule names to `disabled`. A model seen before is never
// switched off again, so one the person switched on stays on.
void record_seen_models(Settings& settings, const std::vector<ModelEntry>& entries);

// Each entry is on unless `disabled` names it.
void apply_switches(std::vector<ModelEntry>& entries, const std::vector<std::string>& disabled);

}  // namespace orvel
