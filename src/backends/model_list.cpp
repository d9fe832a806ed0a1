/*
 * Turns the backends' JSON answers into one model list with a status text per backend, and decides
 * which entries are switched on. A filter for each kind of answer picks names through kept_names,
 * a BackendAnswer carries them with their outcome, and add_backend_answer folds that into the
 * draft. record_seen_models has to run before apply_switches, because it adds to the disabled ids
 * that the switches are then set from. The functions keep no state between calls and work on their
 * arguments alone.
 */
#include "backends/model_list.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace orvel {
namespace {

using nlohmann::json;

// The text under `key` of an object element; nothing when it is no text.
std::optional<std::string> text_of(const json& element, std::string_view key) {
    if (!element.is_object()) return std::nullopt;
    auto found = element.find(key);
    if (found == element.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(),
                       [text](std::string_view piece) { return text.find(piece) != std::string_view::npos; });
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// A piece between "-" signs that reads as a year: "20" and two more digits.
bool is_year(std::string_view piece) {
    return piece.size() == 4 && piece.starts_with("20") &&
           std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tests each piece between dashes in turn: "gpt-4o-2024-08-06" gives "gpt", "4o", then "2024",
// which matches. At the last piece find gives npos, so substr takes the whole rest and it is still
// tested before the loop ends.
bool has_year_piece(std::string_view name) {
    while (true) {
        auto dash = name.find('-');
        if (is_year(name.substr(0, dash))) return true;
        if (dash == std::string_view::npos) return false;
        name.remove_prefix(dash + 1);
    }
}

}  // namespace

std::optional<std::string> keep_codex_model(const json& element) {
    if (!element.is_object()) return std::nullopt;
    // A model without a visibility of its own is listed.
    auto visibility = text_of(element, "visibility");
    // A visibility that is no text, such as null, reads as absent and keeps the model.
    if (visibility && *visibility != "list") return std::nullopt;
    return text_of(element, "slug");
}

std::optional<std::string> keep_openai_model(const json& element) {
    auto id = text_of(element, "id");
    if (!id) return std::nullopt;
    if (!starts_with_any(*id, {"gpt-", "o1", "o3", "o4", "chatgpt-"})) return std::nullopt;
    // These match anywhere in the id: "gpt-4o-mini-tts" passes the prefix test and is dropped
    // here.
    if (contains_any(*id, {"audio", "realtime", "transcribe", "tts", "image", "search", "instruct", "embedding",
                           "codex", "deep-research", "computer", "-pro"}))
        return std::nullopt;
    return id;
}

std::optional<std::string> keep_ollama_model(const json& element) {
    auto name = text_of(element, "name");
    if (!name || name->find("embed") != std::string::npos) return std::nullopt;
    return name;
}

std::vector<std::string> kept_names(const json& answer, std::string_view key, ModelFilter keep) {
    std::vector<std::string> names;
    if (!answer.is_object()) return names;
    auto array = answer.find(key);
    if (array == answer.end() || !array->is_array()) return names;
    for (const auto& element : *array) {
        // A refused element is skipped without spoiling the rest; duplicates stay.
        if (auto name = keep(element)) names.push_back(std::move(*name));
    }
    return names;
}

std::string model_count_text(std::size_t count) { return fmt::format("{} model{}", count, count == 1 ? "" : "s"); }

std::string claude_desktop_chats_text(std::size_t count) {
    return fmt::format("{} chats (shown in the phone's Zerezi Rideri)", count);
}

// "gpt-4" is compared whole and "gpt-4-" needs its dash, so "gpt-4-turbo" comes in off while
// "gpt-4o" and "gpt-4.1" stay on.
bool off_at_first_sight(std::string_view name) {
    return has_year_piece(name) || name.starts_with("gpt-3") || name == "gpt-4" || name.starts_with("gpt-4-") ||
           name.starts_with("o1") || name.find("preview") != std::string_view::npos;
}

BackendAnswer BackendAnswer::listed(std::vector<std::string> names) {
    // Counted first, since the return below moves the names away.
    std::string status = model_count_text(names.size());
    return {Kind::listed, std::move(names), std::move(status)};
}

BackendAnswer BackendAnswer::left_out(std::string_view status) { return {Kind::left_out, {}, std::string(status)}; }

BackendAnswer BackendAnswer::failed(std::string status) { return {Kind::failed, {}, std::move(status)}; }

void add_backend_answer(ModelListDraft& draft, std::string_view backend, const BackendAnswer& answer,
                        const std::vector<ModelEntry>& previous) {
    switch (answer.kind) {
    case BackendAnswer::Kind::listed:
        // Ids take the form "ollama/llama3.2". The true is provisional until apply_switches sets
        // the flag.
        for (const auto& name : answer.names)
            draft.entries.push_back({std::string(backend) + "/" + name, std::string(backend), true});
        break;
    case BackendAnswer::Kind::left_out:
        break;
    case BackendAnswer::Kind::failed:
        // The earlier id already carries its backend prefix, so it is copied unchanged.
        for (const auto& entry : previous)
            if (entry.backend == backend) draft.entries.push_back({entry.id, entry.backend, true});
        break;
    }
    draft.statuses[std::string(backend)] = answer.status;
}

void record_seen_models(Settings& settings, const std::vector<ModelEntry>& entries) {
    std::unordered_set<std::string> known(settings.known.begin(), settings.known.end());
    constexpr std::string_view openai_prefix = "openai/";
    for (const auto& entry : entries) {
        // insert gives false for a known id, also for one repeated within entries, so a new id is
        // recorded once.
        if (!known.insert(entry.id).second) continue;
        settings.known.push_back(entry.id);
        if (entry.backend != "openai") continue;
        std::string_view name = entry.id;
        // The rule expects bare names: "openai/o1-mini" must become "o1-mini" for its "o1" prefix
        // to match.
        if (name.starts_with(openai_prefix)) name.remove_prefix(openai_prefix.size());
        if (off_at_first_sight(name)) settings.disabled.push_back(entry.id);
    }
}

void apply_switches(std::vector<ModelEntry>& entries, const std::vector<std::string>& disabled) {
    // The set holds views into the strings of disabled, which must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> off(disabled.begin(), disabled.end());
    for (auto& entry : entries) entry.enabled = !off.contains(entry.id);
}

}  // namespace orvel
