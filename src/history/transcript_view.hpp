#pragma once
// Read-only views of a transcript line: of a JSON value of our own, or of one
// the fast parser holds. Tool results and pasted pictures are tens of
// kilobytes each; the reader looks at them where the parser left them and
// copies only what a message keeps.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "history/pictures.hpp"
#include "history/transcript_lines.hpp"

namespace orvel {

class JsonView {
public:
    JsonView() = default;  // null
    explicit JsonView(const nlohmann::json& value) : m_json(&value) {}
    explicit JsonView(simdjson::dom::element value) : m_dom(value), m_is_dom(true) {}

    bool is_null() const { return m_is_dom ? m_dom.is_null() : !m_json || m_json->is_null(); }
    bool is_string() const { return m_is_dom ? m_dom.is_string() : m_json && m_json->is_string(); }
    bool is_array() const { return m_is_dom ? m_dom.is_array() : m_json && m_json->is_array(); }
    bool is_object() const { return m_is_dom ? m_dom.is_object() : m_json && m_json->is_object(); }

    // The text, or none when the value is of another kind.
    std::optional<std::string_view> text() const;
    std::string_view text_or_empty() const { return text().value_or(std::string_view()); }
    bool is_true() const;
    // A whole number that is not negative, or none.
    std::optional<std::uint64_t> counter() const;

    // The value at `key` of an object, the last of repeated keys as a parsed
    // value keeps it; null when missing or not an object.
    JsonView at(std::string_view key) const;
    std::optional<std::string_view> text_at(std::string_view key) const { return at(key).text(); }
    std::string_view text_or_empty_at(std::string_view key) const { return at(key).text_or_empty(); }

    // `each(JsonView)` for every element of an array.
    template <class F>
    void for_each_element(F&& each) const {
        if (!is_array()) return;
        if (!m_is_dom) {
            for (const auto& element : *m_json) each(JsonView(element));
            return;
        }
        for (simdjson::dom::element element : simdjson::dom::array(m_dom)) each(JsonView(element));
    }

    // `each(std::string_view key, JsonView value)` for every field of an
    // object as a parsed value holds them: keys in byte order, each once.
    template <class F>
    void for_each_field(F&& each) const {
        if (!is_object()) return;
        if (!m_is_dom) {
            for (auto it = m_json->begin(); it != m_json->end(); ++it) each(std::string_view(it.key()), JsonView(it.value()));
            return;
        }
        std::vector<std::pair<std::string_view, simdjson::dom::element>> fields;
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(m_dom)) fields.emplace_back(field.key, field.value);
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (i + 1 == fields.size() || fields[i + 1].first != fields[i].first)
                each(fields[i].first, JsonView(fields[i].second));
    }

    // `each(std::string_view key, JsonView value)` for every field as it
    // stands: in the fast parser's values, in the order written, repeated
    // keys too.
    template <class F>
    void for_each_written_field(F&& each) const {
        if (!is_object()) return;
        if (!m_is_dom) {
            for_each_field(each);
            return;
        }
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(m_dom)) each(field.key, JsonView(field.value));
    }

    // The value as one of our own, for the rare uses that need a whole copy.
    nlohmann::json to_json() const;

private:
    const nlohmann::json* m_json = nullptr;
    simdjson::dom::element m_dom;
    bool m_is_dom = false;
};

// A line as `TranscriptLine` holds it, with views instead of copies. Valid
// while what it was read from is (for the parser's lines: until its next).
struct TranscriptLineView {
    LineKind kind = LineKind::user;
    std::string_view role;
    std::string_view at;
    std::string_view cwd;
    std::optional<std::string_view> model;
    JsonView content;
    std::uint64_t tokens = 0;

    static TranscriptLineView of(const TranscriptLine& line);
    TranscriptLine to_line() const;
};

// The reader's functions of texts and pictures (transcript_text.hpp,
// pictures.hpp, transcript.hpp) over views.
std::string tool_result_text(JsonView content);
std::string tool_file_name(JsonView input);
std::string step_summary(JsonView tool_use);
std::string step_detail(JsonView tool_use);
std::string edit_sizes(JsonView tool_use);
std::optional<std::string> pasted_picture_name(JsonView part);
std::vector<std::string> picture_refs_in_text(JsonView value, std::string_view cwd, bool wide,
                                              const FileTest& exists = is_existing_file);
std::vector<std::string> content_picture_names(JsonView content, std::string_view cwd, bool wide,
                                               const FileTest& exists = is_existing_file);

}  // namespace orvel
