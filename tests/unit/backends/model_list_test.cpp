// The rules of the model list: what each backend's answer keeps, which new
// OpenAI models come in switched off, and how one refresh's answers become
// the list, keeping or dropping a backend's earlier entries.

#include <gtest/gtest.h>

#include "backends/model_list.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using Kind = BackendAnswer::Kind;

// Each row calls one filter on one element of a backend's answer. The result is the model's name
// when it is kept and an empty optional when it is dropped. Each filter reads its own key ("slug",
// "id" or "name"), so the Ollama row that has only "model" is dropped.
TEST(ModelFilters, KeepWhatEachBackendOffersForChat) {
    struct Case {
        ModelFilter keep;
        json element;
        std::optional<std::string> kept;
    };
    // Texts are compared with their case. "List" is not "list", "GPT-4o" is no chat family, and
    // "mxbai-EMBED" stays because only the lower-case "embed" marks an embedding model. A name
    // that isn't a text, or an element that isn't an object, drops that element without an
    // exception.
    const Case cases[] = {
        // Codex: listed unless its visibility is another text.
        {keep_codex_model, {{"slug", "gpt-5"}, {"visibility", "list"}}, "gpt-5"},
        {keep_codex_model, {{"slug", "gpt-5"}}, "gpt-5"},
        {keep_codex_model, {{"slug", "gpt-5"}, {"visibility", nullptr}}, "gpt-5"},
        {keep_codex_model, {{"slug", "gpt-5"}, {"visibility", 3}}, "gpt-5"},
        {keep_codex_model, {{"slug", "gpt-5"}, {"visibility", "hide"}}, std::nullopt},
        {keep_codex_model, {{"slug", "gpt-5"}, {"visibility", "List"}}, std::nullopt},
        {keep_codex_model, {{"slug", 5}}, std::nullopt},
        {keep_codex_model, {{"visibility", "list"}}, std::nullopt},
        {keep_codex_model, "gpt-5", std::nullopt},
        // OpenAI: chat families only, none of the special-purpose ones.
        {keep_openai_model, {{"id", "gpt-4o"}}, "gpt-4o"},
        {keep_openai_model, {{"id", "o3-mini"}}, "o3-mini"},
        {keep_openai_model, {{"id", "o4-mini"}}, "o4-mini"},
        {keep_openai_model, {{"id", "o1"}}, "o1"},
        {keep_openai_model, {{"id", "chatgpt-4o-latest"}}, "chatgpt-4o-latest"},
        {keep_openai_model, {{"id", "gpt-4o-realtime-preview"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-4o-audio-preview"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-4o-transcribe"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-4o-mini-tts"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-image-1"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-4o-search-preview"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-3.5-turbo-instruct"}}, std::nullopt},
        {keep_openai_model, {{"id", "gpt-5-codex"}}, std::nullopt},
        {keep_openai_model, {{"id", "o3-deep-research"}}, std::nullopt},
        {keep_openai_model, {{"id", "computer-use-preview"}}, std::nullopt},
        {keep_openai_model, {{"id", "o1-pro"}}, std::nullopt},
        {keep_openai_model, {{"id", "text-embedding-3-small"}}, std::nullopt},
        {keep_openai_model, {{"id", "dall-e-3"}}, std::nullopt},
        {keep_openai_model, {{"id", "GPT-4o"}}, std::nullopt},
        {keep_openai_model, {{"id", 4}}, std::nullopt},
        // Ollama: anything but embedding models.
        {keep_ollama_model, {{"name", "llama3.2:latest"}}, "llama3.2:latest"},
        {keep_ollama_model, {{"name", "nomic-embed-text:latest"}}, std::nullopt},
        {keep_ollama_model, {{"name", "mxbai-EMBED"}}, "mxbai-EMBED"},
        {keep_ollama_model, {{"model", "llama3.2"}}, std::nullopt},
        {keep_ollama_model, json::array({"llama3.2"}), std::nullopt},
    };
    // The whole element labels a failure, because a dropped row may have no name to show.
    for (const auto& c : cases) EXPECT_EQ(c.keep(c.element), c.kept) << c.element.dump();
}

TEST(ModelFilters, NamesComeFromTheArrayUnderTheKeyInOrder) {
    // Traced: "b" has no visibility and stays, "junk" is no object and goes, the first "a" is
    // hidden and goes, the second "a" stays. The result is b, a in the answer's order, and a
    // dropped element doesn't hold back a later one of the same name.
    const json answer = {
        {"models", {{{"slug", "b"}}, "junk", {{"slug", "a"}, {"visibility", "hide"}}, {{"slug", "a"}}}}};
    EXPECT_EQ(kept_names(answer, "models", keep_codex_model), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(kept_names(answer, "data", keep_codex_model).empty());
    // Here the key holds an object instead of an array. The next check has an array at the top,
    // where no key can be looked up. Both must give an empty list, as a missing key does.
    EXPECT_TRUE(kept_names(json{{"models", {{"slug", "a"}}}}, "models", keep_codex_model).empty());
    EXPECT_TRUE(kept_names(json::array({{{"slug", "a"}}}), "models", keep_codex_model).empty());
}

// The decision rests on the name alone. A piece between dashes that looks like a year switches a
// model off, wherever it stands: "2025-x" and "x-2030" both count. "gpt-4" counts alone or before
// a dash, so "gpt-4-0613" is off while "gpt-4o", "gpt-4.1" and "gpt-40" stay on. "gpt-3" counts as
// a bare beginning, which is why "gpt-3x" is off.
TEST(FirstSight, OpenaiModelsThatComeInSwitchedOff) {
    const std::pair<const char*, bool> cases[] = {
        {"gpt-4o", false},
        {"gpt-4o-mini", false},
        {"gpt-4.1", false},
        {"o3-mini", false},
        {"chatgpt-4o-latest", false},
        {"gpt-4o-2024-08-06", true},
        {"2025-x", true},
        {"x-2030", true},
        {"gpt-4", true},
        {"gpt-4-turbo", true},
        {"gpt-4-0613", true},
        {"gpt-3.5-turbo", true},
        {"o1-mini", true},
        {"o1", true},
        {"gpt-4.5-preview", true},
        {"gpt-4o-mini-previewish", true},
        // Not years: a piece must be four digits beginning with "20".
        {"gpt-4o-20ab", false},
        {"gpt-4o-2024a", false},
        {"gpt-3x", true},
        {"gpt-4o-1106", false},
        {"gpt-4o-202", false},
        {"gpt-4o-20245", false},
        {"gpt-40", false},
    };
    for (const auto& [name, off] : cases) EXPECT_EQ(off_at_first_sight(name), off) << name;
}

TEST(StatusTexts, CountAndChats) {
    EXPECT_EQ(model_count_text(0), "0 models");
    EXPECT_EQ(model_count_text(1), "1 model");
    EXPECT_EQ(model_count_text(4), "4 models");
    EXPECT_EQ(claude_desktop_chats_text(1), "1 chats (shown in the phone's Zerezi Rideri)");
    // A listed answer makes its own status from the number of names, so callers pass only the
    // names.
    EXPECT_EQ(BackendAnswer::listed({"a", "b"}).status, "2 models");
}

// Every entry comes out switched on. A test that needs one switched off must change it afterwards.
std::vector<ModelEntry> entries(std::initializer_list<std::pair<const char*, const char*>> rows) {
    std::vector<ModelEntry> out;
    for (const auto& [id, backend] : rows) out.push_back({id, backend, true});
    return out;
}

TEST(ModelListDraft, EachKindOfAnswerKeepsOrDropsTheEarlierEntries) {
    // The two openai entries stand around an ollama one. This shows that a failed answer picks
    // earlier entries by backend, keeps their order and leaves other backends' entries alone.
    auto previous = entries({{"openai/gpt-4o", "openai"}, {"ollama/a", "ollama"}, {"openai/o3", "openai"}});
    previous[0].enabled = false;  // copied as id and backend only
    struct Case {
        const char* name;
        BackendAnswer answer;
        std::vector<ModelEntry> kept;
    };
    // Repeated names are not merged at this step: "gpt-5" given twice makes two entries. The name
    // without its prefix comes from the answer, and the backend is put before it to form the id.
    const Case cases[] = {
        {"listed: the new names replace the old", BackendAnswer::listed({"gpt-5", "gpt-5"}),
         entries({{"openai/gpt-5", "openai"}, {"openai/gpt-5", "openai"}})},
        {"left out: the old go", BackendAnswer::left_out(k_no_api_key), {}},
        {"failed: the old stay, in their order", BackendAnswer::failed("HTTP 500"),
         entries({{"openai/gpt-4o", "openai"}, {"openai/o3", "openai"}})},
    };
    for (const auto& c : cases) {
        ModelListDraft draft;
        // The draft already holds another backend's entry, so the test also shows that an answer
        // is added behind what is there and replaces nothing in the draft.
        draft.entries = entries({{"claude-cli/opus", "claude-cli"}});
        add_backend_answer(draft, "openai", c.answer, previous);
        auto expected = entries({{"claude-cli/opus", "claude-cli"}});
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(draft.entries, expected) << c.name;
        // Comparing the whole map shows that exactly one status is written, under the backend's
        // name, for a failed or left-out backend as well as a listed one.
        EXPECT_EQ(draft.statuses, (std::map<std::string, std::string>{{"openai", c.answer.status}})) << c.name;
    }
}

TEST(SeenModels, OnlyNewOpenaiModelsAreSwitchedOffAndKnownOnlyGrows) {
    Settings settings;
    settings.known = {"openai/gpt-4"};
    settings.disabled = {"ollama/x"};
    // The rows cover a model already known, a new one that starts switched off, a new one that
    // starts on, the same name under another backend, and a repeat within one list.
    auto seen = entries({{"openai/gpt-4", "openai"},
                         {"openai/gpt-4-turbo", "openai"},
                         {"openai/gpt-4o", "openai"},
                         {"ollama/gpt-4-turbo", "ollama"},
                         {"openai/gpt-4-turbo", "openai"}});
    // Traced: gpt-4 is known and skipped, gpt-4-turbo is new and goes into both lists, gpt-4o is
    // new but only becomes known, the ollama entry only becomes known, and the repeat adds
    // nothing.
    record_seen_models(settings, seen);
    EXPECT_EQ(settings.known, (std::vector<std::string>{"openai/gpt-4", "openai/gpt-4-turbo", "openai/gpt-4o",
                                                        "ollama/gpt-4-turbo"}));
    // gpt-4 was known already: the person may have switched it on.
    EXPECT_EQ(settings.disabled, (std::vector<std::string>{"ollama/x", "openai/gpt-4-turbo"}));

    // This must follow the recording, which has just added gpt-4-turbo to the disabled ids.
    // "ollama/x" matches no entry and changes nothing.
    apply_switches(seen, settings.disabled);
    std::vector<bool> on;
    for (const auto& e : seen) on.push_back(e.enabled);
    // Both openai/gpt-4-turbo entries, second and last, are off because matching goes by the full
    // id. The ollama entry with the same model name stays on.
    EXPECT_EQ(on, (std::vector<bool>{true, false, true, true, false}));
}

}  // namespace
}  // namespace orvel
