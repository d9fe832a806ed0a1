#include "history/transcript_text.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"
#include "history/transcript_view.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// Claude Code's own elements, removed in this order.
constexpr std::array<std::string_view, 9> k_removed_tags = {
    "system-reminder",      "command-name",      "command-message",  "command-args",  "local-command-stdout",
    "local-command-caveat", "task-notification", "ci-monitor-event", "agent-message",
};

constexpr std::string_view k_attached_mark = "\n\nAttached: ";
constexpr std::string_view k_phone_signature = "\n\n(Sent from my phone via Orvel.";

// Calls `each` with every line of `text` (split at line feeds, a carriage
// return before one dropped); an empty text is one empty line.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// Lines as edits count them: a final line feed starts no new line, and an
// empty text has none.
std::size_t counted_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t feeds = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(
                                           std::memchr(p, '\n', text.data() + text.size() - p))) != nullptr;
         ++p)
        ++feeds;
    return feeds + (text.back() == '\n' ? 0 : 1);
}

std::size_t counted_lines_at(JsonView object, const char* key) {
    return counted_lines(object.text_or_empty_at(key));
}

// The bytes of the first `limit` characters of `text` (all of it when it
// holds fewer); stops counting there.
std::size_t bytes_of_chars(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) next_char(text, i);
    return i;
}

bool longer_than(std::string_view text, std::size_t limit) { return bytes_of_chars(text, limit) < text.size(); }

// True when some "<" is followed by one of the removed tags: most texts have
// none, and a single pass spares them the nine searches.
bool may_hold_removed_tags(std::string_view text) {
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::string_view rest = text.substr(at + 1);
        for (auto tag : k_removed_tags)
            if (rest.starts_with(tag)) return true;
    }
    return false;
}

// Removes the elements of one tag in a single pass. After a removal the
// search goes on where the element began, which is where the rest of the
// text now starts; an opening tag without its closing one ends the search.
std::string without_elements(std::string_view text, std::string_view tag) {
    std::string open = "<" + std::string(tag);
    std::string close = "</" + std::string(tag) + ">";
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(open, from);
        if (at == std::string_view::npos) break;
        std::size_t after = at + open.size();
        if (after < text.size() && (text[after] == ' ' || text[after] == '>')) {
            std::size_t end = text.find(close, after);
            if (end == std::string_view::npos) break;
            out.append(text.substr(from, at - from));
            from = end + close.size();
        } else {
            out.append(text.substr(from, at + 1 - from));
            from = at + 1;
        }
    }
    out.append(text.substr(from));
    return out;
}

std::string joined_lines(std::string_view text, std::string_view prefix) {
    std::string out;
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        out.append(prefix).append(line);
    });
    return out;
}

std::string_view file_name_of(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

std::string tool_name(JsonView tool_use) { return std::string(tool_use.text_at("name").value_or("Tool")); }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (name == n) return true;
    return false;
}

// Tool inputs are small: a whole copy costs little beside the dump itself.
std::string dumped(JsonView value, int indent = -1) {
    return value.to_json().dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string edit_detail(JsonView input) {
    std::string_view old_text = input.text_or_empty_at("old_string");
    std::string_view new_text = input.text_or_empty_at("new_string");
    if (old_text.empty() && new_text.empty()) return shorten_detail(dumped(input));
    return shorten_detail(fmt::format("{}\n\n{}\n{}", input.text_or_empty_at("file_path"), joined_lines(old_text, "- "),
                                      joined_lines(new_text, "+ ")));
}

std::string search_detail(JsonView input) {
    std::string out;
    for (const char* key : {"file_path", "path", "pattern", "query", "url", "glob"}) {
        auto value = input.text_at(key);
        if (!value) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("{}: {}", key, *value);
    }
    return out;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size()) {
        std::size_t next = first;
        if (!is_white_space(next_char(text, next))) break;
        first = next;
    }
    std::size_t end = text.size();
    while (end > first) {
        std::size_t start = end - 1;
        while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        char32_t c = next_char(text, at);
        if (at != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(first, end - first);
}

namespace {

// Where `mark` first stands in `text` from `from`, or npos. The marks start
// with line feeds, which long texts are full of, so where the processor can,
// sixteen places are tested at once for the mark's first and last bytes.
std::size_t first_of(std::string_view text, std::string_view mark, std::size_t from = 0) {
    std::size_t at = from;
#if defined(__SSE2__)
    std::size_t last_at = mark.size() - 1;
    const __m128i first = _mm_set1_epi8(mark.front());
    const __m128i last = _mm_set1_epi8(mark.back());
    for (; at + last_at + 16 <= text.size(); at += 16) {
        __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + last_at));
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
        for (; hits != 0; hits &= hits - 1) {
            std::size_t candidate = at + static_cast<std::size_t>(std::countr_zero(hits));
            if (text.compare(candidate, mark.size(), mark) == 0) return candidate;
        }
    }
#endif
    return text.find(mark, at);
}

// Where `mark` last stands in `text`, or npos; marks are rare, so searching
// forward costs one pass.
std::size_t last_of(std::string_view text, std::string_view mark) {
    std::size_t last = std::string_view::npos;
    for (std::size_t at = first_of(text, mark); at != std::string_view::npos; at = first_of(text, mark, at + 1))
        last = at;
    return last;
}

// The cleaned text as a view into `text`, or into `storage` when elements
// had to be removed: tool results run to megabytes and rarely hold any.
std::string_view cleaned_view(std::string_view text, std::string& storage) {
    if (trim_view(text).starts_with("<agent-message")) return {};
    std::string_view view = text;
    if (may_hold_removed_tags(text)) {
        storage = std::string(text);
        for (auto tag : k_removed_tags) storage = without_elements(storage, tag);
        view = storage;
    }
    if (std::size_t at = last_of(view, k_attached_mark); at != std::string_view::npos) view = view.substr(0, at);
    if (std::size_t at = first_of(view, k_phone_signature); at != std::string_view::npos) view = view.substr(0, at);
    view = trim_view(view);
    if (view.starts_with("[Request interrupted")) return {};
    return view;
}

}  // namespace

std::string clean_message_text(std::string_view text) {
    std::string storage;
    return std::string(cleaned_view(text, storage));
}

std::string indent_lines(std::string_view text) {
    if (text.empty()) return {};
    return joined_lines(text, "   ");
}

std::string one_line(std::string_view text) {
    std::string joined;
    for (const auto& word : split_white_space(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    if (!longer_than(joined, k_one_line_chars)) return joined;
    return take_chars(joined, k_one_line_chars) + "…";
}

std::string shorten_detail(std::string_view text) {
    constexpr std::string_view note = "\n… (shortened)";
    std::size_t cut = bytes_of_chars(text, k_detail_chars);
    if (cut == text.size()) return std::string(text);
    // Kept for as long as the transcript is: allocated once, at its size.
    std::string out;
    out.reserve(cut + note.size());
    return out.append(text.substr(0, cut)).append(note);
}

std::string tool_result_text(JsonView content) {
    std::string storage;
    if (auto text = content.text()) return shorten_detail(cleaned_view(*text, storage));
    std::string text;
    bool first = true;
    content.for_each_element([&](JsonView part) {
        auto piece = part.text_at("text");
        if (!piece) return;
        if (!first) text += '\n';
        first = false;
        text += *piece;
    });
    return shorten_detail(cleaned_view(text, storage));
}

std::string tool_file_name(JsonView input) {
    for (const char* key : {"file_path", "path", "notebook_path"})
        if (auto path = input.text_at(key)) return std::string(file_name_of(*path));
    return {};
}

std::string step_summary(JsonView tool_use) {
    std::string name = tool_name(tool_use);
    JsonView input = tool_use.at("input");
    auto words = [&](const char* key) { return one_line(input.text_or_empty_at(key)); };
    if (is_one_of(name, {"Edit", "MultiEdit", "NotebookEdit"})) return "Edited " + tool_file_name(input);
    if (name == "Read") return "Read " + tool_file_name(input);
    if (name == "Write") return "Created " + tool_file_name(input);
    if (is_one_of(name, {"Bash", "PowerShell"})) {
        std::string described = words("description");
        return described.empty() ? std::string("Ran a command") : described;
    }
    if (name == "Grep") return "Searched for " + words("pattern");
    if (name == "Glob") return "Looked for files " + words("pattern");
    if (is_one_of(name, {"Task", "Agent"})) return "Started an agent: " + words("description");
    if (name == "WebFetch") return "Opened " + words("url");
    if (name == "WebSearch") return "Searched the web: " + words("query");
    if (name == "TodoWrite") return "Updated the to-do list";
    return replaced_all(replaced_all(name, "mcp__", ""), "__", " › ");
}

std::string step_detail(JsonView tool_use) {
    std::string name = tool_name(tool_use);
    JsonView input = tool_use.at("input");
    if (is_one_of(name, {"Bash", "PowerShell"})) return shorten_detail(input.text_or_empty_at("command"));
    if (name == "Write") {
        std::string_view content = input.text_or_empty_at("content");
        if (content.empty()) return {};
        return fmt::format("{}\n\n{}", input.text_or_empty_at("file_path"), shorten_detail(content));
    }
    if (is_one_of(name, {"Edit", "MultiEdit", "NotebookEdit"})) return edit_detail(input);
    if (is_one_of(name, {"Read", "Glob", "Grep", "WebFetch", "WebSearch"})) return search_detail(input);
    if (auto text = input.text()) return shorten_detail(*text);
    if (!input.is_null()) return shorten_detail(dumped(input, 2));
    return {};
}

std::string edit_sizes(JsonView tool_use) {
    std::string name = tool_name(tool_use);
    JsonView input = tool_use.at("input");
    std::size_t added = 0;
    std::size_t removed = 0;
    // A notebook edit names its cells' sources instead of strings.
    auto lines_or = [&](const char* key, const char* fallback) {
        return input.text_at(key) ? counted_lines_at(input, key) : counted_lines_at(input, fallback);
    };
    if (is_one_of(name, {"Edit", "NotebookEdit"})) {
        added = lines_or("new_string", "new_source");
        removed = lines_or("old_string", "old_source");
    } else if (name == "Write") {
        added = counted_lines_at(input, "content");
    } else if (name == "MultiEdit") {
        input.at("edits").for_each_element([&](JsonView edit) {
            added += counted_lines_at(edit, "new_string");
            removed += counted_lines_at(edit, "old_string");
        });
    }
    if (added == 0 && removed == 0) return {};
    return fmt::format("+{} -{}", added, removed);
}

std::string tool_result_text(const json& content) { return tool_result_text(JsonView(content)); }
std::string tool_file_name(const json& input) { return tool_file_name(JsonView(input)); }
std::string step_summary(const json& tool_use) { return step_summary(JsonView(tool_use)); }
std::string step_detail(const json& tool_use) { return step_detail(JsonView(tool_use)); }
std::string edit_sizes(const json& tool_use) { return edit_sizes(JsonView(tool_use)); }

}  // namespace orvel
