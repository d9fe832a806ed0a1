/*
 * Keeps header fields as a flat list of name and value pairs, searched from the front without
 * regard to ASCII case. Lookups stop at the first match while removal drops every match, which is
 * how setting a field leaves just one. Adding and setting store what they are given without
 * running the character checks.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace orvel::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    // With both ends given, names of different length compare unequal instead of reading past the
    // shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

bool valid_token(std::string_view name) {
    static constexpr std::string_view k_specials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               k_specials.find(c) != std::string_view::npos;
    });
}

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Stricter than valid_header_value: a UTF-8 "é" (0xC3 0xA9) passes there and fails here.
        return (b >= 32 && b <= 126) || b == '\t';
    });
}

Headers::Headers(std::initializer_list<Field> fields) : m_fields(fields) {}

void Headers::add(std::string name, std::string value) {
    m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // Must run before the name is moved from; the new field then goes to the end, not to the old
    // one's place.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(m_fields, [&](const auto& field) { return same_name(field.first, name); });
}

void Headers::continue_last(std::string_view more) {
    if (m_fields.empty()) return;
    m_fields.back().second += ' ';
    m_fields.back().second += more;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // The view returned points into the stored value, so changing the fields can leave it
    // dangling.
    for (const auto& [field, value] : m_fields)
        if (same_name(field, name)) return std::string_view(value);
    return std::nullopt;
}

std::string Headers::visible(std::string_view name) const {
    auto value = get(name);
    if (!value || !visible_ascii(*value)) return {};
    return std::string(*value);
}

}  // namespace orvel::http
